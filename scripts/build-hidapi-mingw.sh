#!/usr/bin/env bash
# Builds hidapi's Windows backend, static, with mingw-w64, from Debian's
# source package, into a prefix outside the source tree, with the BSD-style
# license that the executables are passed on under (once; later calls only
# print the prefix). The prefix also gets the header-only libraries of
# setoutputs-serve: standalone Asio and nlohmann/json from Debian's
# packages, each with its license, and for the panel's tests cpp-httplib's
# single header from Debian's source package (Debian's binary package
# splits it). The Windows build then finds them with -Dhidapi_ROOT=<prefix>.
#
# Usage: scripts/build-hidapi-mingw.sh   -> prints the prefix
set -euo pipefail
source "$(dirname "$0")/common.sh"

HIDAPI_VERSION=0.13.1
prefix="$SETOUTPUTS_CACHE/hidapi-$HIDAPI_VERSION-mingw-w64"
license=$prefix/share/licenses/hidapi/LICENSE-bsd.txt
if [ -f "$prefix/lib/cmake/hidapi/hidapi-config.cmake" ] && [ -f "$license" ] \
    && [ -f "$prefix/include/httplib.h" ] && [ -f "$prefix/include/nlohmann/json.hpp" ] \
    && [ -f "$prefix/include/asio.hpp" ]; then
    echo "$prefix"
    exit 0
fi

ensure_packages "${WINDOWS_BUILD_PACKAGES[@]}"

work=$(mktemp -d)
trap 'rm -rf "$work"' EXIT

fetch_debian_sources "$work" "hidapi=$HIDAPI_VERSION-1" cpp-httplib
cmake -S "$work/hidapi-$HIDAPI_VERSION" -B "$work/build" \
    -DCMAKE_TOOLCHAIN_FILE="$SETOUTPUTS_ROOT/cmake/mingw-w64-x86_64.cmake" \
    -DCMAKE_BUILD_TYPE=Release -DBUILD_SHARED_LIBS=OFF -DHIDAPI_BUILD_HIDTEST=OFF \
    -DCMAKE_INSTALL_PREFIX="$prefix" >/dev/null
cmake --build "$work/build" -j"$(nproc)" >/dev/null
cmake --install "$work/build" >/dev/null
# The license the Windows zip passes on with the executables.
install -D -m 644 "$work/hidapi-$HIDAPI_VERSION/LICENSE-bsd.txt" "$license"
install -D -m 644 "$work"/cpp-httplib-*/httplib.h "$prefix/include/httplib.h"
install -D -m 644 "$work"/cpp-httplib-*/LICENSE "$prefix/share/licenses/cpp-httplib/LICENSE"
mkdir -p "$prefix/include/nlohmann"
cp -r /usr/include/nlohmann/. "$prefix/include/nlohmann/"
install -D -m 644 /usr/share/doc/nlohmann-json3-dev/copyright "$prefix/share/licenses/nlohmann-json/copyright"
cp -r /usr/include/asio /usr/include/asio.hpp "$prefix/include/"
install -D -m 644 /usr/share/doc/libasio-dev/copyright "$prefix/share/licenses/asio/copyright"
echo "$prefix"
