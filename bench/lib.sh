# Shared benchmark helpers, sourced by bench/*.sh.
# Each script gets BIN (our programs), TESTS (build/tests, with mksound), WORK (a scratch
# folder removed afterwards) and RUNS (how many times each command runs).

# time_once CMD: run CMD (a shell command line) once; print "seconds peak-KiB".
time_once() {
    start=$(date +%s%N)
    /usr/bin/time -f "%M" -o "$WORK/.rss" sh -c "exec $1" >/dev/null 2>"$WORK/.err" || {
        echo "bench: command failed: $1" >&2
        cat "$WORK/.err" >&2
        return 1
    }
    end=$(date +%s%N)
    echo "$(( (end - start) / 1000 )) $(tail -n 1 "$WORK/.rss")"
}

# median of the first column, maximum of the second, from "micros kib" lines on stdin.
summarise() {
    sort -n | awk '{ t[NR] = $1; if ($2 > m) m = $2 } END { printf "%d %d\n", t[int((NR + 1) / 2)], m }'
}

# bench_pair LABEL BYTES OURS PEER [PEER_LABEL]
# Runs OURS and PEER alternately RUNS times on the same work and prints the median
# time, throughput over BYTES, peak memory and the ratio ours/peer.
bench_pair() {
    label=$1 bytes=$2 ours=$3 peer=$4 peer_label=${5:-peer}
    : >"$WORK/.ours"
    : >"$WORK/.peer"
    i=0
    while [ "$i" -lt "${RUNS:-5}" ]; do
        time_once "$ours" >>"$WORK/.ours" || return 1
        time_once "$peer" >>"$WORK/.peer" || return 1
        i=$((i + 1))
    done
    set -- $(summarise <"$WORK/.ours") $(summarise <"$WORK/.peer")
    awk -v l="$label" -v pl="$peer_label" -v b="$bytes" -v ot="$1" -v om="$2" -v pt="$3" -v pm="$4" 'BEGIN {
        printf "%-28s ours %8.3f s %9.1f MB/s %7d KiB | %-12s %8.3f s %9.1f MB/s %7d KiB | ratio %.2f\n",
            l, ot / 1e6, b / ot, om, pl, pt / 1e6, b / pt, pm, (pt > 0 ? ot / pt : 0)
    }'
}

# bench_one LABEL BYTES CMD: time a command alone (median and peak memory).
bench_one() {
    label=$1 bytes=$2 cmd=$3
    : >"$WORK/.one"
    i=0
    while [ "$i" -lt "${RUNS:-5}" ]; do
        time_once "$cmd" >>"$WORK/.one" || return 1
        i=$((i + 1))
    done
    set -- $(summarise <"$WORK/.one")
    awk -v l="$label" -v b="$bytes" -v t="$1" -v m="$2" 'BEGIN {
        printf "%-28s      %8.3f s %9.1f MB/s %7d KiB\n", l, t / 1e6, b / t, m }'
}
