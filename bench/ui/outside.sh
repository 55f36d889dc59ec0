#!/usr/bin/env bash
# Key → the window's pixels showing its result, measured from outside the
# application on a real X server (Xvfb), beside the tools a user would reach
# for, in one run:
#
#   bench/ui/outside.sh [--build DIR] [--corpus DIR] [--count N] [--size WxH] [--display :N]
#
# Starts its own Xvfb display (the first free one of :90-:99, or --display)
# and, with a throwaway home folder, the editor on log-4g.log (its large-file
# panel answered "Whole-File"), an xterm with less on the same file and an
# xterm with cat. Each key is sent through the X server (XTest) and timed by
# x-key-to-pixels from the server's damage reports (XDamage), so the figure
# holds the event's delivery, the application's work, its flush and the
# server's drawing. Both are timed to the full page: until 90 % of the
# pixels the key changed for good (the window before the key against the
# window once its drawing settled) were drawn for the last time. xterm draws
# a page of less line by line, so its first damaged rectangle (the "first
# change" figure beside it) is only the first line; the editor's first
# rectangle is its whole page. The xterm with cat echoing a key is the floor
# of the measurement on this machine. Rows: the launch on the 256 MiB log,
# from the spawn to its text on the screen (x-key-to-pixels --launch: the
# window's own background does not count), of the editor (a fresh home
# each time) and of less in an xterm; then Page Down in the editor and in
# less, a typed key in the editor and the floor. The editor is killed at the
# end: the typed keys are never saved.
# Needs Xvfb, xterm and less (scripts/install-deps --bench) and
# x-key-to-pixels (built when the X test and damage libraries are installed).
set -uo pipefail
root="$(cd "$(dirname "${BASH_SOURCE[0]}")/../.." && pwd)"
build="$root/build"
corpus="${TAVRIN_CORPUS_DIR:-/work/corpus}"
count=200
size=1600x1000
display=""
while [[ $# -gt 0 ]]; do
  case "$1" in
    --build) build="$2"; shift 2 ;;
    --corpus) corpus="$2"; shift 2 ;;
    --count) count="$2"; shift 2 ;;
    --size) size="$2"; shift 2 ;;
    --display) display="$2"; shift 2 ;;
    *) echo "usage: $0 [--build DIR] [--corpus DIR] [--count N] [--size WxH] [--display :N]" >&2; exit 2 ;;
  esac
done
timer="$build/bench/ui/x-key-to-pixels"
log="$corpus/log-4g.log"
small="$corpus/h65-log-256m.log"
[[ -f "$small" ]] || small="$corpus/log-256m.log"
launches=10
for need in Xvfb xterm less; do
  command -v "$need" >/dev/null || { echo "outside.sh: $need is missing" >&2; exit 2; }
done
[[ -x "$timer" ]] || { echo "outside.sh: $timer is not built" >&2; exit 2; }
for need in "$log" "$small"; do
  [[ -f "$need" ]] || { echo "outside.sh: $need is missing (bench/make-corpus)" >&2; exit 2; }
done

# A display is taken while the server named in its lock file runs; the lock
# of a server that is gone is stale, and a new server takes its place.
for n in $( [[ -z "$display" ]] && seq 90 99); do
  lock="/tmp/.X$n-lock"
  if [[ -e "$lock" ]]; then
    owner="$(tr -d ' ' < "$lock" 2>/dev/null)"
    [[ -z "$owner" ]] || kill -0 "$owner" 2>/dev/null && continue
  elif [[ -e "/tmp/.X11-unix/X$n" ]]; then
    continue
  fi
  display=":$n"; break
done
[[ -n "$display" ]] || { echo "outside.sh: no free display :90-:99" >&2; exit 2; }
home="$(mktemp -d -t tavrin-outside-XXXXXX)"
pids=()
stop() { kill -9 "$1" 2>/dev/null; wait "$1" 2>/dev/null; }
cleanup() {
  # The X server last, and asked to end, so that it removes its lock and
  # socket (killed, it leaves them and the display stays taken).
  for pid in "${pids[@]:1}"; do stop "$pid"; done
  kill "${pids[0]}" 2>/dev/null
  wait "${pids[0]}" 2>/dev/null
  rm -rf "$home"
}
trap cleanup EXIT
Xvfb "$display" -screen 0 "${size}x24" -nolisten tcp >/dev/null 2>&1 &
pids+=($!)
export DISPLAY="$display"
sleep 0.5
width="${size%x*}"
height="${size#*x}"

# Waits until a viewable window whose name holds $1 exists.
wait_window() {
  for _ in $(seq 300); do
    "$timer" --name "$1" --key Shift_L --count 1 --warmup 0 --gap-ms 0 --timeout-ms 1 \
      --still-ms 0 >/dev/null 2>&1 && return 0
    sleep 0.1
  done
  echo "outside.sh: no window \"$1\"" >&2
  return 1
}
row() { "$timer" "$@"; }

echo "load at start: $(cut -d' ' -f1-3 /proc/loadavg)"
cols=$((width / 7)); lines=$((height / 15))
# Launches, each on an empty screen. Both commands make a fresh folder first
# (the editor's home; the same cost for less), then exec the viewer.
mkdir -p "$home/launch"
cat "$small" >/dev/null
fresh='d=$(mktemp -d -p '"'$home/launch'"') && mkdir -m 700 "$d/run" &&'
launch_row() {  # label, command
  row --launch "$fresh $2 >/dev/null 2>&1" --count "$launches" --warmup 1 --gap-ms 300 --timeout-ms 5000 \
    --settle-ms 300 --label "$1"
}
launch_row "Tavrin: launch to text, 256 MiB" \
  'HOME="$d" XDG_CONFIG_HOME="$d/config" XDG_DATA_HOME="$d/data" XDG_CACHE_HOME="$d/cache" XDG_RUNTIME_DIR="$d/run" exec '"'$build/tavrin' '$small'"
launch_row "less in xterm: launch to text" \
  "exec xterm -geometry ${cols}x${lines}+0+0 -e less '$small'"
# The editor, alone on the screen.
mkdir -p "$home/config" "$home/data" "$home/cache" "$home/run"
chmod 700 "$home/run"
HOME="$home" XDG_CONFIG_HOME="$home/config" XDG_DATA_HOME="$home/data" \
  XDG_CACHE_HOME="$home/cache" XDG_RUNTIME_DIR="$home/run" \
  "$build/tavrin" "$log" >/dev/null 2>&1 &
editor=$!
pids+=($editor)
wait_window "Open Large File" || exit 1
row --name "Open Large File" --key Return --count 1 --warmup 0 --timeout-ms 2000 >/dev/null
wait_window "log-4g.log" || exit 1
sleep 2
row --name "log-4g.log" --key Next --count "$count" --label "Tavrin: Page Down, 4 GiB log"
row --name "log-4g.log" --key x --count "$count" --label "Tavrin: typed key, 4 GiB log"
stop "$editor"

# less and the floor, each in an xterm the size of the screen.
xterm -T outside-less -geometry "${cols}x${lines}+0+0" -e less "$log" >/dev/null 2>&1 &
pids+=($!)
wait_window outside-less || exit 1
sleep 1
row --name outside-less --key Next --count "$count" --label "less in xterm: Page Down"
stop "${pids[-1]}"
xterm -T outside-cat -geometry "${cols}x${lines}+0+0" -e cat >/dev/null 2>&1 &
pids+=($!)
wait_window outside-cat || exit 1
sleep 1
row --name outside-cat --key a --count "$count" --min-width 1 --label "floor: cat in xterm, a key"
echo "load at end: $(cut -d' ' -f1-3 /proc/loadavg)"
