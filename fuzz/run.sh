#!/usr/bin/env bash
# Runs every fuzz target built in BUILD_DIR/fuzz for SECONDS each (default 60), one after the
# other, from the seeds in fuzz/corpus/<target>/. New inputs go to BUILD_DIR/fuzz-corpus/<target>/
# (the seeds in the repository stay as they are); a finding is saved under
# BUILD_DIR/fuzz-findings/ and ends the run with a non-zero status.
# Usage: fuzz/run.sh BUILD_DIR [SECONDS] [TARGET...]
set -euo pipefail
build=$(cd "${1:?usage: fuzz/run.sh BUILD_DIR [SECONDS] [TARGET...]}" && pwd)
seconds=${2:-60}
shift $(( $# < 2 ? $# : 2 ))
here=$(cd "$(dirname "$0")" && pwd)
targets=("$@")
[ ${#targets[@]} -gt 0 ] || targets=(record lines pcf csv cli gzip gzip_writer)

mkdir -p "$build/fuzz-findings"
for target in "${targets[@]}"; do
  corpus=$build/fuzz-corpus/$target
  mkdir -p "$corpus"
  echo "== fuzz_$target: ${seconds}s"
  # -timeout: an input that takes over 10 s counts as a hang; -rss_limit_mb bounds memory.
  "$build/fuzz/fuzz_$target" -max_total_time="$seconds" -timeout=10 -rss_limit_mb=2048 \
    -print_final_stats=1 -artifact_prefix="$build/fuzz-findings/$target-" \
    "$corpus" "$here/corpus/$target"
done
