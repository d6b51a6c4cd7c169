#!/usr/bin/env bash
# Boots the test VM: Debian's kernel under QEMU (TCG), with the given
# setoutputs (Linux or Windows build, put in /opt/setoutputs under its own
# name), the virtual controller program and a guest script, and prints what
# the guest prints on its console.
#
# Usage: tests/vm/run-vm.sh SETOUTPUTS VIRTUAL_CONTROLLER GUEST_SCRIPT [UDC_COUNT] [FILE...]
# FILEs are copied into the guest's /guest as well (programs with their
# shared libraries).
# VM_CPUS: the guest's virtual CPUs (default 1).
# VM_NICE: QEMU's niceness (a negative one needs root), or VM_RT: its
# real-time priority (SCHED_RR, root), so that a measurement shows the guest
# rather than whatever else this machine runs meanwhile.
# VM_SHARE_HOST_ROOT=1 shares this machine's root read-only with the guest
# (9p tag "hostroot"), for Wine, with more memory and a CPU Wine runs on.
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
cp "$setoutputs" "$root/opt/setoutputs/"
for program in "$setoutputs" "$@"; do
    [ -x "$program" ] || continue
    for library in $(ldd "$program" 2>/dev/null | grep -o '/[^ ]*' || true); do
        mkdir -p "$root$(dirname "$library")"
        cp -L "$library" "$root$library"
    done
done
chmod +x "$root/init" "$root/bin/busybox" "$root/opt/setoutputs/$(basename "$setoutputs")"

(cd "$root" && find . | cpio -o -H newc --quiet) | gzip -1 > "$root.cpio.gz"
trap 'rm -rf "$root" "$root.cpio.gz"' EXIT

machine=(-cpu max -m 512)
if [ "${VM_SHARE_HOST_ROOT:-0}" = 1 ]; then
    # With SMAP every Wine process dies with a guest kernel oops under TCG.
    machine=(-cpu max,smap=off -m 2048
        -virtfs local,path=/,mount_tag=hostroot,security_model=none,readonly=on,multidevs=remap)
fi

priority=(nice -n "${VM_NICE:-0}")
[ -z "${VM_RT:-}" ] || priority=(chrt -r "$VM_RT")
timeout 600 "${priority[@]}" qemu-system-x86_64 -accel tcg -machine pc "${machine[@]}" -smp "${VM_CPUS:-1}" \
    -nographic -no-reboot -monitor none -serial stdio -nodefaults \
    -kernel "$kernel" -initrd "$root.cpio.gz" \
    -append "console=ttyS0 quiet loglevel=3 panic=-1 no_timer_check rdinit=/init" </dev/null | tr -d '\r'
