#!/usr/bin/env bash
# The frame tests of test_app (X11FramesTest) on a real X server (Xvfb) with
# the X platform: what the server shows of the application's frames, where
# the offscreen platform of the other tests shares nothing with a server.
#   x11-frames.sh TEST_APP_EXECUTABLE
set -uo pipefail
test_app="$1"
command -v Xvfb >/dev/null || { echo "x11-frames: Xvfb is missing (scripts/install-deps)"; exit 1; }

scratch="$(mktemp -d -t tavrin-x11-frames-XXXXXX)"
server=""
cleanup() {
  [[ -n "$server" ]] && kill "$server" 2>/dev/null && wait "$server" 2>/dev/null
  rm -rf "$scratch"
}
trap cleanup EXIT

# The server picks a free display and writes its number to fd 3.
Xvfb -displayfd 3 -screen 0 1600x1000x24 -nolisten tcp 3>"$scratch/display" 2>"$scratch/xvfb.log" &
server=$!
for _ in $(seq 200); do
  [[ -s "$scratch/display" ]] && break
  sleep 0.1
done
[[ -s "$scratch/display" ]] || { echo "x11-frames: Xvfb did not start"; cat "$scratch/xvfb.log"; exit 1; }
export DISPLAY=":$(tr -d '[:space:]' < "$scratch/display")"
export QT_QPA_PLATFORM=xcb TAVRIN_TEST=1

# Every test runs: a test skipped here (the platform was not X) checked nothing.
"$test_app" --gtest_filter='X11FramesTest.*' >"$scratch/out.log" 2>&1
status=$?
cat "$scratch/out.log"
if [[ $status -eq 0 ]] && grep -q '^\[  SKIPPED \]' "$scratch/out.log"; then
  echo "x11-frames: tests were skipped"
  status=1
fi
if [[ $status -eq 0 ]] && ! grep -q '^\[  PASSED  \] [1-9]' "$scratch/out.log"; then
  echo "x11-frames: no test ran"
  status=1
fi
exit "$status"
