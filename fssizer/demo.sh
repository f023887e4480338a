# Demonstration of fssizer (sourced by scripts/demo, in $DEMO).
mkdir -p "$DEMO/project/src" "$DEMO/project/docs"
printf 'int main() { return 0; }\n' >"$DEMO/project/src/main.c"
head -c 20000 /dev/zero >"$DEMO/project/docs/manual.txt"
ln -s src/main.c "$DEMO/project/entry"
show "$BIN/fssizer" project
show "$BIN/fssizer" -b 1k -e 16m project
show "$BIN/fssizer" -v -b 64k project project/src
