#!/usr/bin/env bash
# The winget and Scoop manifests that packaging/make-manifests.cmake fills
# in for a release: they parse, carry the hashes and names of the files they
# were made from, and agree with what the setup program writes (the
# Apps & features key winget matches, per-user, /S) and with what the zip
# holds (Scoop's commands).
#
# Usage: tests/packaging/check_manifests.sh SETUP_EXE ZIP_FILES_FOLDER VERSION WORK_PARENT
set -uo pipefail
setup=$1
files=$2
version=$3
root=$(cd "$(dirname "$0")/../.." && pwd)
work=$(mktemp -d "$(cd "$4" && pwd)/manifests-test.XXXXXX")
trap 'rm -rf "$work"' EXIT
source "$root/tests/case_report.sh"

zip=$work/setoutputs-$version-windows-x64.zip
python3 -c '
import os, sys, zipfile
with zipfile.ZipFile(sys.argv[2], "w") as z:
    for folder, _, names in os.walk(sys.argv[1]):
        for name in names:
            path = os.path.join(folder, name)
            z.write(path, os.path.relpath(path, sys.argv[1]))' "$files" "$zip"

cmake -DVERSION="$version" -DSETUP="$setup" -DZIP="$zip" -DPROJECT_PAGE=https://github.com/example/setoutputs/ \
    -DOUTPUT="$work/out" -P "$root/packaging/make-manifests.cmake" > "$work/make.log" 2>&1
status=$?
report "make-manifests.cmake fills them in" "$([ "$status" -eq 0 ] || cat "$work/make.log")"
cmake -DVERSION="$version" -DSETUP="$setup" -DOUTPUT="$work/none" -P "$root/packaging/make-manifests.cmake" \
    > /dev/null 2>&1
status=$?
report "make-manifests.cmake refuses without the zip" "$([ "$status" -ne 0 ] && [ ! -e "$work/none" ] || echo "exit status $status")"

problems=$(python3 - "$work/out" "$setup" "$zip" "$version" "$root/packaging/windows/setoutputs.nsi" <<'PY'
import hashlib, json, os, re, sys, zipfile
import yaml
out, setup, zip_path, version, nsi = sys.argv[1:]
problems = []
def sha256(path):
    return hashlib.sha256(open(path, "rb").read()).hexdigest()
folder = os.path.join(out, "winget/manifests/s/setoutputs/setoutputs", version)
kinds = {}
for name in sorted(os.listdir(folder)):
    manifest = yaml.safe_load(open(os.path.join(folder, name)))
    kinds[manifest["ManifestType"]] = manifest
    if manifest["PackageIdentifier"] != "setoutputs.setoutputs" or manifest["PackageVersion"] != version:
        problems.append(f"{name}: identifier or version wrong")
    if manifest["ManifestVersion"] != "1.6.0":
        problems.append(f"{name}: ManifestVersion {manifest['ManifestVersion']}")
if sorted(kinds) != ["defaultLocale", "installer", "version"]:
    problems.append(f"manifest types {sorted(kinds)}")
installer = kinds.get("installer", {})
script = open(nsi).read()
key = re.search(r'UNINSTALL_KEY "Software\\Microsoft\\Windows\\CurrentVersion\\Uninstall\\([^"]+)"', script).group(1)
display = re.search(r'"DisplayName" "([^"]+)"', script).group(1)
entry = (installer.get("AppsAndFeaturesEntries") or [{}])[0]
if entry.get("ProductCode") != key or entry.get("DisplayName") != display or entry.get("DisplayVersion") != version:
    problems.append(f"Apps & features entry {entry} is not the setup program's ({key}, {display})")
if installer.get("Scope") != "user" or "RequestExecutionLevel user" not in script:
    problems.append("not a per-user install on both sides")
if installer.get("InstallerType") != "nullsoft" or installer.get("InstallerSwitches", {}).get("Silent") != "/S":
    problems.append("not NSIS with /S")
one = (installer.get("Installers") or [{}])[0]
if one.get("InstallerSha256") != sha256(setup).upper():
    problems.append("the setup program's hash is not in the installer manifest")
if one.get("InstallerUrl") != f"https://github.com/example/setoutputs/releases/download/v{version}/{os.path.basename(setup)}":
    problems.append(f"InstallerUrl {one.get('InstallerUrl')}")
scoop = json.load(open(os.path.join(out, "scoop/setoutputs.json")))
bits = scoop["architecture"]["64bit"]
if scoop["version"] != version or bits["hash"] != sha256(zip_path):
    problems.append("Scoop: version or the zip's hash wrong")
if bits["url"] != f"https://github.com/example/setoutputs/releases/download/v{version}/{os.path.basename(zip_path)}":
    problems.append(f"Scoop: url {bits['url']}")
if scoop["autoupdate"]["architecture"]["64bit"]["url"].replace("$version", version) != bits["url"]:
    problems.append("Scoop: autoupdate's url does not make this release's")
names = zipfile.ZipFile(zip_path).namelist()
missing = [b for b in scoop["bin"] if b not in names]
if missing or len(scoop["bin"]) != 4:
    problems.append(f"Scoop: bin {scoop['bin']}, not in the zip: {missing}")
print("; ".join(problems))
PY
)
report "the manifests parse, carry the release's hashes and names, and agree with the setup program and the zip" "$problems"
report_summary "the winget and Scoop manifests"
