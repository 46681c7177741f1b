#!/usr/bin/env bash
# Runs the system's main job on a fresh Debian machine: installs the packages, builds, makes a
# QV_ROOT with the shipped registry entries (Setup/Registry/Lumatrace.reg), starts the resource
# manager in its debug form, runs the example acquisition (examples/QvAcquire.c) from a 12-bit
# virtual system, and stops the service again.
#
#   QV_ROOT   the root to use (default: build/demo-root, made fresh on every run)
#   QV_PORT   the service's port (default: 2143, or the next free one above it)
set -euo pipefail
cd "$(dirname "$0")/.."

scripts/setup.sh
cmake -S . -B build -G Ninja
cmake --build build -j "$(nproc)" --target QvRm QvAcquire qvreg QvDisp QvDemo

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

service_log=$QV_ROOT/log/QvRm-debug.txt
build/bin/QvRm -debug >"$service_log" 2>&1 &
service=$!
stop_service() {
  kill -INT "$service" 2>/dev/null || true
  wait "$service" || true
}
trap stop_service EXIT

for _ in $(seq 100); do
  grep -q "has started." "$service_log" && break
  kill -0 "$service" 2>/dev/null || { cat "$service_log"; exit 1; }
  sleep 0.1
done
echo "Resource manager running on 127.0.0.1:$port (root $QV_ROOT, output in $service_log)"
echo
build/bin/QvAcquire 12 "$QV_ROOT/QvAcquire.csv"
