#!/usr/bin/env bash
# The application on a real X server (Xvfb) under a stacking window manager
# (openbox), used as a user does.
#
# Launches: a file over the fast-open threshold opened from the command
# line, its "Open Large File" panel answered with Return, the window shown,
# and a clean timed quit (exit status 0). Several launches, since what
# differs from the offscreen platform of the other tests is the order in
# which the server shows and exposes windows (a window's update before its
# exposure crashed the application on a busy machine). Only the exit status
# decides: a panel or window slow to show on a busy machine is reported, not
# failed, unless no launch showed its panel at all.
#
# Stacking, read from the window manager (_NET_CLIENT_LIST_STACKING, bottom
# to top, and _NET_ACTIVE_WINDOW): while the user works in another
# application, a file handed over by a later launch brings forward the
# window whose panel waits for an answer (the Save alert of a.txt, then the
# Go To panel of b.txt): the panel lies above its window, which stays on
# screen, and has the keys; answered by keys, the handed-over file comes
# forward. An alert of a launch (a file that does not exist) lies above the
# start window and has the keys. Every wait is bounded and polls what the
# window manager reports.
#
# Layout: an editor window's frame lies on the screen, also at twice the
# scale with the find and replace bar and the filter bar open.
#   x11-launch.sh TAVRIN_EXECUTABLE [LAUNCHES]
set -uo pipefail
tavrin="$1"
launches="${2:-4}"
for need in Xvfb xdotool openbox xprop xwininfo xmessage; do
  command -v "$need" >/dev/null || { echo "x11-launch: $need is missing (scripts/install-deps)"; exit 1; }
done

scratch="$(mktemp -d -t tavrin-x11-launch-XXXXXX)"
server=""
manager=""
started=()
cleanup() {
  for pid in "${started[@]}"; do
    { kill -KILL "$pid" && wait "$pid"; } 2>/dev/null
  done
  [[ -n "$manager" ]] && kill "$manager" 2>/dev/null && wait "$manager" 2>/dev/null
  [[ -n "$server" ]] && kill "$server" 2>/dev/null && wait "$server" 2>/dev/null
  rm -rf "$scratch"
}
trap cleanup EXIT

# Runs the command until it succeeds, for at most SECONDS seconds.
wait_for() {
  local seconds="$1"
  shift
  local deadline=$((SECONDS + seconds))
  until "$@"; do
    ((SECONDS >= deadline)) && return 1
    sleep 0.1
  done
}

# The server picks a free display and writes its number to fd 3.
screen_width=1600
screen_height=1000
Xvfb -displayfd 3 -screen 0 "${screen_width}x${screen_height}x24" -nolisten tcp \
  3>"$scratch/display" 2>"$scratch/xvfb.log" &
server=$!
wait_for 20 test -s "$scratch/display" || { echo "x11-launch: Xvfb did not start"; cat "$scratch/xvfb.log"; exit 1; }
export DISPLAY=":$(tr -d '[:space:]' < "$scratch/display")"
# The X platform, whatever the other tests run on.
export QT_QPA_PLATFORM=xcb

# The window manager, with its own default settings.
mkdir -p "$scratch/wm"
HOME="$scratch/wm" XDG_CONFIG_HOME="$scratch/wm" openbox --sm-disable >"$scratch/openbox.log" 2>&1 &
manager=$!
wm_running() { xprop -root _NET_SUPPORTING_WM_CHECK 2>/dev/null | grep -q 'window id'; }
wait_for 20 wm_running || { echo "x11-launch: openbox did not start"; cat "$scratch/openbox.log"; exit 1; }

failed=0

# ---- What the window manager says ----

# Window ids in the stacking order, bottom to top.
stacking() { xprop -root _NET_CLIENT_LIST_STACKING 2>/dev/null | sed -n 's/.*# //p' | tr -d ','; }
active_window() { xprop -root _NET_ACTIVE_WINDOW 2>/dev/null | sed -n 's/.*# \(0x[0-9a-fA-F]*\).*/\1/p'; }
title_of() {
  local title
  title="$(xprop -id "$1" _NET_WM_NAME 2>/dev/null | sed -n 's/^[^"]*"\(.*\)"$/\1/p')"
  [[ -n "$title" ]] || title="$(xprop -id "$1" WM_NAME 2>/dev/null | sed -n 's/^[^"]*"\(.*\)"$/\1/p')"
  printf '%s' "$title"
}
transient_for() { xprop -id "$1" WM_TRANSIENT_FOR 2>/dev/null | sed -n 's/.*# \(0x[0-9a-fA-F]*\).*/\1/p'; }
# The place of a window in the stacking order (0 at the bottom); fails when
# the window manager does not manage it (unmapped, or gone).
position() {
  local i=0 w
  for w in $(stacking); do
    if ((w == $1)); then
      echo "$i"
      return 0
    fi
    i=$((i + 1))
  done
  return 1
}
# Sets `found` to the managed window whose title is TITLE (or TITLE and the
# edited mark "*").
find_titled() {
  local w t
  for w in $(stacking); do
    t="$(title_of "$w")"
    if [[ "$t" == "$1" || "$t" == "$1*" ]]; then
      found="$w"
      return 0
    fi
  done
  return 1
}
# Sets `found` to a managed window that is transient for WINDOW.
find_panel_over() {
  local w t
  for w in $(stacking); do
    t="$(transient_for "$w")"
    if [[ -n "$t" ]] && ((t == $1)); then
      found="$w"
      return 0
    fi
  done
  return 1
}
is_active() {
  local a
  a="$(active_window)"
  [[ -n "$a" ]] && ((a == $1))
}
is_not_active() { ! is_active "$1"; }
is_gone() { ! position "$1" >/dev/null; }
# PANEL is above WINDOW, both managed, and has the keys.
panel_in_front() {
  local w p
  w="$(position "$1")" || return 1
  p="$(position "$2")" || return 1
  ((p > w)) && is_active "$2"
}
# The window's frame (as the window manager reports it) lies on the screen.
frame_on_screen() {
  local info extents x y w h
  info="$(xwininfo -id "$1" 2>/dev/null)" || return 1
  x="$(sed -n 's/.*Absolute upper-left X: *//p' <<<"$info")"
  y="$(sed -n 's/.*Absolute upper-left Y: *//p' <<<"$info")"
  w="$(sed -n 's/.*Width: *//p' <<<"$info")"
  h="$(sed -n 's/.*Height: *//p' <<<"$info")"
  extents="$(xprop -id "$1" _NET_FRAME_EXTENTS 2>/dev/null | sed -n 's/.*= //p' | tr -d ',')"
  [[ -n "$extents" && -n "$x" && -n "$y" ]] || return 1
  read -r left right top bottom <<<"$extents"
  ((x - left >= 0 && y - top >= 0 && x + w + right <= screen_width && y + h + bottom <= screen_height))
}
# As panel_in_front, and HIDDEN (a tab of the same group) stays off screen.
held_in_front() { panel_in_front "$1" "$2" && is_gone "$3"; }
# The check holds at ten polls in a row (a second), within SECONDS seconds:
# what the window manager shows once the application has settled.
settles() {
  local seconds="$1"
  shift
  local deadline=$((SECONDS + seconds)) held=0
  while ((SECONDS < deadline)); do
    if "$@"; then
      held=$((held + 1))
      ((held >= 10)) && return 0
    else
      held=0
    fi
    sleep 0.1
  done
  return 1
}
report() {
  echo "x11-launch: $1"
  local w
  echo "  stacking, bottom to top:"
  for w in $(stacking); do
    echo "    $w \"$(title_of "$w")\" transient for: $(transient_for "$w")"
  done
  echo "  active: $(active_window)"
  failed=1
}

# ---- Launches ----

# 330 MB of log lines: over the 300 MiB threshold, so the panel asks first.
log="$scratch/large.log"
yes "2026-01-01T00:00:00.000Z INFO  [worker-1] /srv/app/handlers/items.go:203 request done" |
  head -c 330000000 > "$log"

# Makes a private home in HOME_DIR and sets `home_env` to the variables
# that point the application at it (for env).
make_home() {
  mkdir -p "$1/config" "$1/data" "$1/cache" "$1/run"
  chmod 700 "$1/run"
  home_env=(HOME="$1" XDG_CONFIG_HOME="$1/config" XDG_DATA_HOME="$1/data"
    XDG_CACHE_HOME="$1/cache" XDG_RUNTIME_DIR="$1/run")
}

shown=0
for i in $(seq "$launches"); do
  home="$scratch/home-$i"
  make_home "$home"
  env "${home_env[@]}" TAVRIN_QUIT_AFTER_MS=4000 \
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

# ---- Stacking ----

# Another application the user works in (a terminal, say), in front.
xmessage -name other -title other "another application" >/dev/null 2>&1 &
started+=($!)
found=""
wait_for 20 find_titled other || { report "the other application's window did not show"; exit 1; }
other="$found"
work_elsewhere() {
  xdotool windowactivate --sync "$other" >/dev/null 2>&1
  wait_for 20 is_active "$other"
}

stacking_run() {
  local home="$scratch/home-stacking"
  make_home "$home"
  printf 'alpha\n' >"$scratch/a.txt"
  printf 'beta\n' >"$scratch/b.txt"
  # The instance; ended by the clean-up (a.txt stays edited).
  env "${home_env[@]}" "$tavrin" "$scratch/a.txt" >"$scratch/tavrin-stacking.log" 2>&1 &
  started+=($!)
  # A later launch hands its file over and ends.
  hand_over() {
    env "${home_env[@]}" timeout 60 "$tavrin" "$1" >>"$scratch/tavrin-stacking.log" 2>&1 ||
      { report "the launch handing over $1 failed"; return 1; }
  }

  wait_for 60 find_titled a.txt || { report "no window for a.txt"; return 1; }
  local a="$found"
  wait_for 20 frame_on_screen "$a" || report "a.txt's window does not lie on the screen"
  xdotool windowactivate --sync "$a" >/dev/null 2>&1
  wait_for 20 is_active "$a" || { report "a.txt's window did not take the keys"; return 1; }
  # Edited, then closed: the Save alert asks.
  xdotool key x
  xdotool key ctrl+w
  wait_for 20 find_panel_over "$a" || { report "no Save alert over a.txt"; return 1; }
  local alert="$found"
  wait_for 20 panel_in_front "$a" "$alert" || report "the Save alert is not in front of a.txt"

  work_elsewhere || { report "the other application did not take the keys"; return 1; }
  hand_over "$scratch/b.txt" || return 1
  wait_for 30 is_not_active "$other" || { report "the hand-over of b.txt brought nothing forward"; return 1; }
  settles 30 panel_in_front "$a" "$alert" ||
    report "after b.txt was handed over, a.txt's Save alert is not in front of a.txt with the keys"
  # Cancel, by key: the alert goes, a.txt stays open, b.txt comes forward.
  xdotool key Escape
  wait_for 20 is_gone "$alert" || { report "the Save alert did not take the Escape key"; return 1; }
  wait_for 20 find_titled b.txt || { report "b.txt did not come forward after the alert"; return 1; }
  local b="$found"
  wait_for 20 is_active "$b" || report "b.txt's window did not take the keys"
  wait_for 20 is_gone "$a" || report "a.txt's window stayed on screen behind its tab"

  # The Go To panel of b.txt, and a.txt (a tab behind it) handed over again.
  xdotool key ctrl+l
  wait_for 20 find_panel_over "$b" || { report "no Go To panel over b.txt"; return 1; }
  local goto="$found"
  wait_for 20 panel_in_front "$b" "$goto" || report "the Go To panel is not in front of b.txt"
  work_elsewhere || { report "the other application did not take the keys"; return 1; }
  hand_over "$scratch/a.txt" || return 1
  wait_for 30 is_not_active "$other" || { report "the hand-over of a.txt brought nothing forward"; return 1; }
  settles 30 held_in_front "$b" "$goto" "$a" ||
    report "after a.txt was handed over, b.txt's Go To panel is not in front of b.txt with the keys"
  xdotool type 1
  xdotool key Return
  wait_for 20 is_gone "$goto" || { report "the Go To panel did not take the keys"; return 1; }
  wait_for 20 is_active "$a" || report "a.txt did not come forward after the Go To panel"
}

launch_alert_run() {
  local home="$scratch/home-missing"
  make_home "$home"
  work_elsewhere || { report "the other application did not take the keys"; return 1; }
  env "${home_env[@]}" "$tavrin" "$scratch/missing.txt" >"$scratch/tavrin-missing.log" 2>&1 &
  started+=($!)
  wait_for 60 find_titled "Welcome to Tavrin" || { report "no start window"; return 1; }
  local start="$found"
  wait_for 20 find_panel_over "$start" || { report "no alert over the start window"; return 1; }
  local alert="$found"
  settles 30 panel_in_front "$start" "$alert" ||
    report "the launch's alert is not in front of the start window with the keys"
  xdotool key Return
  wait_for 20 is_gone "$alert" || report "the launch's alert did not take the Return key"
}

# At twice the scale the screen is 800 × 500 to the application: with the
# find and replace bar and the filter bar open, the window still lies on it.
scaled_run() {
  local home="$scratch/home-scaled"
  make_home "$home"
  head -c 2000000 "$log" >"$scratch/scaled.log"
  env "${home_env[@]}" QT_SCALE_FACTOR=2 "$tavrin" "$scratch/scaled.log" \
    >"$scratch/tavrin-scaled.log" 2>&1 &
  started+=($!)
  wait_for 60 find_titled scaled.log || { report "no window for scaled.log"; return 1; }
  local window="$found"
  xdotool windowactivate --sync "$window" >/dev/null 2>&1
  wait_for 20 is_active "$window" || { report "scaled.log's window did not take the keys"; return 1; }
  xdotool key ctrl+alt+f
  xdotool key ctrl+shift+l
  settles 30 frame_on_screen "$window" ||
    report "at twice the scale, with the find and filter bars open, the window does not lie on the screen"
}

stacking_run
launch_alert_run
scaled_run
exit "$failed"
