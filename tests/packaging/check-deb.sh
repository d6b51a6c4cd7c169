#!/usr/bin/env bash
# The Debian package as built: lintian reports no error and no warning, the
# files and links are exactly the expected ones, dependencies come from
# dpkg-shlibdeps, the mapping file is a conffile, and the maintainer scripts
# do nothing where no udev daemon runs.
#
# Usage: tests/packaging/check-deb.sh DEB
set -uo pipefail
deb=$1
work=$(mktemp -d)
trap 'rm -rf "$work"' EXIT

source "$(dirname "$0")/../case_report.sh"

# lintian's own notice about running as root is not about the package.
lintian --fail-on error,warning --display-info "$deb" > "$work/lintian" 2>&1
status=$?
sed -i '/running with root privileges is not recommended/d' "$work/lintian"
echo "lintian:"
sed 's/^/  /' "$work/lintian"
problems=""
[ "$status" -eq 0 ] || problems="lintian exit status $status"
grep -q '^[EW]: ' "$work/lintian" && problems="$problems; errors or warnings above"
report "lintian" "$problems"

# Paths with their link targets, as dpkg-deb lists them.
dpkg-deb -c "$deb" | awk '{ path = $6; for (i = 7; i <= NF; i++) path = path " " $i; print substr($1, 1, 1) " " path }' \
    | sed 's| \./| /|; s|/$||' | LC_ALL=C sort > "$work/files"
LC_ALL=C sort > "$work/expected" <<'FILES'
d /etc
d /etc/setoutputs
- /etc/setoutputs/DmxOutputs.txt
- /etc/setoutputs/MameOutputs.txt
- /etc/setoutputs/OutputRules.txt
- /etc/setoutputs/OutputsMapping.txt
d /usr
d /usr/bin
l /usr/bin/setoutputs -> ../lib/setoutputs/setoutputs
l /usr/bin/setoutputs-check -> ../lib/setoutputs/setoutputs-check
l /usr/bin/setoutputs-send -> ../lib/setoutputs/setoutputs-send
l /usr/bin/setoutputs-serve -> ../lib/setoutputs/setoutputs-serve
d /usr/lib
d /usr/lib/setoutputs
l /usr/lib/setoutputs/DmxOutputs.txt -> /etc/setoutputs/DmxOutputs.txt
l /usr/lib/setoutputs/MameOutputs.txt -> /etc/setoutputs/MameOutputs.txt
l /usr/lib/setoutputs/OutputRules.txt -> /etc/setoutputs/OutputRules.txt
l /usr/lib/setoutputs/OutputsMapping.txt -> /etc/setoutputs/OutputsMapping.txt
- /usr/lib/setoutputs/setoutputs
- /usr/lib/setoutputs/setoutputs-check
- /usr/lib/setoutputs/setoutputs-send
- /usr/lib/setoutputs/setoutputs-serve
d /usr/lib/systemd
d /usr/lib/systemd/user
- /usr/lib/systemd/user/setoutputs-serve.service
d /usr/lib/udev
d /usr/lib/udev/rules.d
- /usr/lib/udev/rules.d/60-setoutputs.rules
d /usr/share
d /usr/share/doc
d /usr/share/doc/setoutputs
- /usr/share/doc/setoutputs/DmxOutputs.sample.txt
- /usr/share/doc/setoutputs/MameOutputs.sample.txt
- /usr/share/doc/setoutputs/OutputRules.sample.txt
- /usr/share/doc/setoutputs/OutputsMapping.sample.txt
- /usr/share/doc/setoutputs/README.md
- /usr/share/doc/setoutputs/changelog.gz
- /usr/share/doc/setoutputs/copyright
d /usr/share/man
d /usr/share/man/man1
- /usr/share/man/man1/setoutputs-check.1.gz
- /usr/share/man/man1/setoutputs-send.1.gz
- /usr/share/man/man1/setoutputs-serve.1.gz
- /usr/share/man/man1/setoutputs.1.gz
FILES
echo "files:"
sed 's/^/  /' "$work/files"
# The guides beside the README are checked below, by the README's links.
report "file list" "$(grep -v '^. /usr/share/doc/setoutputs/docs' "$work/files" | diff "$work/expected" -)"

problems=""
depends=$(dpkg-deb -f "$deb" Depends)
for library in 'libc6 (>= ' 'libhidapi-hidraw0' 'libudev1' 'libmosquitto1'; do
    grep -qF "$library" <<< "$depends" || problems="$problems no '$library' in Depends: $depends;"
done
dpkg-deb -e "$deb" "$work/control"
[ "$(cat "$work/control/conffiles")" = "$(printf '/etc/setoutputs/OutputsMapping.txt\n/etc/setoutputs/MameOutputs.txt\n/etc/setoutputs/DmxOutputs.txt\n/etc/setoutputs/OutputRules.txt')" ] \
    || problems="$problems conffiles: $(cat "$work/control/conffiles");"
if dpkg-deb -x "$deb" "$work/root"; then
    map="$work/root/etc/setoutputs/OutputsMapping.txt"
    [ -f "$map" ] || problems="$problems no mapping file in /etc/setoutputs;"
    [ ! -s "$map" ] || problems="$problems the shipped mapping file is not empty;"
    # The map of MAME's outputs: the sample, every line a comment or blank.
    mame_map="$work/root/etc/setoutputs/MameOutputs.txt"
    [ -s "$mame_map" ] || problems="$problems no map of MAME's outputs in /etc/setoutputs;"
    ! grep -qv '^\(#.*\)\?$' "$mame_map" || problems="$problems the shipped map of MAME's outputs drives something;"
    # The map of DMX slots: the sample, which gives every controller slots 1
    # to 64 as no map does.
    dmx_map="$work/root/etc/setoutputs/DmxOutputs.txt"
    [ "$(grep -v '^\(#.*\)\?$' "$dmx_map" 2>/dev/null | tr -s ' ')" = "* 1 # every controller: slots 1 to 64" ] ||
        problems="$problems the shipped map of DMX slots is not every controller at slots 1 to 64;"
    # The output rules: the sample, every line a comment or blank.
    rules="$work/root/etc/setoutputs/OutputRules.txt"
    [ -s "$rules" ] || problems="$problems no output rules in /etc/setoutputs;"
    ! grep -qv '^\(#.*\)\?$' "$rules" || problems="$problems the shipped output rules hold a rule;"
else
    problems="$problems dpkg-deb -x failed with status $?;"
fi
report "control: dependencies, conffiles, the shipped maps and rules" "$problems"

# Every link of the README and its guides to another file leads to one in
# the package.
problems=""
doc=$work/root/usr/share/doc/setoutputs
[ -d "$doc/docs" ] || problems="no docs folder beside the README;"
for page in "$doc/README.md" "$doc"/docs/*.md; do
    [ -f "$page" ] || continue
    for link in $(grep -o '](\([^)#:]*\)[)#]' "$page" | sed 's/^](//; s/[)#]$//'); do
        [ -e "$(dirname "$page")/$link" ] || problems="$problems ${page#"$doc"/} links $link, not in the package;"
    done
done
report "the README's guides: each link leads to a file in the package" "$problems"

# The server's user unit starts the installed command.
unit=$work/root/usr/lib/systemd/user/setoutputs-serve.service
report "systemd user unit" "$(grep -qx 'ExecStart=/usr/bin/setoutputs-serve $SETOUTPUTS_SERVE_OPTIONS' "$unit" 2>/dev/null || echo "ExecStart: $(grep ExecStart "$unit" 2>/dev/null)")"

# The license, in Debian's machine-readable copyright format.
problems=""
copyright=$work/root/usr/share/doc/setoutputs/copyright
head -1 "$copyright" 2>/dev/null | grep -q '^Format: https://www.debian.org/doc/packaging-manuals/copyright-format/1.0/' \
    || problems="$problems no machine-readable format line;"
grep -q '^License: Expat$' "$copyright" 2>/dev/null || problems="$problems no 'License: Expat';"
grep -q 'Permission is hereby granted, free of charge' "$copyright" 2>/dev/null || problems="$problems no license text;"
report "copyright: the MIT license, machine-readable" "$problems"

# No udev daemon here (no /run/udev/control): the scripts call nothing.
problems=""
mkdir -p "$work/bin"
printf '#!/bin/sh\necho "udevadm $*" >> %s/udevadm.log\n' "$work" > "$work/bin/udevadm"
chmod +x "$work/bin/udevadm"
if [ -S /run/udev/control ]; then
    echo "(a udev daemon runs here: the scripts' quiet path is tested in the VM only)"
else
    for call in "postinst configure" "postrm remove" "postrm purge"; do
        read -r script argument <<< "$call"
        PATH="$work/bin:$PATH" sh "$work/control/$script" "$argument" > "$work/out" 2>&1 \
            || problems="$problems $call: exit status $?;"
        [ ! -s "$work/out" ] || problems="$problems $call printed '$(cat "$work/out")';"
    done
    [ ! -s "$work/udevadm.log" ] || problems="$problems udevadm was called: $(cat "$work/udevadm.log");"
fi
report "maintainer scripts without udev" "$problems"

report_summary "Debian package"
