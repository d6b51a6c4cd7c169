# Sourced: the Wine environment of the Windows tests. The project's private
# prefix under the build tree, whatever WINEPREFIX the caller has exported
# (the tests write below HKEY_LOCAL_MACHINE and stop the prefix's programs),
# no Wine debug output, and one persistent wineserver for the whole test run.
#
# The prefix's HID bus is off (winebus with neither hidraw, evdev nor SDL):
# a controller on the developer's desk is invisible to the Windows
# executables that the tests start, which would otherwise write to it.
export WINEPREFIX=$SETOUTPUTS_ROOT/build/wine-prefix
export WINEDEBUG=${WINEDEBUG:--all}
export WINEDLLOVERRIDES=${WINEDLLOVERRIDES:-mscoree,mshtml=}

WINEBUS_KEY='HKLM\System\CurrentControlSet\Services\winebus'

# wine_hid_bus_off: true when the prefix's winebus has no backend left.
wine_hid_bus_off() {
    local values
    values=$(wine reg query "$WINEBUS_KEY" 2>/dev/null | tr -d '\r')
    grep -Eq 'DisableHidraw +REG_DWORD +0x1$' <<< "$values" \
        && grep -Eq 'DisableInput +REG_DWORD +0x1$' <<< "$values" \
        && grep -Eq 'Enable SDL +REG_DWORD +0x0$' <<< "$values"
}

# wine_prepare_prefix: makes the prefix once, with its HID bus off and the
# null graphics driver, before any test program runs in it; safe to call
# from tests running side by side.
wine_prepare_prefix() {
    mkdir -p "$WINEPREFIX"
    (
        flock 9
        # Top-level windows (the server's, and MAME's of the tests' own)
        # need a graphics driver; without a display Wine makes none, and says
        # nothing. The null driver needs no X server.
        if [ ! -e "$WINEPREFIX/.setoutputs-graphics-null" ]; then
            wine reg add 'HKCU\Software\Wine\Drivers' /v Graphics /d null /f >/dev/null 2>&1 || exit 1
            touch "$WINEPREFIX/.setoutputs-graphics-null"
        fi
        [ -e "$WINEPREFIX/.setoutputs-hid-bus-off" ] && exit 0
        # The first program of a new server starts Wine's own services,
        # which keep its standard output open as long as the server lives:
        # let that be wineboot's, sent nowhere, and not a test's that CTest
        # reads.
        wine wineboot --init >/dev/null 2>&1
        wine reg add "$WINEBUS_KEY" /v DisableHidraw /t REG_DWORD /d 1 /f >/dev/null 2>&1
        wine reg add "$WINEBUS_KEY" /v DisableInput /t REG_DWORD /d 1 /f >/dev/null 2>&1
        wine reg add "$WINEBUS_KEY" /v "Enable SDL" /t REG_DWORD /d 0 /f >/dev/null 2>&1
        # winebus reads its settings when it starts: a new server for them.
        wineserver -k 2>/dev/null || true
        wineserver -w 2>/dev/null || true
        wine_hid_bus_off || { echo "the Wine prefix's HID bus could not be switched off" >&2; exit 1; }
        wineserver -k 2>/dev/null || true
        wineserver -w 2>/dev/null || true
        touch "$WINEPREFIX/.setoutputs-hid-bus-off"
    ) 9> "$WINEPREFIX.lock"
}

wine_start() {
    wine_prepare_prefix || return 1
    # A server already running for the prefix (a test run interrupted) is
    # used as it is.
    wineserver -p 2>/dev/null || true
    wine wineboot --init >/dev/null 2>&1
}

wine_stop() {
    wineserver -k || true
}
