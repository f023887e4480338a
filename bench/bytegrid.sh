# bytegrid dumps and decodes 256 MiB of random data, beside the peer doing the same
# (each side decodes its own dump). Throughput is over the 256 MiB of bytes either way.
size=268435456
head -c "$size" /dev/urandom >"$WORK/data.bin"
"$BIN/bytegrid" "$WORK/data.bin" >"$WORK/ours.txt"
xxd "$WORK/data.bin" >"$WORK/peer.txt"
bench_pair "bytegrid dump 256 MiB" "$size" "$BIN/bytegrid $WORK/data.bin" "xxd $WORK/data.bin" "xxd"
bench_pair "bytegrid -de 256 MiB" "$size" "$BIN/bytegrid -de $WORK/ours.txt" "xxd -r $WORK/peer.txt" "xxd -r"
