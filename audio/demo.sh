# Demonstration of the audio programs (sourced by scripts/demo, in $DEMO).
"$MKSOUND" -n 22050 -d "Morning interview, take 3" -t "Interview" "$DEMO/take3.wav"
show "$BIN/tagpeek" "$DEMO/take3.wav"
show "$BIN/tagpeek" --bext-description --str-title "$DEMO/take3.wav"

# wavrescue: a WAV whose data size field says 16 bytes (as after a wrap past 4 GiB).
"$MKSOUND" -c 2 -n 44100 "$DEMO/session.wav"
printf '\020\000\000\000' | dd of="$DEMO/session.wav" bs=1 seek=40 conv=notrunc 2>/dev/null
show "$BIN/wavrescue" "$DEMO/session.wav" "$DEMO/session.w64"

# chanmerge and chansplit: two mono takes of different lengths into one stereo
# FLAC file (the type follows the extension), and back into numbered mono files.
"$MKSOUND" -n 44100 "$DEMO/left.wav"
"$MKSOUND" -n 22050 "$DEMO/right.wav"
show "$BIN/chanmerge" left.wav right.wav -o both.flac
show "$BIN/chansplit" both.flac
show "$BIN/chanmerge" left.wav right.wav -o right.wav

# audjoin and pcmdiff: join two takes, compare files of different types and lengths.
"$MKSOUND" -c 2 -n 44100 "$DEMO/take1.wav"
"$MKSOUND" -c 2 -n 22050 -f 0x170002 "$DEMO/take1-short.flac"
show "$BIN/audjoin" take1.wav take1-short.flac joined.wav
show "$BIN/audjoin" take1.wav take1-short.flac take1.wav
show "$BIN/pcmdiff" take1.wav joined.wav
"$MKSOUND" -c 2 -n 44100 -f 0x170002 "$DEMO/take1.flac"
show "$BIN/pcmdiff" take1.wav take1.flac
