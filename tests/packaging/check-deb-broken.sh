#!/usr/bin/env bash
# check-deb.sh itself: given a package whose files cannot be unpacked, its
# case about the shipped files fails, and so does the whole check.
#
# Usage: tests/packaging/check-deb-broken.sh DEB
set -uo pipefail
deb=$(realpath "$1")
work=$(mktemp -d)
trap 'rm -rf "$work"' EXIT

# The control part intact, the data part cut in half.
(
    set -e
    cd "$work"
    ar x "$deb"
    data=$(ls data.tar.*)
    truncate -s $(($(stat -c %s "$data") / 2)) "$data"
    ar rc broken.deb debian-binary control.tar.* "$data"
) || { echo "FAILED: no broken copy of $deb could be made"; exit 1; }

"$(dirname "$0")/check-deb.sh" "$work/broken.deb" > "$work/out" 2>&1
status=$?
problems=""
[ "$status" -ne 0 ] || problems="check-deb.sh passed;"
grep -q '^FAILED: control: dependencies, conffiles, the shipped maps and rules: .*dpkg-deb -x failed' "$work/out" \
    || problems="$problems the files case passed: $(grep 'control:' "$work/out");"
if [ -n "$problems" ]; then
    echo "FAILED: $problems"
    exit 1
fi
echo "ok: a package that cannot be unpacked fails the check"
