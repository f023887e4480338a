# tagpeek reads only the header: its time should not grow with the file's length.
"$TESTS/mksound" -n 26460000 -d "ten minutes" "$WORK/long.wav"
"$TESTS/mksound" -n 4410 -d "a tenth of a second" "$WORK/short.wav"
bench_pair "tagpeek 10 min vs 0.1 s" 0 "$BIN/tagpeek $WORK/long.wav" "$BIN/tagpeek $WORK/short.wav" "short file"
