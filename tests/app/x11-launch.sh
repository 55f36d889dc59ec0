#!/usr/bin/env bash
# The application on a real X server (Xvfb): a file over the fast-open
# threshold opened from the command line, its "Open Large File" panel
# answered with Return, the window shown, and a clean timed quit (exit
# status 0). Several launches, since what differs from the offscreen
# platform of the other tests is the order in which the server shows and
# exposes windows (a window's update before its exposure crashed the
# application on a busy machine). Only the exit status decides: a panel or
# window slow to show on a busy machine is reported, not failed, unless no
# launch showed its panel at all.
#   x11-launch.sh TAVRIN_EXECUTABLE [LAUNCHES]
set -uo pipefail
tavrin="$1"
launches="${2:-4}"
for need in Xvfb xdotool; do
  command -v "$need" >/dev/null || { echo "x11-launch: $need is missing (scripts/install-deps)"; exit 1; }
done

scratch="$(mktemp -d -t tavrin-x11-launch-XXXXXX)"
server=""
cleanup() {
  [[ -n "$server" ]] && kill "$server" 2>/dev/null && wait "$server" 2>/dev/null
  rm -rf "$scratch"
}
trap cleanup EXIT

# The server picks a free display and writes its number to fd 3.
Xvfb -displayfd 3 -screen 0 1280x800x24 -nolisten tcp 3>"$scratch/display" 2>"$scratch/xvfb.log" &
server=$!
for _ in $(seq 100); do
  [[ -s "$scratch/display" ]] && break
  sleep 0.1
done
[[ -s "$scratch/display" ]] || { echo "x11-launch: Xvfb did not start"; cat "$scratch/xvfb.log"; exit 1; }
export DISPLAY=":$(tr -d '[:space:]' < "$scratch/display")"
# The X platform, whatever the other tests run on.
export QT_QPA_PLATFORM=xcb

# 330 MB of log lines: over the 300 MiB threshold, so the panel asks first.
log="$scratch/large.log"
yes "2026-01-01T00:00:00.000Z INFO  [worker-1] /srv/app/handlers/items.go:203 request done" |
  head -c 330000000 > "$log"

failed=0
shown=0
for i in $(seq "$launches"); do
  home="$scratch/home-$i"
  mkdir -p "$home/config" "$home/data" "$home/cache" "$home/run"
  chmod 700 "$home/run"
  HOME="$home" XDG_CONFIG_HOME="$home/config" XDG_DATA_HOME="$home/data" \
    XDG_CACHE_HOME="$home/cache" XDG_RUNTIME_DIR="$home/run" TAVRIN_QUIT_AFTER_MS=4000 \
    timeout -s KILL 120 "$tavrin" "$log" >"$scratch/tavrin-$i.log" 2>&1 &
  app=$!
  panel="$(timeout 4 xdotool search --sync --onlyvisible --name "Open Large File" 2>/dev/null | head -1)"
  if [[ -n "$panel" ]]; then
    shown=$((shown + 1))
    timeout 4 xdotool windowfocus --sync "$panel" key Return 2>/dev/null
    timeout 4 xdotool search --sync --onlyvisible --name "large.log" >/dev/null 2>&1 ||
      echo "x11-launch: launch $i: no window for large.log after the panel"
  else
    echo "x11-launch: launch $i: the panel did not show"
  fi
  wait "$app"
  status=$?
  if [[ $status -ne 0 ]]; then
    echo "x11-launch: launch $i ended with status $status"
    tail -20 "$scratch/tavrin-$i.log"
    failed=1
  fi
done
if ((shown == 0)); then
  echo "x11-launch: no launch showed the panel"
  failed=1
fi
exit "$failed"
