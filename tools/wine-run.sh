#!/usr/bin/env bash
# Runs a Windows program under Wine: wine-run.sh [--prefix=DIR] program.exe [args...]
# One Wine prefix is created on first use (default: $KORVELIN_WINEPREFIX, else ~/.cache/korvelin/wine) and
# reused by every later run, so a test costs a process start, not a Wine set-up. Wine's own diagnostics are
# off; the program's exit status is passed through. When no X display is set, programs that need one get a
# private Xvfb display that lives as long as the program.
set -euo pipefail

prefix="${KORVELIN_WINEPREFIX:-$HOME/.cache/korvelin/wine}"
if [[ "${1:-}" == --prefix=* ]]; then
  prefix="${1#--prefix=}"
  shift
fi
[ $# -ge 1 ] || { echo "usage: $0 [--prefix=DIR] program.exe [args...]" >&2; exit 2; }

export WINEPREFIX="$prefix" WINEARCH=win64 WINEDEBUG=-all
# Nothing here needs .NET or the HTML engine; without the overrides Wine offers to download them.
export WINEDLLOVERRIDES="mscoree,mshtml=${WINEDLLOVERRIDES:+;$WINEDLLOVERRIDES}"
wine=$(command -v wine64 || echo /usr/lib/wine/wine64)

# First use: build the prefix once, under a lock so parallel tests wait for it instead of racing.
mkdir -p "$(dirname "$prefix")"
if [ ! -f "$prefix/.korvelin-ready" ]; then
  exec 9>"$prefix.lock"
  flock 9
  if [ ! -f "$prefix/.korvelin-ready" ]; then
    "$wine" wineboot --init >/dev/null 2>&1
    wineserver -w
    touch "$prefix/.korvelin-ready"
  fi
  exec 9>&-
fi

# Without an X display, the prefix gets one private Xvfb display shared by every program running in it (Wine's
# desktop process binds to the first display it sees). A watcher stops that Xvfb when the prefix's wineserver
# exits, a few seconds after the last program.
if [ -z "${DISPLAY:-}" ] && [ "${KORVELIN_WINE_XVFB:-1}" = 1 ] && command -v Xvfb >/dev/null; then
  exec 9>"$prefix.lock"
  flock 9
  display=""
  if [ -f "$prefix/.xvfb" ]; then
    read -r display xvfb <"$prefix/.xvfb" || true
    kill -0 "$xvfb" 2>/dev/null || display=""
  fi
  if [ -z "$display" ]; then
    fifo=$(mktemp -u); mkfifo "$fifo"
    setsid Xvfb -displayfd 3 -nolisten tcp -screen 0 1280x800x24 3>"$fifo" </dev/null >/dev/null 2>&1 9>&- &
    xvfb=$!
    read -r display <"$fifo"; rm -f "$fifo"
    echo "$display $xvfb" >"$prefix/.xvfb"
    # The wineserver must exist before the watcher waits on it.
    wineserver -p3 9>&-
    (
      wineserver -w
      exec 9>"$prefix.lock"; flock 9
      rm -f "$prefix/.xvfb"
      kill "$xvfb" 2>/dev/null
    ) </dev/null >/dev/null 2>&1 9>&- &
    disown
  fi
  exec 9>&-
  export DISPLAY=":$display"
fi

set +e
"$wine" "$@"
status=$?
exit $status
