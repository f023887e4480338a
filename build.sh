#!/bin/sh
# Install the dependencies, build everything into build/, and show the programs at work
# on generated sample data.
set -eu
cd "$(dirname "$0")"
scripts/install-deps
cmake -S . -B build -DCMAKE_BUILD_TYPE=RelWithDebInfo >/dev/null
cmake --build build -j"$(nproc)" >/dev/null
echo "Built: $(ls build/bin | tr '\n' ' ')"
scripts/demo build
