#!/usr/bin/env bash
# Builds hidapi's Windows backend, static, with mingw-w64, from Debian's
# source package, into a prefix outside the source tree (once; later calls
# only print the prefix). The Windows build then finds it with
# -Dhidapi_ROOT=<prefix>.
#
# Usage: scripts/build-hidapi-mingw.sh   -> prints the prefix
set -euo pipefail
source "$(dirname "$0")/common.sh"

HIDAPI_VERSION=0.13.1
prefix="$SETOUTPUTS_CACHE/hidapi-$HIDAPI_VERSION-mingw-w64"
if [ -f "$prefix/lib/cmake/hidapi/hidapi-config.cmake" ]; then
    echo "$prefix"
    exit 0
fi

ensure_packages "${WINDOWS_BUILD_PACKAGES[@]}"

# The source package needs a deb-src entry for Debian's own archive.
if ! apt-get source --print-uris "hidapi=$HIDAPI_VERSION-1" >/dev/null 2>&1; then
    sources=/etc/apt/sources.list.d/setoutputs-deb-src.sources
    echo "Adding $sources for Debian's source packages" >&2
    printf '%s\n' "Types: deb-src" "URIs: http://deb.debian.org/debian" "Suites: bookworm bookworm-updates" \
        "Components: main" "Signed-By: /usr/share/keyrings/debian-archive-keyring.gpg" | as_root tee "$sources" >/dev/null
    apt_update_once force
fi

work=$(mktemp -d)
trap 'rm -rf "$work"' EXIT
(cd "$work" && apt-get source -q "hidapi=$HIDAPI_VERSION-1" >/dev/null 2>&1)
cmake -S "$work/hidapi-$HIDAPI_VERSION" -B "$work/build" \
    -DCMAKE_TOOLCHAIN_FILE="$SETOUTPUTS_ROOT/cmake/mingw-w64-x86_64.cmake" \
    -DCMAKE_BUILD_TYPE=Release -DBUILD_SHARED_LIBS=OFF -DHIDAPI_BUILD_HIDTEST=OFF \
    -DCMAKE_INSTALL_PREFIX="$prefix" >/dev/null
cmake --build "$work/build" -j"$(nproc)" >/dev/null
cmake --install "$work/build" >/dev/null
echo "$prefix"
