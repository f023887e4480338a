# chansplit: a 10-minute stereo 16-bit 44.1 kHz file into two mono files,
# beside sox (one "remix N" run per channel) and beside a plain libsndfile copy
# of the same stereo file (the floor).
FLOOR=$(dirname "$BIN")/bench/sndfile_copy_floor
ten_min=26460000
"$TESTS/mksound" -n $ten_min -c 2 "$WORK/in.wav"
bytes=$(stat -c %s "$WORK/in.wav")
cat >"$WORK/sox_split.sh" <<SPLIT
sox "$WORK/in.wav" "$WORK/peer_00.wav" remix 1 && sox "$WORK/in.wav" "$WORK/peer_01.wav" remix 2
SPLIT
bench_pair "chansplit 10 min stereo" $bytes \
    "$BIN/chansplit $WORK/in.wav" \
    "sh $WORK/sox_split.sh" "sox remix"
bench_pair "chansplit vs floor" $bytes \
    "$BIN/chansplit $WORK/in.wav" \
    "$FLOOR $WORK/in.wav $WORK/floor.wav" "sf copy"
rm -f "$WORK"/*.wav

# Peak memory does not grow with the length of the input.
for minutes in 1 60; do
    "$TESTS/mksound" -n $((minutes * 2646000)) -c 2 "$WORK/in.wav"
    bytes=$(stat -c %s "$WORK/in.wav")
    runs=$RUNS
    [ "$minutes" -eq 60 ] && RUNS=1  # one pass is enough to see the peak
    bench_one "chansplit $minutes min stereo" $bytes "$BIN/chansplit $WORK/in.wav"
    RUNS=$runs
    rm -f "$WORK"/*.wav
done
