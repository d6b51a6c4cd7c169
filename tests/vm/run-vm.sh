#!/usr/bin/env bash
# Boots the test VM: Debian's kernel under QEMU (TCG), with the given
# setoutputs, the virtual controller program and a guest script, and prints
# what the guest prints on its console.
#
# Usage: tests/vm/run-vm.sh SETOUTPUTS VIRTUAL_CONTROLLER GUEST_SCRIPT [UDC_COUNT] [FILE...]
# FILEs are copied into the guest's /guest as well (programs with their
# shared libraries).
set -euo pipefail
here=$(cd "$(dirname "$0")" && pwd)
source "$here/../../scripts/common.sh"

setoutputs=$1
virtual_controller=$2
guest_script=$3
udc_count=${4:-4}
shift $(($# < 4 ? $# : 4))

ensure_packages "${VM_PACKAGES[@]}"
kernel_dir=$("$here/fetch-kernel.sh")
# The uncompressed kernel boots through its PVH entry, without the time the
# compressed one spends unpacking itself under emulation.
kernel="$kernel_dir/vmlinux"
[ -f "$kernel" ] || kernel="$kernel_dir/vmlinuz"

root=$(mktemp -d)
trap 'rm -rf "$root"' EXIT
chmod 755 "$root"  # the guest's /, which ordinary users must get through
mkdir -p "$root"/{bin,dev,proc,sys,tmp,guest,lib/modules,opt/setoutputs}
cp /bin/busybox "$root/bin/busybox"
cp "$here/guest-init.sh" "$root/init"
cp "$kernel_dir"/modules/* "$root/lib/modules/"
cp "$here/guest-lib.sh" "$root/guest/lib.sh"
cp "$guest_script" "$root/guest/script.sh"
echo "$udc_count" > "$root/guest/udc-count"
cp "$virtual_controller" "$root/guest/virtual_controller"
for file in "$@"; do
    cp "$file" "$root/guest/"
done

# setoutputs, and any program among the FILEs, with the very shared
# libraries they run with here.
cp "$setoutputs" "$root/opt/setoutputs/setoutputs"
for program in "$setoutputs" "$@"; do
    [ -x "$program" ] || continue
    for library in $(ldd "$program" 2>/dev/null | grep -o '/[^ ]*' || true); do
        mkdir -p "$root$(dirname "$library")"
        cp -L "$library" "$root$library"
    done
done
chmod +x "$root/init" "$root/bin/busybox" "$root/opt/setoutputs/setoutputs"

(cd "$root" && find . | cpio -o -H newc --quiet) | gzip -1 > "$root.cpio.gz"
trap 'rm -rf "$root" "$root.cpio.gz"' EXIT

timeout 600 qemu-system-x86_64 -accel tcg -machine pc -cpu max -m 512 -smp 1 \
    -nographic -no-reboot -monitor none -serial stdio -nodefaults \
    -kernel "$kernel" -initrd "$root.cpio.gz" \
    -append "console=ttyS0 quiet loglevel=3 panic=-1 rdinit=/init" </dev/null | tr -d '\r'
