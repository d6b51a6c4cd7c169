# Sourced in the test VM: the Debian package (the .deb in /guest). Its udev
# rule under Debian's own systemd-udevd from the host's root, its maintainer
# scripts where udev runs, and its layout run as shipped, with the map in
# /etc/setoutputs.

deb=$(ls /guest/setoutputs_*.deb)
mount_host_root
mount -t tmpfs tmpfs "$HOST_ROOT/run"
# systemd's tools ignore requests in a chroot unless told that this one is
# the system.
in_system() {
    in_host SYSTEMD_IGNORE_CHROOT=1 "$@"
}
cp "$deb" "$HOST_ROOT/tmp/package.deb"
in_host dpkg-deb -x /tmp/package.deb /tmp/pkg
in_host dpkg-deb -e /tmp/package.deb /tmp/pkg-control
PKG=$HOST_ROOT/tmp/pkg

make_controller 0
make_controller 1 0x1209 0x0001  # another vendor's HID device
plug 2

# usb_device VENDOR:PRODUCT / hidraw_of VENDOR:PRODUCT: the sysfs USB device
# and the /dev node of the hidraw device with that USB ID.
usb_device() {
    for device in /sys/bus/usb/devices/*; do
        [ -f "$device/idVendor" ] || continue
        [ "$(cat "$device/idVendor"):$(cat "$device/idProduct")" = "$1" ] && echo "$device" && return
    done
}
hidraw_of() {
    id=$(echo "$1" | tr 'a-z' 'A-Z')
    for node in /sys/class/hidraw/*; do
        case "$(basename "$(readlink -f "$node/device")")" in
            *":$id."*) echo "/dev/$(basename "$node")" && return ;;
        esac
    done
}
CONTROLLER=$(usb_device 0483:5750)
OTHER=$(usb_device 1209:0001)
echo auto > "$CONTROLLER/power/control"
echo auto > "$OTHER/power/control"

# has_uaccess NODE: whether the hidraw node carries the tag now (TAGS keeps
# every tag a device ever had; CURRENT_TAGS those of its last event).
has_uaccess() {
    in_system udevadm info --query=property "$1" | grep -q '^CURRENT_TAGS=.*:uaccess:'
}

mkdir -p "$HOST_ROOT/run/udev/rules.d"
cp "$PKG/usr/lib/udev/rules.d/60-setoutputs.rules" "$HOST_ROOT/run/udev/rules.d/"
in_system /lib/systemd/systemd-udevd --daemon
in_system udevadm trigger --action=add
in_system udevadm settle --timeout=60
problems=""
controller_node=$(hidraw_of 0483:5750)
other_node=$(hidraw_of 1209:0001)
[ -n "$controller_node" ] && [ -n "$other_node" ] || problems="$problems hidraw nodes '$controller_node' '$other_node';"
[ "$(cat "$CONTROLLER/power/control")" = on ] || problems="$problems controller power/control $(cat "$CONTROLLER/power/control");"
[ "$(cat "$OTHER/power/control")" = auto ] || problems="$problems other device power/control $(cat "$OTHER/power/control");"
has_uaccess "$controller_node" || problems="$problems controller's $controller_node not tagged uaccess;"
! has_uaccess "$other_node" || problems="$problems other device's $other_node tagged uaccess;"
case_result "package's udev rule under udevd: controller kept awake and tagged uaccess, other device left alone" "$problems"

# The maintainer scripts, where udev runs: postinst applies the rule to the
# controller already plugged in, postrm takes the tag back.
echo auto > "$CONTROLLER/power/control"
problems=""
in_system sh /tmp/pkg-control/postinst configure > /tmp/script.out 2>&1 || problems=" postinst exit status $?;"
in_system udevadm settle --timeout=60
[ "$(cat "$CONTROLLER/power/control")" = on ] || problems="$problems power/control $(cat "$CONTROLLER/power/control") after postinst;"
rm "$HOST_ROOT/run/udev/rules.d/60-setoutputs.rules"
in_system sh /tmp/pkg-control/postrm remove >> /tmp/script.out 2>&1 || problems="$problems postrm exit status $?;"
in_system udevadm settle --timeout=60
! has_uaccess "$controller_node" || problems="$problems still tagged uaccess after postrm;"
[ ! -s /tmp/script.out ] || problems="$problems printed '$(cat /tmp/script.out)';"
case_result "maintainer scripts with udev running: postinst applies the rule, postrm takes it back" "$problems"
in_system udevadm control --exit

# The layout as shipped: commands in /usr/bin, tools in /usr/lib/setoutputs,
# the map in /etc/setoutputs through the symlink beside the tools.
mkdir -p /usr/bin /usr/lib /etc/setoutputs
cp -a "$PKG/usr/lib/setoutputs" /usr/lib/
cp -a "$PKG/usr/bin/setoutputs" "$PKG/usr/bin/setoutputs-check" /usr/bin/
printf '1 5\n2 5\n3 17\n' > /etc/setoutputs/OutputsMapping.txt
run_case "package layout: /usr/bin/setoutputs reads the map in /etc/setoutputs" 1 \
    "hidg0: 10 00 10 00 00 00 01 00 00" /usr/bin/setoutputs 121
/usr/bin/setoutputs-check > /tmp/check.out 2>&1
problems=""
for expected in 'Mapping file: /usr/lib/setoutputs/OutputsMapping.txt' 'input channel 3 -> output 17'; do
    grep -q "$expected" /tmp/check.out || problems="$problems no '$expected';"
done
case_result "package layout: /usr/bin/setoutputs-check shows that map" "$problems"

cases_done
