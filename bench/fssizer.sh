# fssizer over a generated tree of 200,000 entries beside du -s of the same tree,
# both with the tree's status already in the cache.
tree=$WORK/tree
mkdir -p "$tree"
# 400 directories of 20 subdirectories each holding 24 empty files: 400 + 8000 + 192000
# entries, with the start directory 200,401.
i=0
while [ "$i" -lt 400 ]; do
    (
        cd "$tree" && mkdir "d$i" && cd "d$i" &&
        mkdir s0 s1 s2 s3 s4 s5 s6 s7 s8 s9 s10 s11 s12 s13 s14 s15 s16 s17 s18 s19 &&
        for s in s*; do
            (cd "$s" && touch f0 f1 f2 f3 f4 f5 f6 f7 f8 f9 f10 f11 f12 f13 f14 f15 f16 f17 f18 f19 \
                l20 l21 l22 l23)
        done
    )
    i=$((i + 1))
done
du -s "$tree" >/dev/null        # warm the cache
"$BIN/fssizer" "$tree" >/dev/null
bench_pair "fssizer 200k entries" 0 "$BIN/fssizer $tree" "du -s $tree" "du -s"
