#!/usr/bin/env bash
# Sees setoutputs work without hardware: builds it (if needed), boots a small
# VM with Debian's kernel and two virtual 0483:5750 controllers on a virtual
# USB bus, runs `setoutputs STATE` there, and shows what each controller
# received, decoded. With --windows, the same with the Windows build,
# setoutputs.exe, under Wine in the VM. Installs the Debian packages it needs
# when missing.
#
# Usage: scripts/demo.sh [--windows] [STATE]     (default 1230)
set -euo pipefail
source "$(dirname "$0")/common.sh"
cd "$SETOUTPUTS_ROOT"

windows=0
if [ "${1-}" = --windows ]; then
    windows=1
    shift
fi
state=${1-1230}

work=$(mktemp -d)
trap 'rm -rf "$work"' EXIT
printf '%s' "$state" > "$work/state"
echo "Building..."
if [ "$windows" = 1 ]; then
    ensure_packages "${LINUX_BUILD_PACKAGES[@]}" "${WINDOWS_BUILD_PACKAGES[@]}" "${VM_PACKAGES[@]}" wine wine64
    hidapi_prefix=$(scripts/build-hidapi-mingw.sh)
    mosquitto_prefix=$(scripts/build-mosquitto-mingw.sh)
    cmake --preset windows-mingw -Dhidapi_ROOT="$hidapi_prefix" -Dmosquitto_ROOT="$mosquitto_prefix" \
        -DSETOUTPUTS_VM_TESTS=ON >/dev/null
    cmake --build --preset windows-mingw -j"$(nproc)" --target setoutputs setoutputs-check cfgmgr32_stand_in >/dev/null
    build=build/windows-mingw
    echo "Preparing Wine..."
    tests/vm/prepare-wine-prefix.sh "$build/tests/wine-stand-in/cfgmgr32.dll" > "$work/wine-prefix"
    g++ -std=c++20 -O2 -static -o "$work/virtual_controller" tests/vm/virtual_controller.cpp
    echo "Booting a VM with two virtual controllers and Wine (about a minute)..."
    program=setoutputs.exe
    console=$(VM_SHARE_HOST_ROOT=1 tests/vm/run-vm.sh "$build/setoutputs.exe" "$work/virtual_controller" \
        tests/vm/demo-guest.sh 2 "$work/state" "$build/setoutputs-check.exe" "$work/wine-prefix" tests/vm/wine-lib.sh)
else
    ensure_packages "${LINUX_BUILD_PACKAGES[@]}" "${VM_PACKAGES[@]}"
    cmake --preset linux-tests >/dev/null
    cmake --build --preset linux-tests -j"$(nproc)" --target setoutputs virtual_controller >/dev/null
    echo "Booting a VM with two virtual controllers..."
    program=setoutputs
    console=$(tests/vm/run-vm.sh build/linux-tests/setoutputs build/linux-tests/tests/virtual_controller \
        tests/vm/demo-guest.sh 2 "$work/state")
fi

# outputs_with_bit MASK OFFSET: the outputs whose signal bit, OFFSET above
# the output's signal-2 bit, is set.
outputs_with_bit() {
    local mask=$1 offset=$2 k bit list=""
    for ((k = 0; k < 32; k++)); do
        bit=$((32 * (k / 16) + offset + k % 16))
        if (((mask >> bit) & 1)); then list+=" $((k + 1))"; fi
    done
    echo "${list:- none}"
}

status=$(grep -o 'DEMO-STATUS [0-9]*' <<< "$console" | cut -d' ' -f2)
printed=$(grep -o 'DEMO-PRINTED [0-9]*' <<< "$console" | cut -d' ' -f2)
echo
grep -o 'DEMO-NOTE .*' <<< "$console" | cut -d' ' -f2- || true
echo "$program '$state': exit status ${status:-?}, printed ${printed:-?} bytes"
reports=$(grep -o 'DEMO-REPORT .*' <<< "$console" | cut -d' ' -f2- || true)
if [ -z "$reports" ]; then
    echo "The controllers received nothing."
    exit 0
fi
while read -r node bytes; do
    read -r -a data <<< "$bytes"
    mask=0
    for ((i = 0; i < 8; i++)); do
        mask=$((mask | (16#${data[i]} << (8 * i))))
    done
    echo "controller ${node%:} received: $bytes"
    echo "    signal 1 on, outputs:$(outputs_with_bit "$mask" 16)"
    echo "    signal 2 on, outputs:$(outputs_with_bit "$mask" 0)"
done <<< "$reports"
