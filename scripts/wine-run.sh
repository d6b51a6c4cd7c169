#!/usr/bin/env bash
# CTest's emulator for the Windows build: runs a Windows program under Wine
# in the test prefix (see wine-env.sh).
set -euo pipefail
source "$(dirname "$0")/common.sh"
source "$SETOUTPUTS_ROOT/scripts/wine-env.sh"
wine_prepare_prefix
exec wine "$@"
