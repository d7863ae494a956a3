#!/usr/bin/env bash
# Runs the tray test binary ($1) under a private X server (no TCP) with a tray host, keeping the
# screenshot at $2. Exits 77 (skipped) when Xvfb or trayer is missing.
set -u
binary=$1
screenshot=$2
for program in Xvfb trayer; do
    command -v "$program" >/dev/null 2>&1 || { echo "$program is not installed"; exit 77; }
done

work=$(mktemp -d)
pids=()
cleanup() {
    for pid in "${pids[@]}"; do kill "$pid" 2>/dev/null; done
    for pid in "${pids[@]}"; do wait "$pid" 2>/dev/null; done
    rm -rf "$work"
}
trap cleanup EXIT

# Xvfb picks a free display and writes its number to descriptor 3.
Xvfb -displayfd 3 -screen 0 800x600x24 -nolisten tcp 3>"$work/display" >"$work/xvfb.log" 2>&1 &
pids+=($!)
for _ in $(seq 100); do
    [ -s "$work/display" ] && break
    sleep 0.1
done
[ -s "$work/display" ] || { echo "Xvfb did not start"; cat "$work/xvfb.log"; exit 1; }
export DISPLAY=":$(head -n1 "$work/display")"

# The tray host starts a moment after the program, which must wait for it.
(sleep 1; exec trayer --edge top --align right --widthtype pixel --width 160 --heighttype pixel --height 32 \
    --transparent false --tint 0xffffff) >"$work/trayer.log" 2>&1 &
pids+=($!)

LARK_TRAY_SCREENSHOT="$screenshot" "$binary"
