# Seed corpus for the size-argument fuzzer, written into $1/fuzz_size_arg/.
d=$1/fuzz_size_arg
mkdir -p "$d"
printf '4096' >"$d/plain"
printf '  -0x1fk' >"$d/hex-negative"
printf '0777m' >"$d/octal"
printf '99999999999999999999g' >"$d/huge"
printf '12kk' >"$d/two-suffixes"
printf '+8G' >"$d/upper-suffix"
