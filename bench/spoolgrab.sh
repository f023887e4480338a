# spoolgrab moves a 256 MiB inbox into a new, synced file; the floor is cp of the
# same file followed by sync of the copy. "-p" keeps the inbox for the next run;
# every run writes a new destination (named after its process).
size=268435456
head -c "$size" /dev/urandom >"$WORK/inbox"
bench_pair "spoolgrab 256 MiB inbox" "$size" \
    "$BIN/spoolgrab -p $WORK/inbox $WORK/ours.\$\$" \
    "sh -c 'cp $WORK/inbox $WORK/peer.\$\$ && sync $WORK/peer.\$\$'" "cp + sync"
