#!/bin/sh
# Runs a fuzz target for a bounded number of inputs, starting from a working copy of its seeds.
# Usage: run-fuzzer.sh <fuzzer> <seed directory> <work directory> <runs>
set -eu
fuzzer=$1 seeds=$2 corpus=$3 runs=$4
rm -rf "$corpus"
mkdir -p "$corpus"
cp "$seeds"/* "$corpus"/
exec "$fuzzer" -runs="$runs" -seed=1 -max_len=4096 -artifact_prefix="$corpus/" "$corpus"
