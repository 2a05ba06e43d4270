#!/bin/sh
# After `make test`: why tests were skipped, each reason once with how many it skipped, from
# ctest's log of the run (ctest itself shows only the names).
# Usage: skipped-tests.sh BUILD_DIR
log="$1/Testing/Temporary/LastTest.log"
[ -f "$log" ] || exit 0
awk '
  /: Skipped$/ { reason = ""; taking = 1; next }
  taking && /^\[  SKIPPED \]/ { count[reason == "" ? "(no reason given)" : reason]++; taking = 0; next }
  # What SCOPED_TRACE adds after the reason is no part of it.
  taking && /^Google Test trace:/ { taking = 2; next }
  taking == 1 && NF { reason = reason (reason == "" ? "" : " ") $0 }
  END {
    for (r in count) { total += count[r]; lines = lines sprintf("%5d  %s\n", count[r], r) }
    if (total) printf "lumeks: %d tests skipped, and why:\n%s", total, lines
  }
' "$log" | { IFS= read -r head || exit 0; echo "$head"; sort -rn; }
