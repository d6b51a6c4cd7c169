# Sourced in the test VM: the Windows build under Wine. The host's root,
# shared read-only over 9p, becomes a chroot with the kernel's file systems,
# a /tmp of its own, and the Wine prefix prepared on the host
# (prepare-wine-prefix.sh) made writable by an overlay in memory. Wine's
# winebus finds the virtual controllers through hidraw, as it finds real ones
# on a Linux host. Debian's systemd-udevd from the host's root runs too: with
# it, winebus sees controllers come and go.

WINE_ROOT=$HOST_ROOT
WINE_PREFIX=$(cat /guest/wine-prefix)
WIN_DIR=/tmp/win  # inside the chroot

# in_wine COMMAND...: COMMAND in the chroot, with Wine's environment.
in_wine() {
    in_host HOME=/tmp WINEPREFIX="$WINE_PREFIX" WINEDEBUG=-all WINEDLLOVERRIDES="mscoree,mshtml=" "$@"
}

# start_wine: mounts the chroot, copies the programs under test to WIN_DIR,
# and starts Wine's server and services. Their output goes nowhere: they
# keep the first program's output open as long as they live.
start_wine() {
    mount_host_root
    # The prefix may lie under /tmp (a clone there), which the chroot covers
    # with a /tmp of its own: the overlay takes it from a bind mount of the
    # host's root alone, without what is mounted on it (9p takes one mount).
    mkdir -p /hostview "$WINE_ROOT/tmp/prefix-upper" "$WINE_ROOT/tmp/prefix-work" "$WINE_ROOT$WIN_DIR" \
        "$WINE_ROOT$WINE_PREFIX"
    mount -o bind "$WINE_ROOT" /hostview
    mount -t overlay overlay \
        -o "lowerdir=/hostview$WINE_PREFIX,upperdir=$WINE_ROOT/tmp/prefix-upper,workdir=$WINE_ROOT/tmp/prefix-work" \
        "$WINE_ROOT$WINE_PREFIX"
    cp /opt/setoutputs/setoutputs.exe /guest/setoutputs-check.exe /guest/setoutputs-serve.exe \
        /guest/setoutputs-send.exe "$WINE_ROOT$WIN_DIR/"
    mount -t tmpfs tmpfs "$WINE_ROOT/run"
    in_host SYSTEMD_IGNORE_CHROOT=1 /lib/systemd/systemd-udevd --daemon
    in_host SYSTEMD_IGNORE_CHROOT=1 udevadm trigger --action=add
    in_host SYSTEMD_IGNORE_CHROOT=1 udevadm settle --timeout=60
    in_wine wineserver -p
    in_wine wine wineboot > /dev/null 2>&1
}

# wait_for_controllers COUNT: until setoutputs-check.exe finds COUNT
# controllers that it can open (winebus adds them a while after Wine
# starts); its last output stays in /tmp/check.out. False after a minute.
wait_for_controllers() {
    tries=0
    while [ "$tries" -lt 60 ]; do
        in_wine wine "$WIN_DIR/setoutputs-check.exe" > /tmp/check.raw 2>&1
        check_status=$?
        tr -d '\r' < /tmp/check.raw > /tmp/check.out
        if [ "$check_status" -eq 0 ] && grep -q "in the order setoutputs writes them: $1\$" /tmp/check.out; then
            return 0
        fi
        sleep 1
        tries=$((tries + 1))
    done
    return 1
}
