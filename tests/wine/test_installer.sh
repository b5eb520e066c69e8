#!/usr/bin/env bash
# The Windows installer under Wine, with the update words the program's updater starts it with: a
# silent install puts every file in place; an update over it asks a running Lanecaster to quit
# first and keeps the user's rules and usage history; one over a copy that does not stop changes
# nothing; the uninstaller removes the program but not the user's files. An update starts the
# program again with the words of the sign-in task ("app -minimized"): Wine's record of the processes
# the installer creates shows the start. The desktop application itself is tested by test_app.sh on
# a Wine desktop of its own; the copy the installer starts here has none and is not followed.
# Usage: test_installer.sh <path of lanecaster.exe> <path of lc_fake_router.exe>
#        (LC_INSTALLER names the installer; WINEPREFIX and WINEDEBUG come from the caller)
# shellcheck disable=SC2317  # cleanup runs from the trap
set -uo pipefail
# shellcheck source=SCRIPTDIR/lib/common.sh
source "$(dirname "$0")/lib/common.sh"
fake=${2:-}
installer=${LC_INSTALLER:-}
failed=0
scratch=$(mktemp -d)
pids=()
cleanup() {
  for p in "${pids[@]}"; do kill "$p" 2>/dev/null; done
  killMatching "lc_fake_router.exe -state-dir|lanecaster.exe socks -listen 127.0.0.1:0|lanecaster.exe app -minimized"
  wait 2>/dev/null
  rm -rf "$scratch"
}
trap cleanup EXIT

wine_() { env -u DISPLAY -u WAYLAND_DISPLAY LC_ALL=C.UTF-8 wine "$@"; }
unixPath() { env LC_ALL=C.UTF-8 winepath -u "$1" 2>/dev/null; }
winVar() { wine_ cmd /c "echo %$1%" 2>/dev/null | tr -d '\r'; }
# runInstaller <words...>: runs the installer, with Wine's record of every process it starts, into
# $scratch/out; sets status.
runInstaller() {
  WINEDEBUG=-all,+process wine_ "$installer" "$@" >"$scratch/out" 2>&1
  status=$?
}
# started <words>: how many times the installer started the installed program with these words
# (Wine writes the command line with its quotes and backslashes escaped).
started() {
  local exe='cmdline L"\"C:\\Program Files\\Lanecaster\\lanecaster.exe\"'
  grep -F 'CreateProcessInternalW app' "$scratch/out" | grep -cF "$exe $1\""
}

if [[ -z $installer || ! -f $installer ]]; then
  echo "skip: no installer (LC_INSTALLER: ${installer:-unset}; makensis missing?)" >&2
  exit 77
fi

update=(/VERYSILENT /SUPPRESSMSGBOXES /NORESTART /UPDATE=1 /TASKS=)
dir=$(unixPath 'C:\Program Files\Lanecaster')
menu=$(unixPath "$(winVar ProgramData)\\Microsoft\\Windows\\Start Menu\\Programs")/Lanecaster.lnk
config=$(unixPath "$(winVar APPDATA)")/lanecaster
state=$(unixPath "$(winVar LOCALAPPDATA)")/lanecaster
key='HKLM\Software\Microsoft\Windows\CurrentVersion\Uninstall\Lanecaster'

# An installation left by an earlier run of this test goes first.
if [[ -f $dir/Uninstall.exe ]]; then
  wine_ "$dir/Uninstall.exe" /S "_?=C:\\Program Files\\Lanecaster" >/dev/null 2>&1
  rm -rf "$dir"
fi

# A silent install with the updater's words but no update: every file in place.
runInstaller /VERYSILENT /SUPPRESSMSGBOXES /NORESTART /TASKS=
check "install: status" 0 "$status"
check "install: the program is not started (no update)" 0 "$(started "app -minimized")"
for f in lanecaster.exe lanecaster.com wintun.dll Uninstall.exe; do
  check "install: $f" yes "$([[ -f $dir/$f ]] && echo yes)"
done
check "install: the program is the one built" yes "$(cmp -s "$1" "$dir/lanecaster.exe" && echo yes)"
check "install: Start-menu entry" yes "$([[ -f $menu ]] && echo yes)"
check "install: uninstall entry" 1 "$(wine_ reg query "$key" /v InstallLocation 2>/dev/null | grep -c 'C:\\Program Files\\Lanecaster')"
check "install: the installed console program runs" "Lanecaster 1.2.1" "$(wine_ "$dir/lanecaster.com" version | tr -d '\r')"

# The user's own files, which an update and the uninstaller leave as they are (any already there are
# put back at the end).
mkdir -p "$config" "$scratch/saved"
for f in rules.json usage.json; do [[ -f $config/$f ]] && mv "$config/$f" "$scratch/saved/"; done
printf '{"apps":[{"exe":"steam.exe","nic":"Ethernet"}]}\n' >"$config/rules.json"
printf '{"days":{"2024-05-01":{"apps":{"steam.exe":[1,2]}}}}\n' >"$config/usage.json"
cp "$config/rules.json" "$config/usage.json" "$scratch/"

# An update while Lanecaster routes: the running copy is asked to quit (here the tests' stand-in for
# a routing process, on this user's state folder) and the files are replaced.
if [[ -n $fake && -f $fake ]]; then
  mkdir -p "$state"
  rm -f "$state/fake-ready"
  wine_ "$fake" -state-dir "$(env LC_ALL=C.UTF-8 winepath -w "$state")" >"$scratch/fake.log" 2>&1 &
  pids+=($!)
  fakePid=$!
  for ((i = 0; i < 400; i++)); do
    [[ -f $state/fake-ready ]] && break
    sleep 0.05
  done
  check "update: a routing process runs" yes "$([[ -f $state/fake-ready ]] && echo yes)"
fi
runInstaller "${update[@]}"
check "update: status" 0 "$status"
check "update: the program is started again" 1 "$(started "app -minimized")"
if [[ -n ${fakePid:-} ]]; then
  for ((i = 0; i < 100; i++)); do
    kill -0 "$fakePid" 2>/dev/null || break
    sleep 0.1
  done
  check "update: the routing process was asked to quit, and did" gone "$(kill -0 "$fakePid" 2>/dev/null || echo gone)"
fi
for f in lanecaster.exe lanecaster.com wintun.dll Uninstall.exe; do
  check "update: $f" yes "$([[ -f $dir/$f ]] && echo yes)"
done
check "update: rules kept" yes "$(cmp -s "$scratch/rules.json" "$config/rules.json" && echo yes)"
check "update: usage kept" yes "$(cmp -s "$scratch/usage.json" "$config/usage.json" && echo yes)"

# An update over a copy that does not stop (a SOCKS proxy takes no quit) replaces nothing and fails.
wine_ "$dir/lanecaster.exe" socks -listen 127.0.0.1:0 -stats 0 >"$scratch/socks.log" 2>&1 &
pids+=($!)
sleep 2
before=$(stat -c %Y "$dir/lanecaster.exe")
runInstaller "${update[@]}"
check "busy: status" 2 "$status"
check "busy: the program is not started again" 0 "$(started "app -minimized")"
check "busy: the program was not replaced" "$before" "$(stat -c %Y "$dir/lanecaster.exe")"
killMatching "lanecaster.exe socks -listen 127.0.0.1:0"
sleep 1

# The uninstaller (it copies itself away and returns; wait for the program to go).
wine_ "$dir/Uninstall.exe" /S >"$scratch/out" 2>&1
for ((i = 0; i < 300; i++)); do
  [[ -e $dir ]] || break
  sleep 0.1
done
check "uninstall: the program's folder is gone" gone "$([[ -e $dir ]] || echo gone)"
check "uninstall: the Start-menu entry is gone" gone "$([[ -e $menu ]] || echo gone)"
check "uninstall: the uninstall entry is gone" 0 "$(wine_ reg query "$key" 2>/dev/null | grep -c InstallLocation)"
check "uninstall: rules kept" yes "$(cmp -s "$scratch/rules.json" "$config/rules.json" && echo yes)"
check "uninstall: usage kept" yes "$(cmp -s "$scratch/usage.json" "$config/usage.json" && echo yes)"
rm -f "$config/rules.json" "$config/usage.json"
for f in "$scratch"/saved/*; do [[ -f $f ]] && mv "$f" "$config/"; done

[[ $failed -eq 0 ]] && echo PASSED || echo FAILED
exit "$failed"
