# Demonstration of bytegrid (sourced by scripts/demo, in $DEMO).
printf 'Hello, world!\n\tand a second line\n' >"$DEMO/hello.txt"
show "$BIN/bytegrid" "$DEMO/hello.txt"
show "$BIN/bytegrid" -group-by-32-bits "$DEMO/hello.txt"
"$BIN/bytegrid" -group-by-32-bits "$DEMO/hello.txt" >"$DEMO/hello.hex"
show "$BIN/bytegrid" -de -group-by-32-bits "$DEMO/hello.hex"
