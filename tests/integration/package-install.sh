#!/usr/bin/env bash
# The package as it installs: `cmake --install` into a temporary prefix, the shipped registry
# entries imported into this test's fresh QV_ROOT, and then, from the installed files only,
# - the main job: the resource manager in its debug form and the example acquisition from a
#   12-bit virtual system;
# - the installer: a Karst board installed from media on drive E: with a test INF that names the
#   Gorse co-installer, whose setup stand-in records its arguments, and the board's driver started;
# - the cleanup tool removing that board through its co-installer.
# The example is built anew against the installed headers and library through pkg-config.
#   package-install.sh <build dir> <source dir>
set -euo pipefail
build=$1
source=$2
: "${QV_ROOT:?a fresh root}"
prefix=$(mktemp -d /tmp/qvp-XXXXXX)
pids=()
finish() {
  for pid in "${pids[@]}"; do kill -INT "$pid" 2>/dev/null || true; wait "$pid" 2>/dev/null || true; done
  rm -rf "$prefix"
}
trap finish EXIT
fail() { echo "FAILED: $*"; exit 1; }

cmake --install "$build" --prefix "$prefix" >"$QV_ROOT/install.log"
libs=$prefix/lib/lumatrace
for file in bin/QvRm bin/QvKernelHost bin/qvreg bin/qvinstall bin/Oldsweep lib/lumatrace/libQvOs.so \
            lib/lumatrace/libQvGorseCI.so lib/lumatrace/libVeskCISupport.so lib/pkgconfig/QvSsm.pc \
            include/lumatrace/QvApi.h share/lumatrace/registry/Lumatrace.reg share/lumatrace/inf/QvGorse.inf \
            lib/systemd/system/QvRm.service; do
  [ -e "$prefix/$file" ] || fail "$file is not installed"
done
[ ! -e "$libs/libQvOsTestModule.so" ] || fail "a test module is installed"
grep -q "ExecStart=$prefix/bin/QvRm" "$prefix/lib/systemd/system/QvRm.service" || fail "the unit names another program"
# The installed programs find their libraries in the prefix, not in the build tree.
export LD_LIBRARY_PATH=
if ldd "$prefix/bin/QvRm" | grep -q "$build"; then fail "QvRm links the build tree"; fi

# The main job.
mkdir -p "$QV_ROOT/log"
"$prefix/bin/qvreg" import "$prefix/share/lumatrace/registry/Lumatrace.reg" >/dev/null
listening() { (exec 3<>"/dev/tcp/127.0.0.1/$1") 2>/dev/null; }
# A port below the ephemeral range; another test may still take it between the look and the
# service's bind, so a service that could not listen is started again on another port.
for _ in 1 2 3 4 5; do
  port=$((20000 + RANDOM % 12000))
  while listening "$port"; do port=$((port + 1)); done
  "$prefix/bin/qvreg" add 'HKLM\SOFTWARE\Vesk\ResourceManager' /v Port /t REG_DWORD /d "$port" /f >/dev/null
  "$prefix/bin/QvRm" -debug >"$QV_ROOT/rm.log" 2>&1 &
  pids+=($!)
  for _ in $(seq 400); do
    grep -q "Could not start the request server" "$QV_ROOT/rm.log" && break
    grep -q "has started." "$QV_ROOT/rm.log" && listening "$port" && break
    sleep 0.05
  done
  grep -q "Could not start the request server" "$QV_ROOT/rm.log" || break
  wait "${pids[-1]}" 2>/dev/null || true
done
grep -q "has started." "$QV_ROOT/rm.log" && listening "$port" || { cat "$QV_ROOT/rm.log"; fail "the resource manager did not start"; }
PKG_CONFIG_PATH=$prefix/lib/pkgconfig cc -o "$QV_ROOT/QvAcquire" "$source/examples/QvAcquire.c" \
  $(PKG_CONFIG_PATH=$prefix/lib/pkgconfig pkg-config --cflags --libs QvSsm) || fail "the example does not build from the package"
"$QV_ROOT/QvAcquire" 12 "$QV_ROOT/capture.csv" >"$QV_ROOT/acquire.log" || { cat "$QV_ROOT/acquire.log" "$QV_ROOT/rm.log"; fail "the example failed"; }
[ -s "$QV_ROOT/capture.csv" ] || fail "the example captured nothing"

# The installer and the cleanup tool, on the installed kernel host.
mkdir -p "$QV_ROOT/machine" "$QV_ROOT/drives/e/Drivers/Board"
: >"$QV_ROOT/machine/machine.conf"
"$prefix/bin/QvKernelHost" >"$QV_ROOT/host.log" 2>&1 &
pids+=($!)
for _ in $(seq 200); do [ -S "$QV_ROOT/run/kernel/control" ] && break; sleep 0.05; done
echo "e cdrom" >"$QV_ROOT/drives/drives.conf"
sed -e 's/DEV_010C/DEV_0203/' -e 's/AddService = QvGorse, 0x00000002, QvGorse_Service/AddService = QvKarst, 2, QvGorse_Service/' \
    -e 's/QvGorseWdm.sys/QvKarstWdm.sys/' "$prefix/share/lumatrace/inf/QvGorse.inf" >"$QV_ROOT/drives/e/Drivers/Board/karst.inf"
printf '#!/bin/sh\nprintf "%%s\\n" "$@" >> "$QV_ROOT/setup-runs"\n' >"$QV_ROOT/drives/e/Drivers/Setup.exe"
chmod 755 "$QV_ROOT/drives/e/Drivers/Setup.exe"
"$prefix/bin/qvinstall" install 'E:\Drivers\Board' 0 Karst 2>"$QV_ROOT/install.err" || { cat "$QV_ROOT/install.err" "$QV_ROOT/host.log"; fail "qvinstall"; }
[ "$(cat "$QV_ROOT/setup-runs")" = "$(printf 'BOARDINSTALL=QvGorse\nADDLOCAL=QvGorse,CommonDriver')" ] || fail "setup ran with $(cat "$QV_ROOT/setup-runs")"
[ -S "$QV_ROOT/run/kernel/Device/qvkarstdevice0" ] || { cat "$QV_ROOT/host.log"; fail "the board's driver did not start"; }
"$prefix/bin/qvreg" query 'HKLM\SOFTWARE\Vesk\InstalledDriver' /v QvGorseCI.dll >/dev/null || fail "no installation marker"

(cd "$QV_ROOT/drives/e" && "$prefix/bin/Oldsweep" /deldevice 2>/dev/null) || [ $? -eq 1 ] || fail "Oldsweep"
grep -q "Vesk Gorse digitizer" "$QV_ROOT/VeskOldsweep.log" || { cat "$QV_ROOT/VeskOldsweep.log"; fail "the board was not removed"; }
[ ! -e "$QV_ROOT/run/kernel/Device/qvkarstdevice0" ] || fail "the board is still there"
if "$prefix/bin/qvreg" query 'HKLM\SOFTWARE\Vesk\InstalledDriver' /v QvGorseCI.dll >/dev/null 2>&1; then fail "the marker stayed"; fi
