#!/usr/bin/env bash
# Puts Debian's own kernel and the modules the test VM needs (dummy_hcd,
# libcomposite, usb_f_hid, usbhid for virtual USB controllers; virtio_pci,
# 9p and overlay to share the host's root with Wine; and what they depend on) into
# the cache, once, and prints that directory: vmlinuz, vmlinux (the same
# kernel uncompressed, where it can be unpacked), modules/*.ko and
# modules/load-order (dependencies first). The package is downloaded, never
# installed on this machine.
set -euo pipefail
source "$(dirname "$0")/../../scripts/common.sh"

WANTED_MODULES=(dummy_hcd libcomposite usb_f_hid usbhid hid_generic virtio_pci 9pnet_virtio 9p overlay)

apt_update_once
package=$(apt-cache depends linux-image-amd64 | sed -n 's/^ *Depends: \(linux-image-[0-9].*-amd64\)$/\1/p' | head -n1)
[ -n "$package" ] || { echo "fetch-kernel: no linux-image-amd64 in the package lists" >&2; exit 1; }
kernel_dir="$SETOUTPUTS_CACHE/vm/$package"

# unpack_kernel: vmlinux from the xz stream inside vmlinuz.
unpack_kernel() {
    local offset
    offset=$(LC_ALL=C grep -obUaP '\xfd7zXZ\x00' "$kernel_dir/vmlinuz" | head -n1 | cut -d: -f1 || true)
    [ -n "$offset" ] || return 0
    tail -c +"$((offset + 1))" "$kernel_dir/vmlinuz" | xz -dc --single-stream > "$kernel_dir/vmlinux.part" 2>/dev/null || true
    if [ "$(head -c 4 "$kernel_dir/vmlinux.part" | od -An -tx1 | tr -d ' ')" = 7f454c46 ]; then
        mv "$kernel_dir/vmlinux.part" "$kernel_dir/vmlinux"
    else
        rm -f "$kernel_dir/vmlinux.part"
    fi
}

if [ -f "$kernel_dir/modules/load-order" ] && [ "$(cat "$kernel_dir/modules/wanted" 2>/dev/null)" = "${WANTED_MODULES[*]}" ]; then
    [ -f "$kernel_dir/vmlinux" ] || unpack_kernel
    echo "$kernel_dir"
    exit 0
fi

work=$(mktemp -d)
trap 'rm -rf "$work"' EXIT
(cd "$work" && apt-get download -q "$package" >/dev/null 2>&1)
dpkg-deb -x "$work"/"$package"_*.deb "$work/root"
release=${package#linux-image-}
module_root="$work/root/lib/modules/$release/kernel"

mkdir -p "$work/out/modules"
cp "$work/root/boot/vmlinuz-$release" "$work/out/vmlinuz"

# Each module names its dependencies in its modinfo "depends=" string.
declare -A placed=()
order=()
place() {
    local name=$1 file dependency
    [ -n "${placed[$name]:-}" ] && return 0
    placed[$name]=1
    file=$(find "$module_root" -name "$name.ko" -o -name "${name//_/-}.ko" | head -n1)
    [ -n "$file" ] || return 0  # built into the kernel
    for dependency in $(grep -a -o 'depends=[A-Za-z0-9_,-]*' "$file" | head -n1 | sed 's/^depends=//; s/,/ /g'); do
        place "$dependency"
    done
    cp "$file" "$work/out/modules/$name.ko"
    order+=("$name")
}
for module in "${WANTED_MODULES[@]}"; do
    place "$module"
done
printf '%s\n' "${order[@]}" > "$work/out/modules/load-order"
echo "${WANTED_MODULES[*]}" > "$work/out/modules/wanted"

mkdir -p "$(dirname "$kernel_dir")"
rm -rf "$kernel_dir"
mv "$work/out" "$kernel_dir"
unpack_kernel
echo "$kernel_dir"
