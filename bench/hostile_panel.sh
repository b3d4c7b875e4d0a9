#!/usr/bin/env bash
# What a hostile panel costs the link, measured from outside: one panel-sim logged in to
# vigilon-link -debug, then
#   1. VL_FLOOD (20000) database versions nobody asked for, sent VL_ROUNDS (5) times;
#   2. a configuration file past the link's size limit (VL_BIG_MIB, 6 MiB), served by the panel
#      when the link is restarted and downloads again.
# After each, the script prints the link's memory (VmRSS, VmHWM), the event lines written and the
# downloads the panel was asked for. Everything lives below a throw-away folder; every process
# started here is stopped on exit. VL_BUILD picks the build folder (default: build).
set -euo pipefail
cd "$(dirname "$0")/.."

flood=${VL_FLOOD:-20000}
rounds=${VL_ROUNDS:-5}
big_mib=${VL_BIG_MIB:-6}
build=${VL_BUILD:-build}
[[ $build == /* ]] || build=$(pwd)/$build
link=$build/bin/vigilon-link ctl=$build/bin/vigilonctl sim=$build/bin/panel-sim
for exe in "$link" "$ctl" "$sim"; do
    [ -x "$exe" ] || { echo "missing $exe (scripts/dev-build $build)" >&2; exit 1; }
done

source bench/common.sh hostile
sim_fd=
on_exit+=('[ -n "$sim_fd" ] && exec {sim_fd}>&-')
export ProgramData=$work/ProgramData ProgramFiles=$work/ProgramFiles
export TELVAR_RUNTIME_DIR=$work/run TELVAR_SYSTEMD_DIR=$work/systemd
unset NOTIFY_SOCKET INVOCATION_ID
mkdir -p "$ProgramData" "$ProgramFiles" "$TELVAR_RUNTIME_DIR" "$TELVAR_SYSTEMD_DIR" "$work/files"

count() { grep -c -- "$2" "$1" 2>/dev/null || true; }
memory() { grep -E '^(VmRSS|VmHWM)' "/proc/$link_pid/status" | tr -s ' \t' ' ' | paste -sd ' '; }
report() {
    echo "  link memory: $(memory)"
    echo "  event lines: $(wc -l < "$work/link.log")   configuration downloads asked for:" \
        "$(count "$work/sim.out" 'Telvar_cfg')"
}

# The panel serves its built-in files; the second phase restarts it on the same port with a big
# configuration file in its folder (files are read when it starts).
serial=QMX800000001
start_sim() {  # listen address
    [ -n "$sim_fd" ] && exec {sim_fd}>&-
    rm -f "$work/sim.in"
    mkfifo "$work/sim.in"
    "$sim" --listen "$1" --serial "$serial" --user-code 1234 --name "Hostile" \
        --files "$work/files" < "$work/sim.in" > "$work/sim.out" 2>&1 &
    sim_pid=$!
    pids+=("$sim_pid")
    exec {sim_fd}> "$work/sim.in"
    wait_for "$work/sim.out" 5 '"listening"' || { echo "panel-sim did not start" >&2; exit 1; }
}
start_sim 127.0.0.1:0
port=$(sed -n 's/.*"listening":"127.0.0.1:\([0-9]*\)".*/\1/p' "$work/sim.out")
"$ctl" config add-panel --address "QMA${serial#QMX}" --ip 127.0.0.1 --port "$port" \
    --user-code 1234 --name Hostile > /dev/null

"$link" -debug 2> "$work/link.log" &
link_pid=$!
pids+=("$link_pid")
wait_for "$work/link.log" 60 'configuration published' ||
    { echo "no configuration published" >&2; tail "$work/link.log" >&2; exit 1; }
sleep 2
echo "== logged in and published"
report

echo "== $rounds x $flood unasked database versions"
payload=$(printf '<dbversion><value>flood</value></dbversion>%.0s' $(seq "$flood"))
for ((r = 1; r <= rounds; r++)); do echo "raw $payload" >&"$sim_fd"; done
sleep 15
report
echo "  lines that count ignored versions: $(count "$work/link.log" 'ignored ')"

echo "== restarted with a ${big_mib} MiB configuration file at the panel"
kill -TERM "$link_pid" "$sim_pid"
wait "$link_pid" "$sim_pid" || true
head -c $((big_mib << 20)) /dev/urandom > "$work/files/Telvar_cfg"
# Forget the versions the link holds, so that it downloads again.
find "$ProgramData" -name dbversion.dat -delete
start_sim "127.0.0.1:$port"
"$link" -debug 2> "$work/link.log" &
link_pid=$!
pids+=("$link_pid")
wait_for "$work/link.log" 120 'refused: the file holds' || echo "  no line names the limit" >&2
sleep 2
report
grep -v ' signal ' "$work/link.log" | sed 's/^/  | /'
