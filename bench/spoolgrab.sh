# spoolgrab moves a 256 MiB inbox into a new, synced file; beside cp of the same
# file followed by sync of the copy, and beside the floor: a bare loop of the
# same 1024-byte pieces with the same syncs (of the copy and of its folder).
# "-p" keeps the inbox for the next run; every run writes a new destination
# (named after its process).
FLOOR=$(dirname "$BIN")/bench/spool_copy_floor
[ -x "$FLOOR" ] || { echo "bench: build the spool_copy_floor target first" >&2; exit 1; }
size=268435456
head -c "$size" /dev/urandom >"$WORK/inbox"
bench_pair "spoolgrab 256 MiB inbox" "$size" \
    "$BIN/spoolgrab -p $WORK/inbox $WORK/ours.\$\$" \
    "sh -c 'cp $WORK/inbox $WORK/peer.\$\$ && sync $WORK/peer.\$\$'" "cp + sync"
bench_pair "spoolgrab 256 MiB inbox" "$size" \
    "$BIN/spoolgrab -p $WORK/inbox $WORK/ours.\$\$" \
    "$FLOOR $WORK/inbox $WORK/floor.\$\$" "1 KiB floor"
