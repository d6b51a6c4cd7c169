#!/bin/busybox sh
# /init of the test VM: mounts the kernel file systems, loads the USB gadget
# and HID modules with DUMMY_UDC_COUNT virtual ports, runs /guest/script.sh,
# and powers off.
/bin/busybox --install -s /bin
export PATH=/bin:/usr/bin
mount -t proc proc /proc
mount -t sysfs sysfs /sys
mount -t devtmpfs devtmpfs /dev
mkdir -p /tmp && mount -t tmpfs tmpfs /tmp
while read -r module; do
    case $module in
        dummy_hcd) insmod "/lib/modules/$module.ko" num="$(cat /guest/udc-count)" ;;
        *) insmod "/lib/modules/$module.ko" ;;
    esac
done < /lib/modules/load-order
mount -t configfs configfs /sys/kernel/config
. /guest/lib.sh
. /guest/script.sh
echo "GUEST-EXIT"
poweroff -f
