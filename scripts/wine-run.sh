#!/usr/bin/env bash
# Runs a Windows program under Wine for the Windows build's tests:
#   wine-run.sh PREFIX PROGRAM.exe [ARGS...]
# PREFIX is a Wine prefix of the build's own, made (and set to Windows 10) on
# first use. Wine's first process after its server starts also starts Wine's
# services, which keep that process's stdout and stderr open and so would
# keep a reader of ours (ctest) waiting: the server is started here, kept for
# a while, and its services started with stdio detached, before the program
# runs.
set -euo pipefail
prefix=$1
shift
export WINEPREFIX=$prefix
export WINEDEBUG=-all
export WINEDLLOVERRIDES="mscoree,mshtml="
unset DISPLAY WAYLAND_DISPLAY
wine=/usr/lib/wine/wine64
server=/usr/lib/wine/wineserver64
[[ -x $server ]] || server=/usr/lib/wine/wineserver

mkdir -p "$(dirname "$prefix")"
(
  flock 9
  if [[ ! -f $prefix/.booted ]]; then
    # (Not one of them may keep the lock's descriptor, 9.)
    "$wine" wineboot --init </dev/null >/dev/null 2>&1 9>&- || true
    "$wine" winecfg /v win10 </dev/null >/dev/null 2>&1 9>&- || true
    "$server" -w 9>&-
    touch "$prefix/.booted"
  fi
  pid=$(cat "$prefix.server" 2>/dev/null || true)
  if [[ -z $pid ]] || ! kill -0 "$pid" 2>/dev/null; then
    # In the foreground of its own session, so that its id is known; it ends
    # after five idle minutes.
    setsid "$server" -f -p300 </dev/null >/dev/null 2>&1 9>&- &
    echo $! >"$prefix.server"
    "$wine" cmd /c exit </dev/null >/dev/null 2>&1 9>&- || true
    # The network driver among those services answers a program's first
    # socket calls; have it up before the tests open sockets.
    "$wine" ipconfig </dev/null >/dev/null 2>&1 9>&- || true
  fi
  if [[ ! -f $prefix/.windows ]]; then
    # Without a display Wine loads no graphics driver and creates no
    # top-level window; its null driver creates them unseen, as a program
    # with hidden windows needs. (Told to the running server.)
    "$wine" reg add 'HKCU\Software\Wine\Drivers' /v Graphics /d null /f \
      </dev/null >/dev/null 2>&1 9>&- || true
    touch "$prefix/.windows"
  fi
) 9>"$prefix.lock"
exec "$wine" "$@"
