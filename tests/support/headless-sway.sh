#!/bin/sh
# Runs a headless sway compositor for tests and demos of the real
# wl-clipboard tools: headless-compositor.sh sway, which says how.
#
#   tests/support/headless-sway.sh > display & ...; WAYLAND_DISPLAY=$(cat display) wl-paste
exec /bin/sh "$(dirname "$0")/headless-compositor.sh" sway
