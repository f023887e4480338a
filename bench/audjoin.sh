# audjoin of two 10-minute stereo 16-bit files, beside sox and beside a plain
# libsndfile copy loop; memory must not grow with the inputs.
FLOORS=$(dirname "$BIN")/bench
"$TESTS/mksound" -c 2 -n 26460000 "$WORK/a.wav"
"$TESTS/mksound" -c 2 -n 26460000 "$WORK/b.wav"
"$TESTS/mksound" -c 2 -n 441000 "$WORK/short.wav"
bytes=$(( $(stat -c %s "$WORK/a.wav") * 2 ))
bench_pair "audjoin 2 x 10 min stereo" "$bytes" "$BIN/audjoin $WORK/a.wav $WORK/b.wav $WORK/ours.wav" \
    "sox $WORK/a.wav $WORK/b.wav $WORK/sox.wav" "sox"
bench_pair "audjoin 2 x 10 min stereo" "$bytes" "$BIN/audjoin $WORK/a.wav $WORK/b.wav $WORK/ours.wav" \
    "$FLOORS/sndfile_join_floor $WORK/a.wav $WORK/b.wav $WORK/floor.wav" "copy floor"
bench_pair "audjoin 10 min vs 10 s" "$bytes" "$BIN/audjoin $WORK/a.wav $WORK/b.wav $WORK/ours.wav" \
    "$BIN/audjoin $WORK/short.wav $WORK/short.wav $WORK/ours.wav" "short inputs"
