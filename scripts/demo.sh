#!/usr/bin/env bash
# Runs the system's main job on a fresh Debian machine: installs the packages, builds, makes a
# QV_ROOT with the shipped registry entries (Setup/Registry/Lumatrace.reg), starts the resource
# manager in its debug form, runs the example acquisition (examples/QvAcquire.c) from a 12-bit
# virtual system, and stops the service again.
#
#   scripts/demo.sh                      the 12-bit virtual system
#   scripts/demo.sh --simulated karst    a cabled two-board chain of simulated Karst boards: the
#                                        firmware files and the machine written into the root, the
#                                        kernel host with QvKarstWdm started before the service and
#                                        stopped after it, the example taking board type 15
#   scripts/demo.sh --simulated medra    the same with a cabled two-board chain of Medra boards
#                                        (QvMedraWdm, 14-bit samples, board type 13)
#   scripts/demo.sh --simulated prynn    the same with one Prynn board (QvPrynnWdm, 14-bit
#                                        samples, board type 14)
#   scripts/demo.sh --simulated ferrox   the same with one eight-channel board (QvFerroxWdm,
#                                        14-bit samples, board type 169)
#   scripts/demo.sh --simulated quenda   a cabled two-board chain of two-input high-speed boards
#                                        (QvQuendaWdm, 8-bit samples, board type 256)
#   scripts/demo.sh --simulated imber    the older families, each a cabled two-board chain:
#                       ... hessel       Imber (QvImberWdm, 14-bit samples, board type 7), Hessel
#                       ... gorse        "QVTalen" (12 bits, 5), Gorse (8 bits, 2), Tansy "QVTavi"
#                       ... tansy        (12 bits, 4), Jarl (8 bits, 11), Osier (8 bits, 1); the
#                       ... jarl         boards trigger 3001 samples after their start
#                       ... osier
#
#   QV_ROOT   the root to use (default: build/demo-root, made fresh on every run)
#   QV_PORT   the service's port (default: 2143, or the next free one above it)
set -euo pipefail
cd "$(dirname "$0")/.."

# An older family's cabled chain: its model with the slot attributes given, master in slot 0.
older_chain() {
  printf 'slot 0 %s role=1 own_id=1 link_id=2 trigger_after=3001\\nslot 1 %s role=2 own_id=2 link_id=1\\ncable 0 1\\n' \
    "$1" "$1"
}
# By family token: the machine, its driver and library, the example's sample width and board type.
declare -A machine=([karst]='slot 0 Karst\nslot 1 Karst\ncable 0 1\n'
                    [medra]='slot 0 Medra\nslot 1 Medra\ncable 0 1\n'
                    [prynn]='slot 0 Prynn\n'
                    [ferrox]='slot 0 Ferrox\n'
                    [quenda]='slot 0 Quenda trigger_period=50000\nslot 1 Quenda trigger_period=50000\ncable 0 1\n'
                    [imber]="$(older_chain Imber)"
                    [hessel]="$(older_chain 'Hessel device=0x110')"
                    [gorse]="$(older_chain Gorse)"
                    [tansy]="$(older_chain 'Tansy device=0x109')"
                    [jarl]="$(older_chain Jarl)"
                    [osier]="$(older_chain 'Osier board_version=19')")
declare -A described=([karst]="a two-board Karst chain" [medra]="a two-board Medra chain" [prynn]="a Prynn board"
                      [ferrox]="an eight-channel board" [quenda]="a two-board high-speed chain"
                      [imber]="a two-board Imber chain" [hessel]="a two-board Hessel chain" [gorse]="a two-board Gorse chain"
                      [tansy]="a two-board Tansy chain" [jarl]="a two-board Jarl chain" [osier]="a two-board Osier chain")
declare -A modules=([karst]="QvKarst QvKarstWdm" [medra]="QvMedra QvMedraWdm" [prynn]="QvPrynn QvPrynnWdm"
                    [ferrox]="QvFerrox QvFerroxWdm" [quenda]="QvQuenda QvQuendaWdm" [imber]="QvImber QvImberWdm"
                    [hessel]="QvHessel QvHesselWdm" [gorse]="QvGorse QvGorseWdm" [tansy]="QvTansy QvTansyWdm"
                    [jarl]="QvJarl QvJarlWdm" [osier]="QvOsier QvOsierWdm")
declare -A bits_of=([karst]=12 [medra]=14 [prynn]=14 [ferrox]=14 [quenda]=8 [imber]=14 [hessel]=12 [gorse]=8 [tansy]=12
                    [jarl]=8 [osier]=8)
declare -A type_of=([karst]=15 [medra]=13 [prynn]=14 [ferrox]=169 [quenda]=256 [imber]=7 [hessel]=5 [gorse]=2 [tansy]=4
                    [jarl]=11 [osier]=1)
usage="usage: scripts/demo.sh [--simulated karst|medra|prynn|ferrox|quenda|imber|hessel|gorse|tansy|jarl|osier]"

family=
case "${1:-}" in
  "") ;;
  --simulated)
    family=${2:-}
    if [ -z "$family" ] || [ -z "${machine[$family]:-}" ]; then
      echo "$usage" >&2
      exit 2
    fi
    ;;
  *) echo "$usage" >&2; exit 2 ;;
esac
targets=(QvRm QvAcquire qvreg QvDisp QvDemo)
# shellcheck disable=SC2206 # the module names are words
[ -n "$family" ] && targets+=(QvKernelHost ${modules[$family]} qvfirmware)

scripts/setup.sh
cmake -S . -B build -G Ninja
cmake --build build -j "$(nproc)" --target "${targets[@]}"

if [ -z "${QV_ROOT:-}" ]; then
  QV_ROOT=$PWD/build/demo-root
  rm -rf "$QV_ROOT"
fi
export QV_ROOT
mkdir -p "$QV_ROOT/log"
build/bin/qvreg import Setup/Registry/Lumatrace.reg >/dev/null

# A port nobody listens on.
listening() { (exec 3<>"/dev/tcp/127.0.0.1/$1") 2>/dev/null; }
port=${QV_PORT:-2143}
if [ -z "${QV_PORT:-}" ]; then
  while listening "$port"; do port=$((port + 1)); done
fi
build/bin/qvreg add 'HKLM\SOFTWARE\Vesk\ResourceManager' /v Port /t REG_DWORD /d "$port" /f >/dev/null

# Waits until a started program's log holds a line, or shows the log and fails when it ended.
wait_for() {
  local log=$1 line=$2 pid=$3
  for _ in $(seq 600); do
    grep -q "$line" "$log" && return 0
    kill -0 "$pid" 2>/dev/null || { cat "$log"; exit 1; }
    sleep 0.1
  done
  cat "$log"
  exit 1
}

host=
service=
stop() {
  if [ -n "$service" ]; then
    kill -INT "$service" 2>/dev/null || true
    wait "$service" || true
  fi
  if [ -n "$host" ]; then
    kill -TERM "$host" 2>/dev/null || true
    wait "$host" || true
  fi
}
trap stop EXIT

bits=12
board_type=0
if [ -n "$family" ]; then
  # The simulated machine; the boards' flash comes up with the current firmware, and the driver
  # finds its image and calibration files in drivers/.
  build/bin/qvfirmware defaults "$QV_ROOT/drivers" >/dev/null
  mkdir -p "$QV_ROOT/machine"
  printf "%b" "${machine[$family]}" >"$QV_ROOT/machine/machine.conf"
  host_log=$QV_ROOT/log/QvKernelHost.txt
  build/bin/QvKernelHost 2>"$host_log" &
  host=$!
  wait_for "$host_log" "kernel host: running" "$host"
  echo "Kernel host running with ${described[$family]} (output in $host_log)"
  bits=${bits_of[$family]}
  board_type=${type_of[$family]}
fi

service_log=$QV_ROOT/log/QvRm-debug.txt
build/bin/QvRm -debug >"$service_log" 2>&1 &
service=$!

wait_for "$service_log" "has started." "$service"
echo "Resource manager running on 127.0.0.1:$port (root $QV_ROOT, output in $service_log)"
echo
build/bin/QvAcquire "$bits" "$QV_ROOT/QvAcquire.csv" "$board_type"
