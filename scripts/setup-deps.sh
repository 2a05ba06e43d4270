#!/bin/sh
# Brings the Debian packages the build needs: the compiler and cmake, the ALSA headers, and for
# the tests and benches GoogleTest and tmux. As root it installs what is missing; as anyone
# else it prints the one line to run, and the build goes on without sound if only that lacks.
# Usage: setup-deps.sh [tests|bench]
set -u

missing=""
command -v g++ >/dev/null 2>&1 || missing="$missing g++"
command -v cmake >/dev/null 2>&1 || missing="$missing cmake"
[ -f /usr/include/alsa/asoundlib.h ] || missing="$missing libasound2-dev"
case "${1:-}" in tests | bench)
  [ -f /usr/include/gtest/gtest.h ] || missing="$missing libgtest-dev"
  command -v tmux >/dev/null 2>&1 || missing="$missing tmux"
  ;;
esac
# The bench measures a terminal clock beside the quiz.
if [ "${1:-}" = bench ]; then
  [ -x /usr/bin/tty-clock ] || missing="$missing tty-clock"
fi
[ -z "$missing" ] && exit 0

if [ "$(id -u)" = 0 ] && command -v apt-get >/dev/null 2>&1; then
  echo "lumeks: installing$missing"
  # apt's own words (debconf's notes on a minimal system among them) only where it fails.
  log=$(mktemp)
  if { apt-get update -qq && DEBIAN_FRONTEND=noninteractive apt-get install -y -qq $missing; } >"$log" 2>&1; then
    rm -f "$log"
    exit 0
  fi
  cat "$log"
  rm -f "$log"
  echo "lumeks: could not install$missing"
else
  echo "lumeks: missing$missing; install with:"
  echo "    sudo apt-get install$missing"
fi
# Without the sound headers the quiz builds silent; without anything else nothing builds.
case "$(echo "$missing" | sed 's/ libasound2-dev//')" in
  "") echo "lumeks: building without sound for now" ;;
  *) exit 1 ;;
esac
exit 0
