#!/usr/bin/env bash
# The Windows end-to-end test: the real setoutputs.exe, under Wine in the test
# VM, against virtual controllers that Wine's HID stack finds through hidraw
# (tests/vm/wine-cases.sh). One boot for every case.
#
# Usage: tests/vm/wine-e2e.sh SETOUTPUTS_EXE SETOUTPUTS_CHECK_EXE CFGMGR32_STAND_IN SERVE_EXE SEND_EXE
set -euo pipefail
here=$(cd "$(dirname "$0")" && pwd)
source "$here/../../scripts/common.sh"

prefix=$("$here/prepare-wine-prefix.sh" "$3")
work=$(mktemp -d)
trap 'rm -rf "$work"' EXIT
# The virtual controller runs in the guest's own Linux, next to Wine.
g++ -std=c++20 -O2 -static -o "$work/virtual_controller" "$here/virtual_controller.cpp"
echo "$prefix" > "$work/wine-prefix"
VM_SHARE_HOST_ROOT=1 "$here/e2e.sh" "$here/wine-cases.sh" 2 "$1" "$work/virtual_controller" \
    "$2" "$4" "$5" "$work/wine-prefix" "$here/wine-lib.sh"
