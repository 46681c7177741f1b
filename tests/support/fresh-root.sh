#!/bin/sh
# Runs a test command in a fresh QV_ROOT that exists before the process starts, so that libraries
# doing their process-attach work in static constructors already see it. QV_KEEP_ROOT=1 keeps it.
root=$(mktemp -d /tmp/qvt-XXXXXX) || exit 2
QV_ROOT=$root
export QV_ROOT
"$@"
rc=$?
[ "${QV_KEEP_ROOT:-0}" = 1 ] || rm -rf "$root"
exit $rc
