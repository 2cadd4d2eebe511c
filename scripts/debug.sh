#!/usr/bin/env bash
# Starts OpenOCD's GDB server for the real board, on loopback only:
#   scripts/debug.sh [--probe stlink|cmsis-dap] [--serial SERIAL] [--port N]
# then, in another terminal:
#   gdb-multiarch -x Tools/gdb/brenlo.gdb build/stm32f407/brenlo.elf
#   (gdb) target extended-remote :3333
# The board is not reset: GDB halts it where it runs when it attaches.
# Ctrl-C here stops the server.
set -euo pipefail
root=$(cd "$(dirname "$0")/.." && pwd)
. "$root/scripts/lib/probe.sh"

usage() {
  echo "usage: $(basename "$0") [--probe stlink|cmsis-dap] [--serial SERIAL] [--port N]"
  echo "$probe_usage_options"
  echo "  --port N                   GDB's port on 127.0.0.1 (default 3333)"
  echo "exit: 1 the probe answered but the server failed, 2 refused (no probe)"
}

port=3333
while [ $# -gt 0 ]; do
  probe_option "$@"
  [ "$probe_shift" -eq 0 ] || { shift "$probe_shift"; continue; }
  case "$1" in
    --port) [ $# -ge 2 ] || refuse "--port needs a value"; port=$2; shift 2 ;;
    --port=*) port=${1#--port=}; shift ;;
    -h|--help) usage; exit 0 ;;
    *) usage >&2; refuse "unknown argument $1" ;;
  esac
done
case "$port" in ''|*[!0-9]*) refuse "--port takes a number, not '$port'" ;; esac
{ [ "$port" -ge 1 ] && [ "$port" -le 65535 ]; } || refuse "--port $port is out of range"
probe_openocd_args
need_openocd

echo "debug: OpenOCD's GDB server on 127.0.0.1:$port through $brenlo_probe; attach with"
echo "  gdb-multiarch -x Tools/gdb/brenlo.gdb build/stm32f407/brenlo.elf -ex 'target extended-remote :$port'"
echo "  commands: brenlo-status, brenlo-insulation, brenlo-chrgsts, brenlo-inputs, brenlo-breaks [all]"
echo "  the board's outputs keep their levels while GDB holds the core"

log=$(mktemp)
trap 'rm -f "$log"' EXIT
# GDB's port alone: OpenOCD's own commands are reached through GDB's monitor.
set +e
"$openocd" "${openocd_board[@]}" -c "bindto 127.0.0.1" -c "gdb_port $port" \
  -c "telnet_port disabled" -c "tcl_port disabled" 2>&1 | tee "$log"
rc=${PIPESTATUS[0]}
set -e
[ "$rc" -eq 0 ] || BRENLO_OPENOCD_TIMEOUT=none explain_openocd_failure "$log" "$rc"
