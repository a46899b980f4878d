#!/bin/sh
# Prints each skipped test of the last ctest run in a build tree with the
# reason it gave, which ctest's own summary leaves out ("***Skipped").
#
#   tests/skipped.sh [build-dir]      (default: build; `make test` runs it)
log=${1:-build}/Testing/Temporary/LastTest.log
[ -f "$log" ] || exit 0
awk '
    /^[0-9]+\/[0-9]+ Test: / { sub(/^[0-9]+\/[0-9]+ Test: /, ""); name = $0; next }
    /: Skipped$/ { skipping = 1; reason = ""; next }
    skipping && /^\[  SKIPPED \] / {
        if (!shown++) print "\nSkipped tests, and why:"
        print "  " name ": " (reason == "" ? "(no reason given)" : reason)
        skipping = 0
        next
    }
    skipping && $0 != "" { reason = reason == "" ? $0 : reason "; " $0 }
' "$log"
