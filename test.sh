#!/bin/sh
# Run the whole test suite against the build in build/ (made by ./build.sh).
#   ./test.sh [build-folder] [extra ctest arguments...]
# Tests that mount filesystems, set trusted attributes or change users need root;
# without it they are skipped, each with its reason.
set -eu
cd "$(dirname "$0")"
dir=${1:-build}
[ $# -gt 0 ] && shift
if [ ! -f "$dir/CTestTestfile.cmake" ]; then
    echo "test.sh: no build in $dir: run ./build.sh first" >&2
    exit 1
fi
cmake --build "$dir" -j"$(nproc)" >/dev/null
ctest --test-dir "$dir" --output-on-failure -j"$(nproc)" "$@"
