#!/bin/sh
# Runs the model-reader fuzzer for a bounded time, seeded with the hand models
# and small sample models.
# Usage: run_fuzz.sh FUZZER SEED_WRITER MODELS_DIR WORK_DIR SECONDS
set -eu
fuzzer=$1 seed_writer=$2 models=$3 work=$4 seconds=$5
rm -rf "$work"
mkdir -p "$work/corpus" "$work/seeds" "$work/artifacts"
cp "$models"/*.tflite "$work/seeds/"
"$seed_writer" "$work/seeds"
exec "$fuzzer" -max_total_time="$seconds" -max_len=6000000 -rss_limit_mb=2048 -timeout=20 \
  -print_final_stats=1 -artifact_prefix="$work/artifacts/" "$work/corpus" "$work/seeds"
