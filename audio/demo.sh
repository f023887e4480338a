# Demonstration of the audio programs (sourced by scripts/demo, in $DEMO).
"$MKSOUND" -n 22050 -d "Morning interview, take 3" -t "Interview" "$DEMO/take3.wav"
show "$BIN/tagpeek" "$DEMO/take3.wav"
show "$BIN/tagpeek" --bext-description --str-title "$DEMO/take3.wav"
