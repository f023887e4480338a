# Demonstration of armorize and dearmor (sourced by scripts/demo, in $DEMO).
printf 'toolbelt armour demo\n' >"$DEMO/note.txt"
show "$BIN/armorize" -w c -i "$DEMO/note.txt" -o "$DEMO/note.pem"
show cat "$DEMO/note.pem"
show "$BIN/dearmor" -i "$DEMO/note.pem"
