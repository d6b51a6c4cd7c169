# Sourced: the Wine environment of the Windows tests. The project's private
# prefix under the build tree, whatever WINEPREFIX the caller has exported
# (the tests write below HKEY_LOCAL_MACHINE and stop the prefix's programs),
# no Wine debug output, and one persistent wineserver for the whole test run.
export WINEPREFIX=$SETOUTPUTS_ROOT/build/wine-prefix
export WINEDEBUG=${WINEDEBUG:--all}
export WINEDLLOVERRIDES=${WINEDLLOVERRIDES:-mscoree,mshtml=}

wine_start() {
    mkdir -p "$WINEPREFIX"
    # A server already running for the prefix (a test run interrupted) is
    # used as it is.
    wineserver -p 2>/dev/null || true
    # The first program of a new server starts Wine's own services, which
    # keep its standard output open as long as the server lives: let that be
    # wineboot's, sent nowhere, and not a test's that CTest reads.
    wine wineboot --init >/dev/null 2>&1
}

wine_stop() {
    wineserver -k || true
}
