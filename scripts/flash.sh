#!/usr/bin/env bash
# Writes the image to the board through a debug probe with OpenOCD, verifies
# it and resets the board:
#   scripts/flash.sh [--probe stlink|cmsis-dap] [--serial SERIAL] [ELF]
# ELF defaults to build/stm32f407/brenlo.elf; the probe to $BRENLO_PROBE, else
# stlink. OpenOCD gets $BRENLO_OPENOCD_TIMEOUT seconds (default 120).
# The board restarts into the new image: its contactor outputs open at the
# reset and follow the new firmware from then on.
set -euo pipefail
root=$(cd "$(dirname "$0")/.." && pwd)
. "$root/scripts/lib/probe.sh"

usage() {
  echo "usage: $(basename "$0") [--probe stlink|cmsis-dap] [--serial SERIAL] [ELF]"
  echo "$probe_usage_options"
  echo "exit: 0 written and verified, 1 the probe answered but writing failed, 2 refused (no ELF, no probe)"
}

elf=""
while [ $# -gt 0 ]; do
  probe_option "$@"
  [ "$probe_shift" -eq 0 ] || { shift "$probe_shift"; continue; }
  case "$1" in
    -h|--help) usage; exit 0 ;;
    -*) usage >&2; refuse "unknown option $1" ;;
    *) [ -z "$elf" ] || refuse "one ELF only"; elf=$1; shift ;;
  esac
done
elf=${elf:-$root/build/stm32f407/brenlo.elf}
probe_openocd_args

[ -f "$elf" ] || refuse "no image at $elf (scripts/build-target.sh builds it)"
[ -r "$elf" ] || refuse "cannot read $elf"
[ "$(head -c4 "$elf" | od -An -c | tr -d ' ')" = '177ELF' ] || refuse "$elf is not an ELF file"
# OpenOCD takes the path as one Tcl word in braces.
case "$elf" in *[{}]*) refuse "the path $elf holds a brace, which OpenOCD's command line cannot take" ;; esac
need_openocd

BRENLO_OPENOCD_TIMEOUT=${BRENLO_OPENOCD_TIMEOUT:-120}
log=$(mktemp)
trap 'rm -f "$log"' EXIT
echo "flash: writing $elf through $brenlo_probe"
set +e
timeout "$BRENLO_OPENOCD_TIMEOUT" "$openocd" "${openocd_board[@]}" \
  -c "program {$elf} verify reset exit" 2>&1 | tee "$log"
rc=${PIPESTATUS[0]}
set -e
[ "$rc" -eq 0 ] || explain_openocd_failure "$log" "$rc"
echo "flash: written, verified and reset"
