#!/usr/bin/env bash
# How fast vigilon-link -debug stops: VL_RUNS (20) times it starts the link (with VL_PANELS (0)
# panel-sim panels configured), waits until its status channel answers and the panels
# communicate, sends SIGTERM and times until the process has exited. Prints every run and the
# median and maximum in milliseconds. VL_BUILD picks the build folder (default: build).
set -euo pipefail
cd "$(dirname "$0")/.."
source bench/common.sh stop

runs=${VL_RUNS:-20}
panels=${VL_PANELS:-0}
build=$(realpath "${VL_BUILD:-build}")
link=$build/bin/vigilon-link ctl=$build/bin/vigilonctl sim=$build/bin/panel-sim
for exe in "$link" "$ctl" "$sim"; do
    [ -x "$exe" ] || { echo "missing $exe (scripts/dev-build $build)" >&2; exit 1; }
done

export ProgramData=$work/ProgramData ProgramFiles=$work/ProgramFiles
export TELVAR_RUNTIME_DIR=$work/run TELVAR_SYSTEMD_DIR=$work/systemd
unset NOTIFY_SOCKET INVOCATION_ID
mkdir -p "$ProgramData" "$ProgramFiles" "$TELVAR_RUNTIME_DIR" "$TELVAR_SYSTEMD_DIR"

for ((n = 1; n <= panels; n++)); do
    serial=$(printf 'QMX80%07d' "$n")
    # A panel-sim ends at the end of its input: a FIFO held open keeps it running.
    mkfifo "$work/sim$n.in"
    "$sim" --listen 127.0.0.1:0 --serial "$serial" --user-code 1234 --name "Panel $n" \
        < "$work/sim$n.in" > "$work/sim$n.out" 2>&1 &
    pids+=("$!")
    exec {fd}> "$work/sim$n.in"
    on_exit+=("exec $fd>&-")
    wait_for "$work/sim$n.out" 5 '"listening"' || { echo "panel $n did not start" >&2; exit 1; }
    port=$(sed -n 's/.*"listening":"127.0.0.1:\([0-9]*\)".*/\1/p' "$work/sim$n.out")
    "$ctl" config add-panel --address "QMA${serial#QMX}" --ip 127.0.0.1 --port "$port" \
        --user-code 1234 --name "Panel $n" > /dev/null
done

communicating() {
    "$ctl" status --json 2>/dev/null | grep -o '"connectionTrouble" *: *""' | wc -l || true
}

times=()
for ((run = 1; run <= runs; run++)); do
    "$link" -debug 2> "$work/link$run.log" &
    pid=$!
    pids+=("$pid")
    deadline=$((SECONDS + 120))
    until "$ctl" status --json > /dev/null 2>&1 && [ "$(communicating)" -ge "$panels" ]; do
        kill -0 "$pid" 2>/dev/null || { echo "vigilon-link stopped:" >&2; tail "$work/link$run.log" >&2; exit 1; }
        [ "$SECONDS" -lt "$deadline" ] || { echo "run $run: not up in 120 s" >&2; exit 1; }
        sleep 0.1
    done
    sleep 0.5
    start=$EPOCHREALTIME
    kill -TERM "$pid"
    wait "$pid" || true
    end=$EPOCHREALTIME
    unset 'pids[-1]'
    ms=$(echo "($end - $start) * 1000" | bc -l)
    times+=("$(printf '%.1f' "$ms")")
    echo "run $run: ${times[-1]} ms"
done
printf '%s\n' "${times[@]}" | sort -n | awk -v panels="$panels" '
    { t[NR] = $1 }
    END { printf "stop after SIGTERM, %d panels, %d runs: median %.1f ms, max %.1f ms\n",
                 panels, NR, (NR % 2 ? t[(NR + 1) / 2] : (t[NR / 2] + t[NR / 2 + 1]) / 2), t[NR] }'
