# wavrescue copies raw bytes in 1024-frame blocks: beside cp of the same file
# (the floor), salvaging a 1 GiB 16-bit stereo WAV.
"$TESTS/mksound" -c 2 -n 268435456 "$WORK/big.wav"
bytes=$(stat -c %s "$WORK/big.wav")
bench_pair "wavrescue 1 GiB 16-bit stereo" "$bytes" \
    "$BIN/wavrescue $WORK/big.wav $WORK/fixed.w64" "cp $WORK/big.wav $WORK/copy.wav" "cp"
