# Shared by the scripts: the repository root, the cache outside the source
# tree, and installing missing Debian packages.

SETOUTPUTS_ROOT=$(cd "$(dirname "${BASH_SOURCE[0]}")/.." && pwd)
SETOUTPUTS_CACHE=${SETOUTPUTS_CACHE:-${XDG_CACHE_HOME:-$HOME/.cache}/setoutputs}

# ensure_packages PACKAGE...: installs those of the Debian packages that are
# missing (needs root the first time).
ensure_packages() {
    local missing=()
    local package
    for package in "$@"; do
        dpkg-query -W -f='${db:Status-Status}' "$package" 2>/dev/null | grep -qx installed || missing+=("$package")
    done
    [ ${#missing[@]} -eq 0 ] && return 0
    echo "Installing Debian packages: ${missing[*]}" >&2
    local sudo=()
    [ "$(id -u)" -eq 0 ] || sudo=(sudo)
    if [ ! -e /var/lib/apt/lists/.setoutputs-updated ] || ! apt-cache show "${missing[@]}" >/dev/null 2>&1; then
        "${sudo[@]}" apt-get update -q >/dev/null
        "${sudo[@]}" touch /var/lib/apt/lists/.setoutputs-updated
    fi
    DEBIAN_FRONTEND=noninteractive "${sudo[@]}" apt-get install -y -q --no-install-recommends "${missing[@]}" >/dev/null
}

LINUX_BUILD_PACKAGES=(cmake g++ make pkg-config libhidapi-dev googletest libgtest-dev)
VM_PACKAGES=(qemu-system-x86 busybox-static cpio)
WINDOWS_BUILD_PACKAGES=(cmake make g++-mingw-w64-x86-64 binutils-mingw-w64-x86-64 googletest dpkg-dev)
