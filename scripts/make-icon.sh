#!/bin/sh
# Renders the 48x48 icon from the drawing: run after changing data/lumeks.svg, commit both.
# Needs librsvg2-bin.
set -eu
cd "$(dirname "$0")/.."
rsvg-convert --width 48 --height 48 data/lumeks.svg --output data/lumeks-48.png
