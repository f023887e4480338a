# Demonstration of linkstamp (sourced by scripts/demo, in $DEMO): a scratch
# folder given a "trusted.gfid" stands in for a directory of a brick.
mkdir -p brick
echo "meeting notes" > brick/notes.txt
if setfattr -n trusted.gfid -v 0x0a1b2c3d4e5f60718293a4b5c6d7e8f9 brick 2>/dev/null; then
    show "$BIN/linkstamp" brick/notes.txt
    show "$BIN/linkstamp" brick/notes.txt
    if command -v getfattr >/dev/null; then
        show getfattr -m trusted.gfid2path -d brick/notes.txt
    fi
    echo "draft" > draft.txt # outside the brick: its folder has no identifier
    show "$BIN/linkstamp" draft.txt
else
    echo "(\"trusted.\" attributes cannot be set on this filesystem; linkstamp needs a brick, skipped)"
fi
