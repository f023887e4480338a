# pcmdiff of two identical 10-minute stereo 16-bit files, beside a loop that only
# reads both as doubles through libsndfile, and beside a byte comparison.
FLOORS=$(dirname "$BIN")/bench
"$TESTS/mksound" -c 2 -n 26460000 "$WORK/a.wav"
cp "$WORK/a.wav" "$WORK/b.wav"
bytes=$(( $(stat -c %s "$WORK/a.wav") * 2 ))
bench_pair "pcmdiff 2 x 10 min stereo" "$bytes" "$BIN/pcmdiff $WORK/a.wav $WORK/b.wav" \
    "$FLOORS/sndfile_read_floor $WORK/a.wav $WORK/b.wav" "read floor"
bench_pair "pcmdiff 2 x 10 min stereo" "$bytes" "$BIN/pcmdiff $WORK/a.wav $WORK/b.wav" \
    "cmp $WORK/a.wav $WORK/b.wav" "cmp"
