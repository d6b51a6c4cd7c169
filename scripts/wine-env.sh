# Sourced: the Wine environment of the Windows tests. A private prefix under
# the build tree, no Wine debug output, and one persistent wineserver for the
# whole test run.
export WINEPREFIX=${WINEPREFIX:-$SETOUTPUTS_ROOT/build/wine-prefix}
export WINEDEBUG=${WINEDEBUG:--all}
export WINEDLLOVERRIDES=${WINEDLLOVERRIDES:-mscoree,mshtml=}

wine_start() {
    mkdir -p "$WINEPREFIX"
    wineserver -p
    # The first program of a new server starts Wine's own services, which
    # keep its standard output open as long as the server lives: let that be
    # wineboot's, sent nowhere, and not a test's that CTest reads.
    wine wineboot --init >/dev/null 2>&1
}

wine_stop() {
    wineserver -k || true
}
