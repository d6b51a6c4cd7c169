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
    apt_update_once
    DEBIAN_FRONTEND=noninteractive as_root apt-get install -y -q --no-install-recommends "${missing[@]}" >/dev/null
}

as_root() {
    if [ "$(id -u)" -eq 0 ]; then "$@"; else sudo "$@"; fi
}

# apt_update_once [force]: refreshes the package lists once per machine (or
# again, with "force").
apt_update_once() {
    if [ "${1:-}" = force ] || [ ! -e /var/lib/apt/lists/.setoutputs-updated ]; then
        as_root apt-get update -q >/dev/null
        as_root touch /var/lib/apt/lists/.setoutputs-updated
    fi
}

LINUX_BUILD_PACKAGES=(cmake g++ make pkg-config libhidapi-dev libudev-dev libcpp-httplib-dev nlohmann-json3-dev libasio-dev
    libmosquitto-dev googletest libgtest-dev)
VM_PACKAGES=(qemu-system-x86 busybox-static cpio)
CHECK_PACKAGES=(valgrind clang libclang-rt-14-dev python3 mame mosquitto mosquitto-clients openssl ola liblo-tools)
PACKAGING_PACKAGES=(dpkg-dev lintian mandoc groff-base udev)
WINDOWS_BUILD_PACKAGES=(cmake make g++-mingw-w64-x86-64 binutils-mingw-w64-x86-64 googletest dpkg-dev nlohmann-json3-dev nsis
    libasio-dev)

# fetch_debian_sources FOLDER PACKAGE[=VERSION]...: unpacks those source
# packages from Debian's archive into FOLDER, through a sources list and
# package lists of its own in FOLDER/apt: the system's apt configuration and
# state are left as they are.
fetch_debian_sources() {
    local folder=$1
    shift
    local apt_dir=$folder/apt
    mkdir -p "$apt_dir/sources.list.d" "$apt_dir/lists/partial" "$apt_dir/cache/archives/partial"
    echo "deb-src [signed-by=/usr/share/keyrings/debian-archive-keyring.gpg] http://deb.debian.org/debian bookworm main" \
        > "$apt_dir/sources.list"
    local apt_options=(-o "Dir::Etc::SourceList=$apt_dir/sources.list" -o "Dir::Etc::SourceParts=$apt_dir/sources.list.d"
        -o "Dir::State::Lists=$apt_dir/lists" -o "Dir::Cache=$apt_dir/cache" -o "Debug::NoLocking=true"
        -o "APT::Sandbox::User=$(id -un)")
    apt-get "${apt_options[@]}" update -q >/dev/null
    (cd "$folder" && apt-get "${apt_options[@]}" source -q "$@" >/dev/null 2>&1)
}
