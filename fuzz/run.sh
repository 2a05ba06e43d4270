#!/bin/sh
# Runs every fuzz target of a build for the given seconds each, on a corpus kept in the build
# directory (and grown there from run to run), seeded from fuzz/seeds/<name> where there is one.
# Any crash or failed check fails the run; the input that caused it is left in the build
# directory, to become a regression test.
# Usage: run.sh <build-dir> <seconds>
set -u
build=${1:?usage: run.sh <build-dir> <seconds>}
seconds=${2:?usage: run.sh <build-dir> <seconds>}
here=$(cd "$(dirname "$0")" && pwd)

found=0
failed=0
for target in "$build"/fuzz/fuzz_*; do
  [ -x "$target" ] || continue
  found=1
  name=${target##*/fuzz_}
  corpus="$build/fuzz-corpus/$name"
  artifacts="$build/fuzz-artifacts/$name"
  log="$build/fuzz-$name.log"
  mkdir -p "$corpus" "$artifacts"
  set -- -max_total_time="$seconds" -timeout=10 -rss_limit_mb=2048 -max_len=1024 -print_final_stats=1 \
    -artifact_prefix="$artifacts/" "$corpus"
  [ -f "$here/$name.dict" ] && set -- -dict="$here/$name.dict" "$@"
  [ -d "$here/seeds/$name" ] && set -- "$@" "$here/seeds/$name"
  echo "fuzz: $name for ${seconds} s"
  if "$target" "$@" >"$log" 2>&1; then
    grep -E '^stat::(number_of_executed_units|peak_rss_mb)' "$log" | sed "s/^/fuzz: $name /"
  else
    echo "fuzz: $name FAILED; the input is in $artifacts, the log in $log:"
    tail -n 40 "$log"
    failed=1
  fi
done
if [ "$found" = 0 ]; then
  echo "fuzz: no targets in $build/fuzz (configured with -DLUMEKS_FUZZ=ON?)"
  exit 1
fi
exit "$failed"
