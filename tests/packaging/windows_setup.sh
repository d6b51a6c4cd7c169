#!/usr/bin/env bash
# The Windows setup program, run as a user or a package manager runs it
# (silently), under Wine in a prefix and a HOME of the test's own inside the
# build folder (its HID bus off, Wine's menu builder off), one prefix for
# every case: the files, Start menu, uninstall entry and Run value it
# writes; the folder added to a long Path of other entries and to one that is
# REG_EXPAND_SZ and ends with ";", found by a new console; a Path too long
# for it left alone; the Run value's command started by a logon as Windows
# starts it, a server with no console that logs to its file and that
# `setoutputs-send --stop` ends within 3 s; an upgrade that keeps a map and
# the options; a second install into another folder that moves the first;
# and uninstalls that leave no file, value or key of ours (the server's
# state, logs and panel file among them) and the user's environment byte for
# byte as it was.
#
# Usage: tests/packaging/windows_setup.sh SETUP_EXE ZIP_FILES_FOLDER WORK_PARENT
set -uo pipefail
setup=$1
files=$2
parent=$(cd "$3" && pwd)
root=$(cd "$(dirname "$0")/../.." && pwd)
source "$root/tests/case_report.sh"

work=$(mktemp -d "$parent/setup-test.XXXXXX")
mkdir -p "$work/home" "$work/run"
chmod 700 "$work/run"
export HOME=$work/home XDG_CONFIG_HOME=$work/home/.config XDG_DATA_HOME=$work/home/.local/share
export XDG_CACHE_HOME=$work/home/.cache XDG_RUNTIME_DIR=$work/run
SETOUTPUTS_ROOT=$root
source "$root/scripts/wine-env.sh"
export WINEPREFIX=$work/prefix
export WINEDLLOVERRIDES="winemenubuilder.exe=d;mscoree,mshtml="
trap 'wineserver -k 2>/dev/null; wineserver -w 2>/dev/null; rm -rf "$work" "$work.lock"' EXIT
wine_prepare_prefix > "$work/prepare.log" 2>&1 || { cat "$work/prepare.log"; echo "no Wine prefix"; exit 1; }
wine_hid_bus_off || { echo "the test prefix's HID bus is not off"; exit 1; }

# Wine's programs never write to a pipe of ours: a server they start would
# hold it open.
win() { wine "$@" < /dev/null > "$work/wine.out" 2> "$work/wine.err"; }
windows_path() { wine winepath -w "$1" 2> /dev/null | tr -d '\r'; }
# The user's profile in the prefix (named after the Unix user), never
# anywhere else.
profile=$(find "$WINEPREFIX/drive_c/users" -mindepth 1 -maxdepth 1 -type d ! -name Public | head -1)
[ -n "$profile" ] && [ -d "$profile/AppData/Local" ] || { echo "no user profile in the test prefix"; exit 1; }
local_appdata=$profile/AppData/Local
install_dir=$local_appdata/Programs/setoutputs
install_dir_w=$(windows_path "$install_dir")
log_folder=$local_appdata/setoutputs
menu_folder=$profile/AppData/Roaming/Microsoft/Windows/Start\ Menu/Programs/setoutputs
uninstall_key='HKCU\Software\Microsoft\Windows\CurrentVersion\Uninstall\setoutputs'
run_key='HKCU\Software\Microsoft\Windows\CurrentVersion\Run'
# Options that bind no port and keep the default pipe: MAME looked for on a
# port where none listens.
options='--mame 127.0.0.1:9 --off-at-exit'

# reg_value KEY NAME: "TYPE DATA" of a value, nothing when there is none.
reg_value() {
    wine reg query "$1" /v "$2" < /dev/null 2> /dev/null | tr -d '\r' |
        sed -En "s/^ +$2 +(REG_[A-Z_]+) +(.*)\$/\\1 \\2/p; s/^ +$2 +(REG_[A-Z_]+)\$/\\1 /p"
}
# The user's environment, every value with its type and bytes (REG_EXPAND_SZ
# as hex), for a comparison byte for byte.
environment() {
    win reg export 'HKCU\Environment' "$(windows_path "$work")\\environment.reg" /y &&
        iconv -f UTF-16 -t UTF-8 "$work/environment.reg"
}
# run_setup ARGUMENTS: the setup program with its command line exactly as
# typed in a console, from a batch file (Wine would quote an argument with a
# space whole).
run_setup() {
    printf '@"%s" %s\r\n@exit /b %%errorlevel%%\r\n' "$(windows_path "$setup")" "$1" > "$work/setup.bat"
    win cmd /c "$(windows_path "$work/setup.bat")"
}
# set_path TYPE TEXT: the user's Path.
set_path() { win reg add 'HKCU\Environment' /v Path /t "$1" /d "$2" /f; }
# server_answers [SECONDS]: a server answers on the default pipe within
# SECONDS (default 20), asked by the zip's setoutputs-send.
server_answers() {
    local deadline=$((SECONDS + ${1:-20}))
    while [ "$SECONDS" -lt "$deadline" ]; do
        win "$files/setoutputs-send.exe" --list --timeout 2 && return 0
        sleep 0.5
    done
    return 1
}
no_server() { ! win "$files/setoutputs-send.exe" --list --timeout 2; }
listing() { (cd "$1" && find . -type f | sed 's|^\./||' | LC_ALL=C sort); }
# uninstall [ARGUMENT...]: the installed uninstaller, silent; it runs from a
# copy of itself and returns at once: its end (its key gone) is awaited.
uninstall() {
    win "$install_dir/uninstall.exe" /S "$@" || return 1
    local deadline=$((SECONDS + 60))
    while [ "$SECONDS" -lt "$deadline" ]; do
        wine reg query "$uninstall_key" < /dev/null > /dev/null 2>&1 || { sleep 1; return 0; }
        sleep 0.5
    done
    return 1
}
# server_files NAMES: files such as the server keeps beside its log (its
# state, the one set aside, the panel's address), one name a line.
server_files() {
    mkdir -p "$log_folder"
    while read -r name; do printf 'kept by the server\r\n' > "$log_folder/$name"; done <<< "$1"
}
# nothing_of_ours_left [MAP...]: problems, when anything of ours is left but
# the maps named, which must be there.
nothing_of_ours_left() {
    local left expected
    left=$(listing "$install_dir" 2> /dev/null | tr '\n' ' ')
    expected=$(printf '%s\n' "$@" | LC_ALL=C sort | tr '\n' ' ' | sed 's/^ $//')
    [ "$left" = "$expected" ] || echo "left in the install folder: '$left', expected '$expected';"
    [ $# -gt 0 ] || [ ! -e "$install_dir" ] || echo "the install folder is still there;"
    [ -e "$menu_folder" ] && echo "the Start menu folder is still there: $(ls "$menu_folder" | tr '\n' ' ');"
    [ -e "$log_folder" ] && echo "the log folder is still there: $(ls "$log_folder" | tr '\n' ' ');"
    [ -n "$(reg_value "$run_key" setoutputs-serve)" ] && echo "the Run value is still there;"
    wine reg query "$uninstall_key" < /dev/null > /dev/null 2>&1 && echo "the uninstall key is still there;"
    no_server || echo "a server still runs;"
}

# --- A first install, silent, with the logon start and its options, over a
# long Path of other entries.
problems=""
long_path="C:\\windows\\system32;C:\\windows"
for i in $(seq 1 25); do long_path="$long_path;C:\\Tools\\other program $i\\bin"; done
set_path REG_SZ "$long_path"
before_first=$(environment)
run_setup "/S /AUTOSTART=\"$options\""
status=$?
[ "$status" -eq 0 ] || problems="setup /S: exit status $status: $(cat "$work/wine.err");"
expected=$( (listing "$files"; echo uninstall.exe) | LC_ALL=C sort)
[ "$(listing "$install_dir" 2> /dev/null)" = "$expected" ] ||
    problems="$problems installed files differ from the zip's: $(diff <(echo "$expected") <(listing "$install_dir") | tr '\n' '|');"
for file in setoutputs.exe setoutputs-servew.exe licenses/hidapi.txt; do
    cmp -s "$files/$file" "$install_dir/$file" || problems="$problems $file not the zip's;"
done
for link in "setoutputs panel" setoutputs-check README "setoutputs-serve log" "Uninstall setoutputs"; do
    [ -f "$menu_folder/$link.lnk" ] || problems="$problems no '$link' in the Start menu;"
done
tr -d '\0' < "$menu_folder/setoutputs panel.lnk" 2> /dev/null | grep -q -- '--panel --open' ||
    problems="$problems the panel's shortcut does not run --panel --open;"
tr -d '\0' < "$menu_folder/setoutputs-serve log.lnk" 2> /dev/null | grep -q 'serve\.log' ||
    problems="$problems the log's shortcut does not open serve.log;"
for value in "DisplayName=REG_SZ setoutputs" "DisplayVersion=REG_SZ [0-9]+\.[0-9]+\.[0-9]+" \
    "Publisher=REG_SZ .+" "DisplayIcon=REG_SZ .+\\.exe.*" "InstallLocation=REG_SZ ${install_dir_w//\\/\\\\}" \
    "UninstallString=REG_SZ \"${install_dir_w//\\/\\\\}\\\\uninstall\\.exe\"" \
    "QuietUninstallString=REG_SZ \"${install_dir_w//\\/\\\\}\\\\uninstall\\.exe\" /S" \
    "EstimatedSize=REG_DWORD 0x[0-9a-f]+" "NoModify=REG_DWORD 0x1" "NoRepair=REG_DWORD 0x1"; do
    found=$(reg_value "$uninstall_key" "${value%%=*}")
    [[ "$found" =~ ^${value#*=}$ ]] || problems="$problems uninstall key's ${value%%=*} is '$found';"
done
wine reg query 'HKLM\Software\Microsoft\Windows\CurrentVersion\Uninstall\setoutputs' < /dev/null > /dev/null 2>&1 &&
    problems="$problems an uninstall key for the whole machine;"
run_command=$(reg_value "$run_key" setoutputs-serve)
[ "$run_command" = "REG_SZ \"$install_dir_w\\setoutputs-servew.exe\" $options" ] ||
    problems="$problems the Run value is '$run_command';"
[ "$(reg_value 'HKCU\Environment' Path)" = "REG_SZ $long_path;$install_dir_w" ] ||
    problems="$problems Path is '$(reg_value 'HKCU\Environment' Path)';"
server_answers || problems="$problems the server was not started: $(cat "$work/wine.err");"
report "setup /S /AUTOSTART installs the zip's files, the Start menu, the uninstall entry, the Run value and the Path entry for this user, and starts the server" "$problems"

# --- A new console finds the tools on the Path.
problems=""
win cmd /c setoutputs-check --version
status=$?
[ "$status" -eq 0 ] && grep -q '[0-9]\.[0-9]' "$work/wine.out" ||
    problems="setoutputs-check --version in a new console: exit status $status, '$(cat "$work/wine.out" "$work/wine.err")';"
report "a new console runs setoutputs-check by its name alone" "$problems"

# --- A logon as Windows makes one (Wine's wineboot runs the Run values):
# the server with no console, its log in its file; --stop ends it.
problems=""
win "$files/setoutputs-send.exe" --stop --timeout 15
wineserver -k 2> /dev/null
wineserver -w 2> /dev/null
rm -f "$log_folder/serve.log"
win wineboot
server_answers 30 || problems="the Run value's command started no server;"
grep -q '^setoutputs-serve: ' "$log_folder/serve.log" 2> /dev/null ||
    problems="$problems no log in serve.log: '$(cat "$log_folder/serve.log" 2> /dev/null)';"
started=$(date +%s%N)
win "$install_dir/setoutputs-send.exe" --stop
status=$?
took=$((($(date +%s%N) - started) / 1000000))
[ "$status" -eq 0 ] || problems="$problems --stop: exit status $status: $(cat "$work/wine.err");"
[ "$took" -le 3000 ] || problems="$problems --stop took $took ms;"
no_server || problems="$problems a server still answers after --stop;"
grep -q 'a client asked to stop' "$log_folder/serve.log" 2> /dev/null ||
    problems="$problems serve.log does not say it was asked to stop;"
report "a logon starts setoutputs-serve from the Run value with its log in serve.log, and --stop ends it (took $took ms)" "$problems"

# --- An upgrade over a running server: stopped, replaced, started again;
# the map and the options kept. The running server's executable is made to
# differ first, so that a copy left in place shows.
problems=""
printf 'marker' >> "$install_dir/setoutputs-servew.exe"
printf '3 17\r\n' > "$install_dir/OutputsMapping.txt"
# A new logon, as above: the server that --stop ended is gone with its
# session, pipe and all, before the Run value starts the changed one.
wineserver -k 2> /dev/null
wineserver -w 2> /dev/null
rm -f "$log_folder/serve.log"
win wineboot
server_answers 30 ||
    problems="the changed server did not start: '$(tail -3 "$log_folder/serve.log" 2> /dev/null | tr '\n' '|')';"
win "$setup" /S
status=$?
[ "$status" -eq 0 ] || problems="$problems setup /S over a running server: exit status $status;"
cmp -s "$files/setoutputs-servew.exe" "$install_dir/setoutputs-servew.exe" ||
    problems="$problems the running server's executable was not replaced;"
[ "$(cat "$install_dir/OutputsMapping.txt" 2> /dev/null)" = $'3 17\r' ] || problems="$problems the map changed;"
[ "$(reg_value "$run_key" setoutputs-serve)" = "$run_command" ] ||
    problems="$problems the Run value became '$(reg_value "$run_key" setoutputs-serve)';"
[ "$(reg_value 'HKCU\Environment' Path)" = "REG_SZ $long_path;$install_dir_w" ] ||
    problems="$problems Path became '$(reg_value 'HKCU\Environment' Path)';"
server_answers || problems="$problems the server was not started again;"
report "an upgrade stops the running server, replaces it, keeps the map, the logon start and its options, and starts it again" "$problems"

# --- A second install into another folder, the server running: the first
# moved there, its programs and its Path entry gone, its map brought along
# and one that the new folder has already kept in each, the logon start and
# its options kept.
problems=""
moved_dir=$WINEPREFIX/drive_c/tools/setoutputs
moved_dir_w='C:\tools\setoutputs'
mkdir -p "$moved_dir"
printf 'earlier\r\n' > "$install_dir/DmxOutputs.txt"
printf 'already here\r\n' > "$moved_dir/DmxOutputs.txt"
printf 'max-on 7.1 2s\r\n' > "$install_dir/OutputRules.txt"
run_setup "/S /D=$moved_dir_w"
status=$?
[ "$status" -eq 0 ] || problems="setup /S /D= over an install elsewhere: exit status $status;"
[ "$(listing "$install_dir" 2> /dev/null)" = "DmxOutputs.txt" ] ||
    problems="$problems the earlier folder holds '$(listing "$install_dir" 2> /dev/null | tr '\n' ' ')';"
[ "$(listing "$moved_dir")" = "$( (echo "$expected"; echo DmxOutputs.txt; echo OutputRules.txt; echo OutputsMapping.txt) | LC_ALL=C sort)" ] ||
    problems="$problems the new folder holds '$(listing "$moved_dir" | tr '\n' ' ')';"
[ "$(cat "$moved_dir/OutputsMapping.txt" 2> /dev/null)" = $'3 17\r' ] || problems="$problems the map was not moved;"
[ "$(cat "$moved_dir/DmxOutputs.txt")$(cat "$install_dir/DmxOutputs.txt" 2> /dev/null)" = $'already here\rearlier\r' ] ||
    problems="$problems a map of the same name in both folders was not kept in each;"
[ "$(reg_value 'HKCU\Environment' Path)" = "REG_SZ $long_path;$moved_dir_w" ] ||
    problems="$problems Path is '$(reg_value 'HKCU\Environment' Path)';"
[ "$(reg_value "$run_key" setoutputs-serve)" = "REG_SZ \"$moved_dir_w\\setoutputs-servew.exe\" $options" ] ||
    problems="$problems the Run value is '$(reg_value "$run_key" setoutputs-serve)';"
[ "$(reg_value "$uninstall_key" InstallLocation)" = "REG_SZ $moved_dir_w" ] ||
    problems="$problems the uninstall key's InstallLocation is '$(reg_value "$uninstall_key" InstallLocation)';"
server_answers || problems="$problems the server was not started again;"
report "an install into another folder moves the earlier one: its programs and Path entry gone, its map brought along" "$problems"

# --- The silent uninstall, the server running: nothing of ours left but the
# maps in either folder (the server's files beside its log too), the
# environment as before the first install.
problems=""
server_files $'state\nstate.new\nstate.bad\nstate.lock\nserve.old.log\nsetoutputs.panel\nother pipe.panel.new'
[ -f "$log_folder/serve.log" ] || problems="the server has no serve.log to remove;"
install_dir=$moved_dir uninstall || problems="$problems uninstall /S did not finish in 60 s: $(cat "$work/wine.err");"
problems="$problems$(install_dir=$moved_dir nothing_of_ours_left DmxOutputs.txt OutputRules.txt OutputsMapping.txt)"
[ "$(listing "$install_dir" 2> /dev/null)" = "DmxOutputs.txt" ] ||
    problems="$problems the earlier folder holds '$(listing "$install_dir" 2> /dev/null | tr '\n' ' ')';"
[ "$(environment)" = "$before_first" ] ||
    problems="$problems the environment is not as it was: $(diff <(echo "$before_first") <(environment) | tr '\n' '|');"
report "the uninstaller stops the server and leaves the maps and the environment as they were, and nothing else of ours: no state, log or panel file" "$problems"

# --- A Path that is REG_EXPAND_SZ, ending with ";", into another folder
# (/D=) that holds a licenses folder of the user's, without the logon start;
# uninstalled with the maps, the user's file kept.
problems=""
rm -rf "$install_dir"
other_dir="$profile/setoutputs here"
expand_path='%USERPROFILE%\bin;%SystemRoot%\system32;C:\windows;'
set_path REG_EXPAND_SZ "$expand_path"
before=$(environment)
mkdir -p "$other_dir/licenses"
printf 'mine' > "$other_dir/licenses/my notes.txt"
run_setup "/S /D=$(windows_path "$other_dir")"
status=$?
[ "$status" -eq 0 ] || problems="setup /S /D=: exit status $status;"
[ -f "$other_dir/setoutputs.exe" ] || problems="$problems nothing in the /D= folder;"
[ "$(reg_value 'HKCU\Environment' Path)" = "REG_EXPAND_SZ $expand_path$(windows_path "$other_dir")" ] ||
    problems="$problems Path is '$(reg_value 'HKCU\Environment' Path)';"
[ -z "$(reg_value "$run_key" setoutputs-serve)" ] || problems="$problems a Run value without /AUTOSTART;"
no_server || problems="$problems a server runs without /AUTOSTART;"
win cmd /c setoutputs-check --version
grep -q '[0-9]\.[0-9]' "$work/wine.out" || problems="$problems a new console does not find setoutputs-check;"
printf '3 17\r\n' > "$other_dir/OutputsMapping.txt"
printf '[*]\r\n' > "$other_dir/MameOutputs.txt"
printf '# none\r\n' > "$other_dir/OutputRules.txt"
server_files $'state\nstate.bad\nsetoutputs.panel'
install_dir=$other_dir uninstall /REMOVEMAPS || problems="$problems uninstall /S /REMOVEMAPS did not finish;"
problems="$problems$(install_dir=$other_dir nothing_of_ours_left "licenses/my notes.txt")"
[ "$(environment)" = "$before" ] ||
    problems="$problems the environment is not as it was: $(diff <(echo "$before") <(environment) | tr '\n' '|');"
report "a REG_EXPAND_SZ Path ending with ';' gets the /D= folder without an empty entry, and is as it was after an uninstall that removes the maps and the server's files and keeps the user's own file" "$problems"

# --- A Path longer than the installer's strings: left alone.
problems=""
too_long="C:\\windows"
for i in $(seq 1 40); do too_long="$too_long;C:\\Program Files\\an other program $i\\bin"; done
set_path REG_SZ "$too_long"
before=$(environment)
win "$setup" /S
status=$?
[ "$status" -eq 0 ] || problems="setup /S: exit status $status;"
[ "$(reg_value 'HKCU\Environment' Path)" = "REG_SZ $too_long" ] ||
    problems="$problems the long Path was changed: '$(reg_value 'HKCU\Environment' Path | tail -c 200)';"
[ -f "$install_dir/setoutputs.exe" ] || problems="$problems not installed;"
uninstall || problems="$problems uninstall /S did not finish;"
problems="$problems$(nothing_of_ours_left)"
[ "$(environment)" = "$before" ] || problems="$problems the environment is not as it was;"
report "a Path of ${#too_long} characters, longer than the installer's strings, is never cut short" "$problems"

# --- A Path grown past the uninstaller's strings since the install, the
# folder's entry within it: left as it is, never cut short.
problems=""
set_path REG_SZ "C:\\windows"
win "$setup" /S
status=$?
[ "$status" -eq 0 ] || problems="setup /S: exit status $status;"
grown="$too_long;$install_dir_w;C:\\the last entry"
set_path REG_SZ "$grown"
uninstall || problems="$problems uninstall /S did not finish;"
[ "$(reg_value 'HKCU\Environment' Path)" = "REG_SZ $grown" ] ||
    problems="$problems the grown Path was changed: '$(reg_value 'HKCU\Environment' Path | tail -c 200)';"
report "a Path grown to ${#grown} characters since the install is left as it is by the uninstaller" "$problems"

report_summary "the Windows setup program under Wine"
