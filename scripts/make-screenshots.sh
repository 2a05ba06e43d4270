#!/bin/sh
# Makes docs/question.png and docs/results.png from a real run: the built program in an xterm of
# 80x25 on a virtual X display, played through a dozen answers by simulated key presses.
# Needs (Debian): xvfb xterm xdotool imagemagick fonts-dejavu-core
# Usage: scripts/make-screenshots.sh [path/to/lumeks]
set -eu
cd "$(dirname "$0")/.."

bin=${1:-build/lumeks}
out=docs
[ -x "$bin" ] || { echo "no $bin: run make first" >&2; exit 1; }
for tool in Xvfb xterm xdotool import; do
  command -v "$tool" >/dev/null 2>&1 || {
    echo "missing $tool; install with: apt-get install xvfb xterm xdotool imagemagick fonts-dejavu-core" >&2
    exit 1
  }
done
mkdir -p "$out"

work=$(mktemp -d)
xvfb_pid=""
xterm_pid=""
cleanup() {
  [ -n "$xterm_pid" ] && kill "$xterm_pid" 2>/dev/null
  [ -n "$xvfb_pid" ] && kill "$xvfb_pid" 2>/dev/null
  rm -rf "$work"
}
trap cleanup EXIT INT TERM

# Xvfb picks a free display and writes its number to fd 3.
Xvfb -displayfd 3 -screen 0 1280x800x24 -nolisten tcp 3>"$work/display" 2>"$work/xvfb.log" &
xvfb_pid=$!
tries=0
until [ -s "$work/display" ]; do
  tries=$((tries + 1))
  [ "$tries" -le 100 ] || { cat "$work/xvfb.log" >&2; exit 1; }
  sleep 0.1
done
DISPLAY=:$(cat "$work/display")
export DISPLAY

# Exact colours give the program's own DOS palette rather than xterm's idea of the 16 colours;
# xterm drops COLORTERM from the environment, so the program gets it through env.
LC_ALL=C.UTF-8 xterm -u8 -fa 'DejaVu Sans Mono' -fs 15 -geometry 80x25+0+0 -b 0 -bg black -fg grey \
  -xrm 'XTerm*directColor: true' -xrm 'XTerm*cursorBlink: false' \
  -e env COLORTERM=truecolor "$bin" 2>"$work/xterm.log" &
xterm_pid=$!
window=$(xdotool search --sync --onlyvisible --class xterm | head -n 1)
# With no window manager the keyboard goes to the window under the pointer.
xdotool mousemove --window "$window" 10 10
sleep 1

key() {
  xdotool key --clearmodifiers "$1"
  sleep "${2:-1}"
}
shot() {
  import -window "$window" "$work/shot.png"
  convert "$work/shot.png" -strip "$out/$1"
  echo "wrote $out/$1"
}

key Return     # the title
key Return 2   # the version screen; the first question types itself out
# A dozen answers, enough for the progress bar to show. Each is marked for a second, then the
# next question types itself out; a key sent earlier would count on the next question.
for answer in 1 2 5 1 4 5 1 2 6 5 1 4; do key "$answer" 3; done
shot question.png
key Return 2  # end the round: the results
shot results.png
key Escape
