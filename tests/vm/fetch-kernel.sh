#!/usr/bin/env bash
# Puts Debian's own kernel and the modules a virtual USB controller needs
# (dummy_hcd, libcomposite, usb_f_hid, usbhid and what they depend on) into
# the cache, once, and prints that directory: vmlinuz, modules/*.ko and
# modules/load-order (dependencies first). The package is downloaded, never
# installed on this machine.
set -euo pipefail
source "$(dirname "$0")/../../scripts/common.sh"

WANTED_MODULES=(dummy_hcd libcomposite usb_f_hid usbhid hid_generic)

apt_update_once
package=$(apt-cache depends linux-image-amd64 | sed -n 's/^ *Depends: \(linux-image-[0-9].*-amd64\)$/\1/p' | head -n1)
[ -n "$package" ] || { echo "fetch-kernel: no linux-image-amd64 in the package lists" >&2; exit 1; }
kernel_dir="$SETOUTPUTS_CACHE/vm/$package"
if [ -f "$kernel_dir/modules/load-order" ]; then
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

mkdir -p "$(dirname "$kernel_dir")"
rm -rf "$kernel_dir"
mv "$work/out" "$kernel_dir"
echo "$kernel_dir"
