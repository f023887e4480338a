#!/bin/sh
# Run the whole test suite against the build in build/ (made by ./build.sh).
#   ./test.sh [build-folder] [extra ctest arguments...]
set -eu
cd "$(dirname "$0")"
dir=${1:-build}
[ $# -gt 0 ] && shift
cmake --build "$dir" -j"$(nproc)" >/dev/null
ctest --test-dir "$dir" --output-on-failure -j"$(nproc)" "$@"
