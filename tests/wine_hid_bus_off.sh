#!/usr/bin/env bash
# Refuses, loudly, unless the Wine prefix of the Windows tests has its HID
# bus off: only then can no controller on this computer be reached from the
# Windows executables that the tests start.
set -uo pipefail
source "$(dirname "$0")/../scripts/common.sh"
source "$SETOUTPUTS_ROOT/scripts/wine-env.sh"
wine_prepare_prefix
if ! wine_hid_bus_off; then
    echo "REFUSED: the Wine prefix $WINEPREFIX has its HID bus on; the Windows executables the tests start"
    echo "would write to any controller attached to this computer. Remove the prefix to have it made again."
    exit 1
fi
echo "ok: the Wine prefix's HID bus is off"
