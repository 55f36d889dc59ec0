#!/usr/bin/env bash
# Key → the window's pixels showing its result, measured from outside the
# application on a real X server (Xvfb), beside the tools a user would reach
# for, in one run:
#
#   bench/ui/outside.sh [--build DIR] [--corpus DIR] [--count N] [--rounds N] [--size WxH]
#                       [--display :N|:N-M] [--only PATTERN]
#
# Starts its own Xvfb on a free display of :90-:99 (or of --display, one
# display or a range) and refuses to run unless the server answering on
# that display is the one it started (its lock file names our Xvfb):
# otherwise its keys would go to another session's windows. With a
# throwaway home folder it runs the editor on log-4g.log (its large-file
# panel answered "Whole-File"), an xterm with less on the same file and an
# xterm with cat. Each key is sent through the X server (XTest) and timed by
# x-key-to-pixels from the server's damage reports (XDamage), so the figure
# holds the event's delivery, the application's work, its flush and the
# server's drawing: until 90 % of the pixels the key changed for good (the
# window before the key against the window once its drawing settled) were
# drawn for the last time. xterm draws a page of less line by line, so its
# first damaged rectangle (the "first change" figure beside it) is only the
# first line; the editor's first rectangle is its whole page. The xterm
# with cat echoing a key is the floor of the measurement on this machine.
#
# Launches (x-key-to-pixels --launch), each on an empty screen, of the
# editor on the 256 MiB log (a fresh home each time) and of less in an
# xterm: from the spawn to the first frame whose text area (the editor
# pane's page: the part of the settled window with paper in it, cut at the
# scroll bar, so without the minimap's strip, and without the menus, tab
# strip and status bar; a terminal's whole window) shows the text the
# window settled with, from which on every frame does. The screen is read
# as the X server reports drawing, so a later repaint of the same text,
# the minimap filling in or the status bar counting lines do not move the
# clock; the last repaint (90 % of the pixels the launch drew, drawn for
# the last time) is printed beside it.
#
# The editor's rows, each keyed (OUTROW lines) to the frame budget of
# bench/ui/frames.sh that it measures from outside (launch-small, the
# launch above, too); --only takes a pattern of these names and of
# launch-less, less and floor:
#   scroll-indexing  Page Down / Ctrl+End / Ctrl+Home / the middle (Go To
#                    50 %) while the index builds: --rounds launches of the
#                    editor on log-4g.log, the keys from the panel's answer
#                    while the window repaints on its own (its status bar
#                    counting lines), none after;
#   scroll           the same keys once the index is complete;
#   typed-key        a typed key;
#   find             Page Down while a find ("status=500") runs, --rounds
#                    finds, only the keys at which the find bar's count
#                    was still being redrawn;
#   filter           Page Down while a filter ("ERROR") runs, --rounds
#                    filters, likewise: each key to its page (90 % of what
#                    it changed for good, the parts the window repaints on
#                    its own left out), not to the filter's end.
# Rows of fewer than 200 keys say so; bench/ui/frames.sh bounds their
# largest value instead of a p99 that would be their largest anyway.
# The editor is killed at the end: the typed keys are never saved.
# Needs Xvfb, xterm and less (scripts/install-deps --bench) and
# x-key-to-pixels (built when the X test, damage and Xext libraries are
# installed).
set -uo pipefail
root="$(cd "$(dirname "${BASH_SOURCE[0]}")/../.." && pwd)"
build="$root/build"
corpus="${TAVRIN_CORPUS_DIR:-/work/corpus}"
count=200
rounds=10
size=1600x1000
displays="90-99"
only=""
while [[ $# -gt 0 ]]; do
  case "$1" in
    --build) build="$2"; shift 2 ;;
    --corpus) corpus="$2"; shift 2 ;;
    --count) count="$2"; shift 2 ;;
    --rounds) rounds="$2"; shift 2 ;;
    --size) size="$2"; shift 2 ;;
    --display) displays="${2#:}"; shift 2 ;;
    --only) only="$2"; shift 2 ;;
    *) echo "usage: $0 [--build DIR] [--corpus DIR] [--count N] [--rounds N] [--size WxH] [--display :N|:N-M] [--only PATTERN]" >&2; exit 2 ;;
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
if [[ ! "$displays" =~ ^([0-9]+)(-([0-9]+))?$ ]]; then
  echo "outside.sh: --display takes :N or :N-M" >&2
  exit 2
fi
first_display=${BASH_REMATCH[1]}
last_display=${BASH_REMATCH[3]:-$first_display}
wants() { [[ -z "$only" || "$1" =~ $only ]]; }

home="$(mktemp -d -t tavrin-outside-XXXXXX)"
pids=()
xvfb=""
stop() { kill -9 "$1" 2>/dev/null; wait "$1" 2>/dev/null; }
cleanup() {
  # The X server last, and asked to end, so that it removes its lock and
  # socket (killed, it leaves them and the display stays taken).
  for pid in "${pids[@]}"; do stop "$pid"; done
  if [[ -n "$xvfb" ]]; then
    kill "$xvfb" 2>/dev/null
    wait "$xvfb" 2>/dev/null
  fi
  rm -rf "$home"
}
trap cleanup EXIT

# The process named in a display's lock file, if any (the X server that
# holds the display).
lock_owner() { tr -d ' \n' 2>/dev/null < "/tmp/.X$1-lock"; }
# Starts Xvfb on display $1 and waits until it listens; true when it is
# ours: running, the display's lock file names it, and its socket is
# there (made once the server listens). A display another server holds
# makes this Xvfb exit at once.
start_server() {
  local n=$1
  Xvfb ":$n" -screen 0 "${size}x24" -nolisten tcp >/dev/null 2>&1 &
  xvfb=$!
  for _ in $(seq 100); do
    kill -0 "$xvfb" 2>/dev/null || break
    [[ "$(lock_owner "$n")" == "$xvfb" && -S "/tmp/.X11-unix/X$n" ]] && break
    sleep 0.1
  done
  if kill -0 "$xvfb" 2>/dev/null && [[ "$(lock_owner "$n")" == "$xvfb" && -S "/tmp/.X11-unix/X$n" ]]; then
    return 0
  fi
  kill "$xvfb" 2>/dev/null
  wait "$xvfb" 2>/dev/null
  xvfb=""
  return 1
}
display=""
for ((n = first_display; n <= last_display; ++n)); do
  # A display is taken while the server named in its lock file runs, or
  # while its socket is there without a lock.
  owner="$(lock_owner "$n")"
  if [[ -n "$owner" ]] && kill -0 "$owner" 2>/dev/null; then
    continue
  fi
  [[ -z "$owner" && -e "/tmp/.X11-unix/X$n" ]] && continue
  if start_server "$n"; then
    display=":$n"
    break
  fi
  echo "outside.sh: display :$n is held by another server (lock: $(lock_owner "$n")); not using it" >&2
done
if [[ -z "$display" ]]; then
  echo "outside.sh: no display of :$first_display-:$last_display is free to start Xvfb on; refusing" \
    "to send keys to another session's windows" >&2
  exit 2
fi
export DISPLAY="$display"
width="${size%x*}"
height="${size#*x}"
# Still ours at the end of each row (a server that died would leave keys
# to whatever takes the display next).
ours() {
  kill -0 "$xvfb" 2>/dev/null && [[ "$(lock_owner "${display#:}")" == "$xvfb" ]] && return 0
  echo "outside.sh: the X server on $display is no longer the one this run started; stopping" >&2
  exit 2
}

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
row() { ours; "$timer" "$@"; }

# The editor on log-4g.log with a fresh home of its own; sets $editor.
start_editor() {
  local d
  d="$(mktemp -d -p "$home")" && mkdir -m 700 "$d/run" || exit 1
  HOME="$d" XDG_CONFIG_HOME="$d/config" XDG_DATA_HOME="$d/data" XDG_CACHE_HOME="$d/cache" \
    XDG_RUNTIME_DIR="$d/run" "$build/tavrin" "$log" >/dev/null 2>&1 &
  editor=$!
  pids+=("$editor")
  wait_window "Open Large File" || exit 1
  row --name "Open Large File" --key Return --count 1 --warmup 0 --timeout-ms 2000 --still-ms 0 \
    >/dev/null
}

# One row over several runs: the --each lines of x-key-to-pixels in $1,
# summed up as it sums up one run, with an OUTROW line of key $2.
summarize() {  # file, key, label
  awk -F'\t' -v key="$2" -v label="$3" '
    $1 == "key" { if ($3 >= 0) v[n++] = $3; else missed++ }
    END {
      for (i = 0; i < n; i++) for (j = i + 1; j < n; j++) if (v[j] < v[i]) { t = v[i]; v[i] = v[j]; v[j] = t }
      p50 = n ? v[int(0.5 * (n - 1) + 0.5)] : 0; p99 = n ? v[int(0.99 * (n - 1) + 0.5)] : 0
      mx = n ? v[n - 1] : 0
      printf "%-28s page (90 %% of the changed pixels drawn) n=%d p50=%.1f p99=%.1f max=%.1f ms  no change: %d%s\n",
        label, n, p50, p99, mx, missed, (n < 200 ? "  (fewer than 200 keys: max, not p99)" : "")
      printf "OUTROW\t%s\t%s\t%.2f\t%.2f\t%.2f\tn=%d\tmissed=%d\n", key, label, p50, p99, mx, n, missed + 0
    }' "$1"
}

echo "display: $display (Xvfb $xvfb); load at start: $(cut -d' ' -f1-3 /proc/loadavg)"
cols=$((width / 7)); lines=$((height / 15))
# Launches, each on an empty screen. Both commands make a fresh folder first
# (the editor's home; the same cost for less), then exec the viewer.
mkdir -p "$home/launch"
cat "$small" >/dev/null
fresh='d=$(mktemp -d -p '"'$home/launch'"') && mkdir -m 700 "$d/run" &&'
launch_row() {  # label, command, row key
  row --launch "$fresh $2 >/dev/null 2>&1" --count "$launches" --warmup 1 --gap-ms 300 --timeout-ms 5000 \
    --settle-ms 300 --label "$1" ${3:+--row "$3"}
}
wants launch-small && launch_row "Tavrin: launch to text, 256 MiB" \
  'HOME="$d" XDG_CONFIG_HOME="$d/config" XDG_DATA_HOME="$d/data" XDG_CACHE_HOME="$d/cache" XDG_RUNTIME_DIR="$d/run" exec '"'$build/tavrin' '$small'" \
  launch-small
wants launch-less && launch_row "less in xterm: launch to text" \
  "exec xterm -geometry ${cols}x${lines}+0+0 -e less '$small'"

# Page Down, Ctrl+End, Ctrl+Home and the middle (Go To, "50%", Return).
jumps="Next Next Next Next Next Next Next ctrl+End ctrl+Home ctrl+l/5/0/percent/Return"
# Keys while the window is busy: shorter gaps, so that more keys fall in it.
busy=(--while-busy --gap-ms 60 --settle-ms 50 --still-ms 0 --warmup 0 --count "$count" --each)
# The middle of the pane, where a click gives it the keys back.
pane="click:$((width / 2)),$((height / 2))"
editor=""
if wants scroll-indexing; then
  each="$home/indexing.tsv"
  : > "$each"
  for ((r = 0; r < rounds; ++r)); do
    start_editor
    # A key with no effect first: the window's first key after it gained
    # the focus may be its focus's, not the pane's.
    row --name "log-4g.log" --setup Shift_L --keys "$jumps" "${busy[@]}" \
      --label "while the index builds" >> "$each"
    stop "$editor"
  done
  summarize "$each" scroll-indexing "Tavrin: Page Down / Ctrl+End / middle while the index builds ($rounds launches)"
fi
if wants scroll || wants typed-key || wants find || wants filter; then
  start_editor
  wait_window "log-4g.log" || exit 1
  # The index complete: the window still (but for its caret) for 2 s.
  wants scroll && row --name "log-4g.log" --keys "$jumps" --count "$count" --still-ms 2000 \
    --label "Tavrin: Page Down / Ctrl+End / middle, 4 GiB log" --row scroll
  wants typed-key && row --name "log-4g.log" --key x --count "$count" \
    --label "Tavrin: typed key, 4 GiB log" --row typed-key
  if wants find; then
    each="$home/find.tsv"
    : > "$each"
    for ((r = 0; r < rounds; ++r)); do
      # A new query each time (500, then 503, …), so that each round runs a
      # find; the click gives the pane the keys.
      row --name "log-4g.log" --setup "ctrl+f ctrl+a s t a t u s equal 5 0 $((r % 2 * 3)) $pane" \
        --keys Next "${busy[@]}" --label "while a find runs" >> "$each"
    done
    summarize "$each" find "Tavrin: Page Down while a find runs ($rounds finds)"
  fi
  if wants filter; then
    each="$home/filter.tsv"
    : > "$each"
    for ((r = 0; r < rounds; ++r)); do
      # Filter Lines shows the bar (and its field), or hides it and clears
      # the filter when it is shown: each round shows it afresh.
      toggle="ctrl+shift+L"
      ((r > 0)) && toggle="ctrl+shift+L ctrl+shift+L"
      row --name "log-4g.log" --setup "$pane $toggle ctrl+a E R R O R $pane" \
        --keys Next "${busy[@]}" --label "while a filter runs" >> "$each"
    done
    summarize "$each" filter "Tavrin: Page Down while a filter runs ($rounds filters; each key to its page)"
  fi
  stop "$editor"
fi

# less and the floor, each in an xterm the size of the screen.
if wants less; then
  xterm -T outside-less -geometry "${cols}x${lines}+0+0" -e less "$log" >/dev/null 2>&1 &
  pids+=($!)
  wait_window outside-less || exit 1
  sleep 1
  row --name outside-less --key Next --count "$count" --label "less in xterm: Page Down"
  stop "${pids[-1]}"
fi
if wants floor; then
  xterm -T outside-cat -geometry "${cols}x${lines}+0+0" -e cat >/dev/null 2>&1 &
  pids+=($!)
  wait_window outside-cat || exit 1
  sleep 1
  row --name outside-cat --key a --count "$count" --min-width 1 --label "floor: cat in xterm, a key"
fi
ours
echo "load at end: $(cut -d' ' -f1-3 /proc/loadavg)"
