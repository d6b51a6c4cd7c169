#!/usr/bin/env bash
# The man pages are clean for mandoc's linter and groff's warnings.
#
# Usage: tests/packaging/lint-man-pages.sh PAGE...
set -uo pipefail
status=0
for page in "$@"; do
    lint=$(mandoc -T lint -W style "$page" 2>&1)
    warnings=$(groff -ww -z -man -t "$page" 2>&1)
    if [ -n "$lint$warnings" ]; then
        echo "$page:"
        printf '%s\n%s\n' "$lint" "$warnings"
        status=1
    else
        echo "$page: clean"
    fi
done
exit "$status"
