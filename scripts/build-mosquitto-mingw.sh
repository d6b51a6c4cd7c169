#!/usr/bin/env bash
# Builds libmosquitto, the MQTT client library of Eclipse Mosquitto, static,
# for 64-bit Windows with mingw-w64, from Debian's source package, into a
# prefix outside the source tree, with its licenses (EPL-2.0 or EDL-1.0;
# once; later calls only print the prefix). The C library alone: no broker,
# clients, apps, plugins, C++ wrapper, manual pages, TLS or cJSON (the
# client library has no websockets). Threading is on, on mingw-w64's
# winpthreads: mosquitto_loop_start works, and so do calls from several
# threads.
#
# What a program needs to link it: the define LIBMOSQUITTO_STATIC (else
# mosquitto.h declares the functions dllimport), lib/libmosquitto_static.a,
# then ws2_32 and advapi32, and winpthreads (the -posix compilers with
# -static bring it).
#
# Usage: scripts/build-mosquitto-mingw.sh   -> prints the prefix
set -euo pipefail
source "$(dirname "$0")/common.sh"

MOSQUITTO_VERSION=2.0.11
MOSQUITTO_DEBIAN_VERSION=$MOSQUITTO_VERSION-1.2+deb12u2
prefix="$SETOUTPUTS_CACHE/mosquitto-$MOSQUITTO_VERSION-mingw-w64"
licenses=$prefix/share/licenses/mosquitto
if [ -f "$prefix/lib/libmosquitto_static.a" ] && [ -f "$prefix/include/mosquitto.h" ] \
    && [ -f "$licenses/epl-v20" ] && [ -f "$licenses/edl-v10" ]; then
    echo "$prefix"
    exit 0
fi

ensure_packages "${WINDOWS_BUILD_PACKAGES[@]}"

work=$(mktemp -d)
trap 'rm -rf "$work"' EXIT

fetch_debian_sources "$work" "mosquitto=$MOSQUITTO_DEBIAN_VERSION"
source_dir=$work/mosquitto-$MOSQUITTO_VERSION
# -w: the library's own warnings are not this project's to fix.
cmake -S "$source_dir" -B "$work/build" \
    -DCMAKE_TOOLCHAIN_FILE="$SETOUTPUTS_ROOT/cmake/mingw-w64-x86_64.cmake" \
    -DCMAKE_BUILD_TYPE=Release -DWITH_STATIC_LIBRARIES=ON -DWITH_THREADING=ON \
    -DWITH_TLS=OFF -DWITH_TLS_PSK=OFF -DWITH_EC=OFF -DWITH_CJSON=OFF -DWITH_SRV=OFF \
    -DWITH_BROKER=OFF -DWITH_CLIENTS=OFF -DWITH_APPS=OFF -DWITH_PLUGINS=OFF -DWITH_LIB_CPP=OFF \
    -DDOCUMENTATION=OFF -DCMAKE_C_FLAGS=-w -DCMAKE_INSTALL_PREFIX="$prefix" >/dev/null
# The static library alone: this version always adds the DLL too, and links
# that, on Windows, against a pthreads-win32 under C:\pthreads. So no
# "cmake --install" either: its rules install the DLL and the pkg-config
# file of the DLL.
cmake --build "$work/build" --target libmosquitto_static -j"$(nproc)" >/dev/null
install -D -m 644 "$work/build/lib/libmosquitto_static.a" "$prefix/lib/libmosquitto_static.a"
install -D -m 644 -t "$prefix/include" "$source_dir/include/mosquitto.h" "$source_dir/include/mqtt_protocol.h"
# The licenses the Windows zip passes on with the executables: the choice
# between the two, the two, and Debian's account of every file (utlist.h,
# which the library compiles in, is BSD-1-clause).
install -D -m 644 -t "$licenses" "$source_dir/LICENSE.txt" "$source_dir/epl-v20" "$source_dir/edl-v10"
install -D -m 644 "$source_dir/debian/copyright" "$licenses/copyright"
echo "$prefix"
