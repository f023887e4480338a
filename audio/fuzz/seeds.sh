# Seed corpora for the audio fuzzers, written into $1/fuzz_format_for_extension/,
# $1/fuzz_find_marker/ and $1/fuzz_walk_chunks/. The first four bytes of a format
# seed are the input format; a marker seed's first byte picks the file type, a
# walk seed's the marker (bit 0: SSND) and whether the file goes on (bit 1).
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
# A title with the word data in it, ahead of the data chunk; a JUNK chunk that
# puts the data chunk at the last place it can be found, and one byte past it.
title='RIFF\377\377\377\377WAVEfmt \020\000\000\000\001\000\002\000@\037\000\000\000}\000\000\004\000\020\000LIST$\000\000\000INFOINAM\030\000\000\000A title with data in it\000data\377\377\377\377\001\002'
printf "\000$title" >"$d/title"
for at in 8187 8188; do
    { printf '\000RIFF\377\377\377\377WAVEJUNK'; printf "$(printf '\\%03o\\%03o\\000\\000' $(((at - 20) % 256)) $(((at - 20) / 256)))"
      head -c $((at - 20)) /dev/zero | tr '\000' 'd'; printf 'data\377\377\377\377'; head -c 4000 /dev/zero; } >"$d/junk-$at"
done
# The title file behind an ID3v2 tag of 50 bytes whose text says "metadata".
printf "\000ID3\004\000\000\000\000\000\050TXXX\000\000\000\000\000\000metadata about it\000\000\000\000\000\000\000\000\000\000\000\000\000$title" >"$d/id3-title"
d=$1/fuzz_walk_chunks
mkdir -p "$d"
printf "\002$title" >"$d/title"
printf '\003FORM\000\000\000\100AIFFCOMM\000\000\000\022\000\001\000\000\000\000\000\020\100\016\254\104\000\000\000\000\000\000SSND\000\000\000\010\000\000\000\000' >"$d/aiff"
printf '\000RIFX\000\000\000\100WAVEfmt \000\000\000\020................data\000\000\000\004abcd' >"$d/rifx"
printf '\000RIFF\100\000\000\000WAVEodd \003\000\000\000abcdata\004\000\000\000abcd' >"$d/odd-without-pad"
printf '\000RIFF\100\000\000\000WAVEodd \003\000\000\000abc\000data\004\000\000\000abcd' >"$d/odd-with-pad"
