# shellcheck shell=bash disable=SC2034,SC2016
# Shared by scripts/flash.sh and scripts/debug.sh (sourced, not run): the
# probe's choice and the reading of OpenOCD's failures.
#
# Exit codes of both scripts:
#   0  done
#   1  the probe answered but the work failed (no target on the wire,
#      programming or verify failed, OpenOCD stopped with an error)
#   2  refused before any board was touched: bad option, missing ELF,
#      OpenOCD missing, no probe found or the probe not accessible

probe_usage_options='  --probe stlink|cmsis-dap   the debug probe (default: $BRENLO_PROBE, else stlink)
  --serial SERIAL            the probe with this serial number, when several are
                             plugged in (default: $BRENLO_PROBE_SERIAL, else the first)'

brenlo_probe=${BRENLO_PROBE:-stlink}
brenlo_probe_serial=${BRENLO_PROBE_SERIAL:-}

refuse() {
  echo "$(basename "$0"): $*" >&2
  exit 2
}

# Takes --probe and --serial from the arguments: probe_option ARGS sets
# $probe_shift to the number of arguments it used, 0 when none was its own.
probe_option() {
  probe_shift=0
  case "$1" in
    --probe|--serial) [ $# -ge 2 ] || refuse "$1 needs a value"
      if [ "$1" = --probe ]; then brenlo_probe=$2; else brenlo_probe_serial=$2; fi
      probe_shift=2 ;;
    --probe=*) brenlo_probe=${1#--probe=}; probe_shift=1 ;;
    --serial=*) brenlo_probe_serial=${1#--serial=}; probe_shift=1 ;;
  esac
}

# OpenOCD's arguments for the probe chosen and the chip, into openocd_board.
probe_openocd_args() {
  case "$brenlo_probe" in
    stlink) openocd_board=(-f interface/stlink.cfg) ;;
    cmsis-dap) openocd_board=(-f interface/cmsis-dap.cfg) ;;
    *) refuse "unknown probe '$brenlo_probe' (stlink or cmsis-dap)" ;;
  esac
  if [ -n "$brenlo_probe_serial" ]; then
    case "$brenlo_probe_serial" in
      *[!A-Za-z0-9._-]*) refuse "a probe serial holds letters, digits, '.', '_' and '-' only, not '$brenlo_probe_serial'" ;;
    esac
    openocd_board+=(-c "adapter serial $brenlo_probe_serial")
  fi
  openocd_board+=(-f target/stm32f4x.cfg)
}

# $BRENLO_OPENOCD stands in for openocd, e.g. to test these scripts.
openocd=${BRENLO_OPENOCD:-openocd}
need_openocd() {
  command -v "$openocd" >/dev/null 2>&1 || refuse "$openocd not found (scripts/setup.sh installs openocd)"
}

# Turns OpenOCD's log of a failed run into the reason and the exit code.
explain_openocd_failure() {
  local log=$1 rc=$2 name
  name=$(basename "$0")
  if [ "$rc" -eq 124 ]; then
    echo "$name: openocd did not finish within ${BRENLO_OPENOCD_TIMEOUT}s; stopped" >&2
    exit 1
  fi
  if grep -qE 'LIBUSB_ERROR_ACCESS|Permission denied' "$log"; then
    echo "$name: the $brenlo_probe probe is there but not accessible: install the udev rules of Debian's openocd package and replug it, or join the plugdev group" >&2
    exit 2
  fi
  if grep -qE 'open failed|unable to find a matching CMSIS-DAP device' "$log"; then
    echo "$name: no $brenlo_probe probe found${brenlo_probe_serial:+ with serial $brenlo_probe_serial}: plug in the probe, or choose another with --probe stlink|cmsis-dap" >&2
    exit 2
  fi
  if grep -qE 'init mode failed|unable to connect to the target|Error connecting DP|target voltage may be too low|Examination failed' "$log"; then
    echo "$name: the $brenlo_probe probe found no target: check the SWD wiring and that the board is powered" >&2
    exit 1
  fi
  echo "$name: openocd failed (exit $rc); its log above says why" >&2
  exit 1
}
