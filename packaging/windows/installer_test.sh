#!/usr/bin/env bash
# The installer end to end in a Wine prefix of its own.
#   installer_test.sh SSDUpdate-setup.exe wine-run.sh
# A silent install with the update settings given on its command line, the
# values in the registry, a run of the installed program, then a silent
# uninstall that leaves nothing of its own behind and everything else in
# place.
#   installer_test.sh SSDUpdate-setup.exe wine-run.sh LATER-SSDUpdate-setup.exe
# An installation into a directory every user could write, which only
# administrators may change afterwards; the later version's installer
# refusing while a copy runs there, changing nothing; then its upgrade, which
# goes where the earlier installation is.
set -euo pipefail
setup=$1
run=$2
later=${3:-}
work=$(mktemp -d)
prefix=$work/prefix
cleanup() {
  WINEPREFIX=$prefix /usr/lib/wine/wineserver64 -k 2>/dev/null || true
  rm -rf "$work"
}
trap cleanup EXIT

fail() { echo "FAILED: $*" >&2; exit 1; }
wine() { "$run" "$prefix" "$@" </dev/null; }
query() { wine reg query "$@" 2>/dev/null | tr -d '\r'; }
# Waits up to a minute for a condition (a command) to hold.
eventually() {
  for _ in $(seq 600); do "$@" && return 0; sleep 0.1; done
  return 1
}
# A Linux path as Windows programs under Wine name it.
windows_path() { echo "Z:${1//\//\\}"; }

settings='HKLM\SOFTWARE\corvid\SSDUpdate'
uninstall='HKLM\SOFTWARE\Microsoft\Windows\CurrentVersion\Uninstall\SSDUpdate'
localdumps='HKLM\SOFTWARE\Microsoft\Windows\Windows Error Reporting\LocalDumps\SSDUpdate.exe'
eventlog='HKLM\SYSTEM\CurrentControlSet\Services\EventLog\Application\SSDUpdate'
dir=$prefix/drive_c/Program\ Files/corvid
key=3yA1b2C3d4E5f6G7h8I9j0KaLbMcNdOePfQgRhSiTjU=
feed='https://updates.example/feed'

if [[ -n $later ]]; then
  target=$prefix/drive_c/Tools/SSDUpdate
  wine cmd /c exit
  roaming=("$prefix"/drive_c/users/*/AppData/Roaming)
  data=${roaming[0]}/corvid/SSDUpdate
  mkdir -p "$data"
  printf '[marlin.f1]\nendpoint=http://127.0.0.1:9\n' >"$data/SSDUpdate.ini"

  echo "== install into a directory every user could write"
  # As a folder at a drive's root lets every user change what is made in
  # it. Wine keeps no access lists on files: it maps the one the installer
  # sets onto the Unix mode, which is all it can show.
  mkdir -p "$target"
  chmod 0777 "$target"
  wine "$setup" /S '/D=C:\Tools\SSDUpdate'
  [[ -f $target/SSDUpdate.exe && -f $target/UpgradeFW_SBFK6R9T.exe ]] ||
    fail "the programs are not installed: $(ls -R "$target" 2>&1)"
  mode=$(stat -c %a "$target")
  ((!(8#$mode & 8#002))) || fail "every user may still write the installation directory ($mode)"
  values=$(query "$settings")
  for expected in 'Version    REG_SZ    1.0.0.0' 'InstallPath    REG_SZ    C:\Tools\SSDUpdate'; do
    grep -qF "$expected" <<<"$values" || fail "no \"$expected\" in the registry"
  done

  echo "== the later version's installer while a copy runs there"
  release=$work/release
  record=$work/record
  FLASHER_UNTIL_FILE=$(windows_path "$release") FLASHER_DURATION_MS=60000 \
    FLASHER_RECORD=$(windows_path "$record") wine 'C:\Tools\SSDUpdate\SSDUpdate.exe' &
  copy=$!
  flashing() { [[ -s $record ]]; }
  eventually flashing || fail "the installed copy's flasher did not start"
  before=$(cd "$target" && sha256sum SSDUpdate.exe UpgradeFW_SBFK6R9T.exe uninstall.exe)
  status=0
  refusal=$(wine "$later" /S 2>&1 >/dev/null) || status=$?
  echo "$refusal"
  [[ $status == 2 ]] || fail "the installer ended with $status while a copy ran"
  grep -qF 'SSDUpdate.exe is running from C:\Tools\SSDUpdate' <<<"$refusal" ||
    fail "the installer did not say why it refused"
  [[ $(cd "$target" && sha256sum SSDUpdate.exe UpgradeFW_SBFK6R9T.exe uninstall.exe) == "$before" ]] ||
    fail "files were replaced while a copy ran"
  query "$settings" | grep -qF 'Version    REG_SZ    1.0.0.0' || fail "the version was changed"
  touch "$release"
  wait "$copy"

  echo "== the later version's upgrade"
  # No /D: it finds the earlier installation.
  wine "$later" /S
  [[ ! -e $dir/SSDUpdate ]] || fail "the upgrade went to the default directory"
  [[ $(cd "$target" && sha256sum SSDUpdate.exe) != "$(head -n 1 <<<"$before")" ]] ||
    fail "the program was not replaced"
  values=$(query "$settings")
  echo "$values"
  for expected in 'Version    REG_SZ    1.0.1.0' 'InstallPath    REG_SZ    C:\Tools\SSDUpdate'; do
    grep -qF "$expected" <<<"$values" || fail "no \"$expected\" in the registry"
  done

  echo "== silent uninstall"
  wine 'C:\Tools\SSDUpdate\uninstall.exe' /S
  gone() { [[ ! -e $target ]]; }
  eventually gone || fail "left behind: $(ls -R "$target")"
  echo "PASSED"
  exit 0
fi

# Someone else's key beside ours, which the uninstaller must leave alone.
wine reg add 'HKLM\SOFTWARE\corvid\Other' /v Keep /d 1 /f >/dev/null

echo "== silent install"
wine "$setup" /S "/APPKEY=fleet-ssd" "/UPDATEFEED=$feed" "/UPDATEKEY=$key"
[[ -f $dir/SSDUpdate/SSDUpdate.exe && -f $dir/SSDUpdate/UpgradeFW_SBFK6R9T.exe ]] ||
  fail "the programs are not installed: $(ls -R "$dir" 2>&1)"
values=$(query "$settings")
echo "$values"
for expected in 'AppKey    REG_SZ    fleet-ssd' 'Version    REG_SZ    1.0.0.0' \
  'InstallPath    REG_SZ    C:\Program Files\corvid\SSDUpdate' \
  "UpdateFeed    REG_SZ    $feed" "UpdateKey    REG_SZ    $key"; do
  grep -qF "$expected" <<<"$values" || fail "no \"$expected\" in the registry"
done
query "$uninstall" | grep -qF 'QuietUninstallString    REG_SZ    "C:\Program Files\corvid\SSDUpdate\uninstall.exe" /S' ||
  fail "no uninstall entry"
dumps=$(query "$localdumps")
for expected in 'DumpFolder    REG_EXPAND_SZ    %LOCALAPPDATA%\CrashDumps' 'DumpType    REG_DWORD    0x1' \
  'DumpCount    REG_DWORD    0xa'; do
  grep -qF "$expected" <<<"$dumps" || fail "no \"$expected\" among the local dump settings: $dumps"
done
eventsource=$(query "$eventlog")
for expected in 'EventMessageFile    REG_EXPAND_SZ    C:\Program Files\corvid\SSDUpdate\SSDUpdate.exe' \
  'TypesSupported    REG_DWORD    0x7'; do
  grep -qF "$expected" <<<"$eventsource" || fail "no \"$expected\" in the Event Log source: $eventsource"
done

echo "== the installed program"
roaming=("$prefix"/drive_c/users/*/AppData/Roaming)
[[ ${#roaming[@]} == 1 && -d ${roaming[0]} ]] || fail "no single user profile: ${roaming[*]}"
data=${roaming[0]}/corvid/SSDUpdate
mkdir -p "$data"
# Telemetry to a closed port: the report is kept for a later run.
# An update check an hour away: the update subsystem reads the installer's
# values at start and logs them.
printf '[marlin.f1]\nendpoint=http://127.0.0.1:9\n[update]\ncheck_interval=60\n' >"$data/SSDUpdate.ini"
FLASHER_EXIT_CODE=0 wine 'C:\Program Files\corvid\SSDUpdate\SSDUpdate.exe'
log=$(tr -d '\r' <"$data/log/SSDUpdate.log")
for expected in 'return code : 0 mean : 固件刷新成功' 'commentResult : true' \
  'orrakey: fleet-ssd name: SSDUpdate currentVersion: 1.0.0.0'; do
  grep -qF "$expected" <<<"$log" || fail "no \"$expected\" in the log:"$'\n'"$log"
done

echo "== silent uninstall"
wine 'C:\Program Files\corvid\SSDUpdate\uninstall.exe' /S
# It runs on from a copy of itself.
gone() { [[ ! -e $dir ]]; }
eventually gone || fail "left behind: $(ls -R "$dir")"
eventually eval '! query "$uninstall" >/dev/null' || fail "the uninstall entry is left"
query "$settings" >/dev/null && fail "the settings key is left: $(query "$settings")"
query "$localdumps" >/dev/null && fail "the local dump settings are left: $(query "$localdumps")"
query "$eventlog" >/dev/null && fail "the Event Log source is left: $(query "$eventlog")"
query 'HKLM\SOFTWARE\corvid\Other' | grep -qF 'Keep    REG_SZ    1' || fail "another key was removed"
[[ -f $data/log/SSDUpdate.log ]] || fail "the program's own data was removed"
echo "PASSED"
