# Seed corpora for the armour fuzzers, written into $1/fuzz_line_filter/ and
# $1/fuzz_armour_round_trip/. A round-trip seed's first byte picks the BEGIN
# and END lines and how the text is cut into reads.
d=$1/fuzz_line_filter
mkdir -p "$d"
printf 'Zm9vYmFy\r\n' >"$d/line"
printf 'QUJD-----BEGIN x-----\n' >"$d/mixed"
printf 'QUJDRA==\000junk' >"$d/nul"
printf 'QUJD\303\251' >"$d/high-bytes"
d=$1/fuzz_armour_round_trip
mkdir -p "$d"
printf '\000' >"$d/empty"
printf '\001foo' >"$d/short"
printf '\002The quick brown fox jumps over the lazy dog, then does it again and again and again.' >"$d/lines"
printf '\203\000\001\002\003\377\376\375\374' >"$d/binary"
