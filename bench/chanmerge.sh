# chanmerge: two 10-minute mono 16-bit 44.1 kHz files into one stereo file,
# beside sox and beside a plain libsndfile copy of the stereo result (the floor).
FLOOR=$(dirname "$BIN")/bench/sndfile_copy_floor
ten_min=26460000
"$TESTS/mksound" -n $ten_min "$WORK/a.wav"
"$TESTS/mksound" -n $ten_min "$WORK/b.wav"
bytes=$(( $(stat -c %s "$WORK/a.wav") + $(stat -c %s "$WORK/b.wav") ))
"$BIN/chanmerge" "$WORK/a.wav" "$WORK/b.wav" -o "$WORK/stereo.wav" >/dev/null
bench_pair "chanmerge 2 x 10 min" $bytes \
    "$BIN/chanmerge $WORK/a.wav $WORK/b.wav -o $WORK/ours.wav" \
    "sox -M $WORK/a.wav $WORK/b.wav $WORK/peer.wav" "sox -M"
bench_pair "chanmerge vs floor" $bytes \
    "$BIN/chanmerge $WORK/a.wav $WORK/b.wav -o $WORK/ours.wav" \
    "$FLOOR $WORK/stereo.wav $WORK/floor.wav" "sf copy"
rm -f "$WORK"/*.wav

# Peak memory does not grow with the length of the input.
for minutes in 1 60; do
    frames=$((minutes * 2646000))
    "$TESTS/mksound" -n $frames "$WORK/a.wav"
    cp "$WORK/a.wav" "$WORK/b.wav"
    bytes=$((2 * $(stat -c %s "$WORK/a.wav")))
    runs=$RUNS
    [ "$minutes" -eq 60 ] && RUNS=1  # one pass is enough to see the peak
    bench_one "chanmerge 2 x $minutes min" $bytes "$BIN/chanmerge $WORK/a.wav $WORK/b.wav -o $WORK/ours.wav"
    RUNS=$runs
    rm -f "$WORK"/*.wav
done
