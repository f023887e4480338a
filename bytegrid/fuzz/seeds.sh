# Seed corpus for the dump line fuzzer, written into $1/fuzz_hex_lines/. The
# first byte picks the grouping and the chunking, the next eight the address.
d=$1/fuzz_hex_lines
mkdir -p "$d"
printf '\000\000\000\000\000\000\000\000\000hello, world\n' >"$d/short"
printf '\003\000\000\000\000\001\000\000\000abcdefghijklmnopqrstuvwxyz0123456789' >"$d/long-address"
printf '\207\377\377\377\377\377\377\377\377\240\241\377\000\001\002\011\012\015' >"$d/wide"
printf '00000000: 68 65 6c 6c 6f 20  hello \n00000010: 4 \n' >"$d/dump-text"
