# Demonstration of spoolgrab (sourced by scripts/demo, in $DEMO).
printf 'From alice@example.org Tue Dec  8 07:00:00 2026\nSubject: lunch\n\nAt noon?\n\n' >inbox
show "$BIN/spoolgrab" inbox saved
show wc -c inbox saved
show "$BIN/spoolgrab" inbox saved
