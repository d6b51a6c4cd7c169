#!/usr/bin/env bash
# Prepares the Wine prefix that the test VM runs the Windows build in (once;
# later calls only renew the stand-in DLL), and prints its path. The VM sees
# it through the host's root, read-only, with an overlay in memory on top.
#
# - winebus keeps to hidraw (no SDL), and services the cases never need are
#   off, so that Wine starts faster in the emulated VM.
# - cfgmgr32.dll: Wine 8.0's lacks functions that hidapi's hid_init looks up.
#   The tools load DLLs from the system folder only, so the harness's
#   stand-in (tests/vm/wine/cfgmgr32_stand_in.cpp) replaces Wine's
#   placeholder in the prefix's system32, and the prefix tells Wine to load
#   that native copy for setoutputs.exe, setoutputs-check.exe and
#   setoutputs-serve.exe alone. It is
#   part of this test prefix only, never of what ships.
#
# Usage: tests/vm/prepare-wine-prefix.sh CFGMGR32_STAND_IN
set -euo pipefail
source "$(dirname "$0")/../../scripts/common.sh"

prefix=$SETOUTPUTS_ROOT/build/wine-prefix-vm
stamp=$prefix/.setoutputs-prepared
wine_version=$(wine --version 2>/dev/null)

if [ "$(cat "$stamp" 2>/dev/null)" != "$wine_version" ]; then
    rm -rf "$prefix"
    mkdir -p "$prefix"
    (
        export WINEPREFIX=$prefix WINEDEBUG=-all WINEDLLOVERRIDES="mscoree,mshtml="
        # Wine's services inherit the first program's output: none here.
        wine wineboot --init > /dev/null 2>&1
        cat > "$prefix/drive_c/setoutputs-vm.reg" <<'REG'
REGEDIT4

[HKEY_LOCAL_MACHINE\System\CurrentControlSet\Services\winebus]
"Enable SDL"=dword:00000000

[HKEY_LOCAL_MACHINE\System\CurrentControlSet\Services\Eventlog]
"Start"=dword:00000004

[HKEY_LOCAL_MACHINE\System\CurrentControlSet\Services\NDIS]
"Start"=dword:00000004

[HKEY_LOCAL_MACHINE\System\CurrentControlSet\Services\nsiproxy]
"Start"=dword:00000004

[HKEY_CURRENT_USER\Software\Wine\DllOverrides]
"winemenubuilder.exe"=""

[HKEY_CURRENT_USER\Software\Wine\AppDefaults\setoutputs.exe\DllOverrides]
"cfgmgr32"="native"

[HKEY_CURRENT_USER\Software\Wine\AppDefaults\setoutputs-check.exe\DllOverrides]
"cfgmgr32"="native"

[HKEY_CURRENT_USER\Software\Wine\AppDefaults\setoutputs-serve.exe\DllOverrides]
"cfgmgr32"="native"
REG
        wine regedit /S 'C:\setoutputs-vm.reg' > /dev/null 2>&1
        rm "$prefix/drive_c/setoutputs-vm.reg"
        # The registry reaches its files when the server ends.
        wineserver -w
    )
    echo "$wine_version" > "$stamp"
fi
cp "$1" "$prefix/drive_c/windows/system32/cfgmgr32.dll"
echo "$prefix"
