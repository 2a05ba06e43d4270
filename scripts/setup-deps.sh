#!/bin/sh
# Brings the Debian packages the build needs. As root it installs what is missing; as anyone
# else it prints the line to run and the build goes on (without sound, if that is what lacks).
# Usage: setup-deps.sh [tests|bench]
set -u

missing=""
[ -f /usr/include/alsa/asoundlib.h ] || missing="$missing libasound2-dev"
if [ "${1:-}" = tests ]; then
  [ -f /usr/include/gtest/gtest.h ] || missing="$missing libgtest-dev"
  command -v tmux >/dev/null 2>&1 || missing="$missing tmux"
fi
# The bench measures a terminal clock beside the quiz.
if [ "${1:-}" = bench ]; then
  [ -x /usr/bin/tty-clock ] || missing="$missing tty-clock"
fi
[ -z "$missing" ] && exit 0

if [ "$(id -u)" = 0 ] && command -v apt-get >/dev/null 2>&1; then
  echo "lumeks: installing$missing"
  if ! { apt-get update -qq && DEBIAN_FRONTEND=noninteractive apt-get install -y -qq $missing; } >/dev/null; then
    echo "lumeks: could not install$missing"
  fi
else
  echo "lumeks: missing$missing; install with:"
  echo "    sudo apt-get install$missing"
  case "$missing" in *libasound2-dev*) echo "lumeks: building without sound for now" ;; esac
fi
exit 0
