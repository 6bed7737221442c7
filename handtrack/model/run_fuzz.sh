#!/bin/sh
# Runs the model-reader fuzzer for a bounded time, seeded with the hand models
# and the small models the test build wrote.
# Usage: run_fuzz.sh FUZZER MODELS_DIR WORK_DIR SECONDS [SEED_DIR...]
set -eu
fuzzer=$1 models=$2 work=$3 seconds=$4
shift 4
rm -rf "$work"
mkdir -p "$work/corpus" "$work/seeds" "$work/artifacts"
cp "$models"/*.tflite "$work/seeds/"
for dir in "$@"; do
  cp "$dir"/* "$work/seeds/"
done
exec "$fuzzer" -max_total_time="$seconds" -max_len=6000000 -rss_limit_mb=2048 -timeout=20 \
  -print_final_stats=1 -artifact_prefix="$work/artifacts/" "$work/corpus" "$work/seeds"
