# armorize and dearmor on 256 MiB, beside coreutils base64 and beside the floor:
# a plain loop that only feeds NSS's streaming coder and counts what it gives.
FLOOR=$(dirname "$BIN")/bench/nss_base64_floor
[ -x "$FLOOR" ] || { echo "bench: build the nss_base64_floor target first" >&2; exit 1; }
size=$((256 * 1024 * 1024))
head -c "$size" /dev/urandom >"$WORK/data"
"$BIN/armorize" -i "$WORK/data" -o "$WORK/text"
text_size=$(stat -c %s "$WORK/text")

bench_pair "armorize 256 MiB" "$size" "$BIN/armorize -i $WORK/data" "base64 -w 64 $WORK/data" "base64 -w 64"
bench_pair "armorize 256 MiB" "$size" "$BIN/armorize -i $WORK/data" "$FLOOR < $WORK/data" "NSS floor"
bench_pair "dearmor 256 MiB" "$size" "$BIN/dearmor -i $WORK/text" "base64 -di $WORK/text" "base64 -di"
bench_pair "dearmor 256 MiB" "$size" "$BIN/dearmor -i $WORK/text" "$FLOOR -d < $WORK/text" "NSS floor"
echo "(the Base64 text is $text_size bytes; throughput is over the 256 MiB of data)"
