# Seed corpus for the UTF-8 fuzzer, written into $1/fuzz_utf8/.
d=$1/fuzz_utf8
mkdir -p "$d"
printf 'plain ascii' >"$d/ascii"
printf 'caf\303\251 \342\202\254 \360\237\230\200' >"$d/mixed"
printf '\300\200\355\240\200\364\220\200\200' >"$d/ill-formed"
printf '\375\277\277\277\277\277\370\210\200\200\200' >"$d/long-forms"
printf 'tab\there\177' >"$d/controls"
