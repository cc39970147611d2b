#!/usr/bin/env bash
# Runs a Windows program under Wine: wine-run.sh [--prefix=DIR] [--crash-fails] program.exe [args...]
# One Wine prefix is created on first use (default: $KORVELIN_WINEPREFIX, else ~/.cache/korvelin/wine) and
# reused by every later run, so a test costs a process start, not a Wine set-up. Wine's own diagnostics are
# off; the program's exit status is passed through.
# --crash-fails: a program that died of an unhandled exception fails the run. Wine's debugger prints the
# backtrace and then ends the program, most often with status 0, so without this a crashed test passes.
# The script then stays the program's parent (to read Wine's report on standard error) instead of becoming
# it: meant for runs that end by themselves (tests), not for a program a caller stops by its process id.
set -euo pipefail

prefix="${KORVELIN_WINEPREFIX:-$HOME/.cache/korvelin/wine}"
crash_fails=0
while [[ "${1:-}" == --* ]]; do
  case "$1" in
    --prefix=*) prefix="${1#--prefix=}" ;;
    --crash-fails) crash_fails=1 ;;
    *) break ;;
  esac
  shift
done
[ $# -ge 1 ] || { echo "usage: $0 [--prefix=DIR] [--crash-fails] program.exe [args...]" >&2; exit 2; }

export WINEPREFIX="$prefix" WINEARCH=win64 WINEDEBUG=-all
# Nothing here needs .NET or the HTML engine; without the overrides Wine offers to download them.
export WINEDLLOVERRIDES="mscoree,mshtml=${WINEDLLOVERRIDES:+;$WINEDLLOVERRIDES}"
wine=$(command -v wine64 || echo /usr/lib/wine/wine64)
quiet() { "$@" </dev/null >/dev/null 2>&1 9>&-; }

mkdir -p "$(dirname "$prefix")"
exec 9>"$prefix.lock"
flock 9

# First use: build the prefix once (under the lock, so parallel runs wait for it instead of racing).
if [ ! -f "$prefix/.korvelin-ready" ]; then
  quiet "$wine" wineboot --init
  quiet wineserver -w
  touch "$prefix/.korvelin-ready"
fi
# A program that crashes ends at once with the debugger's backtrace on standard error, instead of waiting
# behind Wine's crash dialog for a person to close it (CTest would wait out its time-out). Set once per
# prefix, before any program of a run starts (its server goes again first, so no desktop process started
# here without the display below stays behind).
if [ ! -f "$prefix/.korvelin-no-crash-dialog" ]; then
  quiet "$wine" reg add 'HKCU\Software\Wine\WineDbg' /v ShowCrashDialog /t REG_DWORD /d 0 /f
  quiet wineserver -w
  touch "$prefix/.korvelin-no-crash-dialog"
fi

# Wine's server and system processes outlive the program. Started here, they do not hold its output open
# (CTest would wait for them); once running they are reused, and leave $KORVELIN_WINE_LINGER seconds (3 by
# default) after the last program. "wineserver -p" fails when a server already runs.
fresh=0
quiet wineserver -p"${KORVELIN_WINE_LINGER:-3}" && fresh=1

# Without an X display, the prefix gets one private Xvfb display shared by every program running in it (Wine's
# desktop process binds to the display it first sees). A watcher stops that Xvfb when the prefix's wineserver
# exits, a few seconds after the last program, unless a newer server has taken the display over meanwhile.
if [ -z "${DISPLAY:-}" ] && [ "${KORVELIN_WINE_XVFB:-1}" = 1 ] && command -v Xvfb >/dev/null; then
  display="" xvfb="" owner=""
  if [ -f "$prefix/.xvfb" ]; then
    read -r display xvfb owner <"$prefix/.xvfb" || true
    kill -0 "$xvfb" 2>/dev/null || display=""
  fi
  if [ -z "$display" ]; then
    # -noreset: without it the server resets whenever its last client leaves, which happens between every two
    # short programs (probes, a case's start); a program connecting during that reset is refused, and if it
    # is the one starting Wine's desktop process, every later window and message box of the session fails.
    fifo=$(mktemp -u); mkfifo "$fifo"
    setsid Xvfb -displayfd 3 -noreset -nolisten tcp -screen 0 1280x800x24 3>"$fifo" </dev/null >/dev/null 2>&1 9>&- &
    xvfb=$!
    read -r display <"$fifo"; rm -f "$fifo"
    fresh=1
  fi
  if [ "$fresh" = 1 ]; then
    echo "$display $xvfb $$" >"$prefix/.xvfb"
    (
      wineserver -w
      exec 9>"$prefix.lock"; flock 9
      read -r _ _ owner <"$prefix/.xvfb" || true
      if [ "$owner" = "$$" ]; then
        rm -f "$prefix/.xvfb"
        kill "$xvfb" 2>/dev/null
      fi
    ) </dev/null >/dev/null 2>&1 9>&- &
    disown
  fi
  export DISPLAY=":$display"
fi

if [ "$fresh" = 1 ]; then
  quiet "$wine" cmd.exe /c exit || true
fi
exec 9>&-

if [ "$crash_fails" = 0 ]; then
  exec "$wine" "$@"
fi
# Standard error goes on to ours through tee, which keeps a copy; standard output is left alone (fd 3).
report=$(mktemp)
trap 'rm -f "$report"' EXIT
set +e
{ "$wine" "$@" 2>&1 1>&3 3>&- | tee "$report" >&2 3>&-; } 3>&1
status=${PIPESTATUS[0]}
set -e
# Wine's own line, printed whatever WINEDEBUG says, before it starts the debugger:
# "wine: Unhandled page fault on write access to ... (thread 0140), starting debugger..."
if grep -q 'wine: Unhandled ' "$report"; then
  echo "wine-run.sh: $1 died of an unhandled exception (Wine's report above); its exit status was $status" >&2
  [ "$status" -ne 0 ] || status=1
fi
exit "$status"
