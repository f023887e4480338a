# Seed corpora for the audio fuzzers, written into $1/fuzz_format_for_extension/
# and $1/fuzz_find_marker/. The first four bytes of a format seed are the input
# format; a marker seed's first byte picks the file type.
d=$1/fuzz_format_for_extension
mkdir -p "$d"
printf '\002\000\001\000out.wav' >"$d/wav"
printf '\006\000\002\020dir.aiff/Take.AIFC' >"$d/aifc"
printf '\002\000\001\000name.GSM' >"$d/gsm"
printf '\004\000\001\000trailing.' >"$d/empty-extension"
printf '\002\000\001\000x.aifffffffffffffffffff' >"$d/long-extension"
printf '\002\000\001\000no-dot-here' >"$d/no-dot"
d=$1/fuzz_find_marker
mkdir -p "$d"
printf '\000RIFF\377\377\377\377WAVEfmt \020\000\000\000\001\000\002\000D\254\000\000\020\261\002\000\004\000\020\000data\377\377\377\377\001\002\003\004' >"$d/wav"
printf '\002FORM\000\000\000\000AIFFCOMM\000\000\000\022\000\001SSND\000\000\000\010\000\000\000\000\000\000\000\000' >"$d/aiff"
printf '\000dat' >"$d/short"
printf '\000ddddatadata' >"$d/repeats"
