#!/usr/bin/env bash
# The link with many panels on loopback: starts VL_PANELS (100) panel-sim panels, adds them with
# vigilonctl, runs vigilon-link -debug, waits until every panel communicates, then measures
#   - the service's memory (VmRSS, VmHWM),
#   - its CPU at idle (heartbeats only) over VL_IDLE_SECONDS (60),
#   - the latency from an alarm written by a panel to the link's "signal ... raised" line for it
#     (VL_SAMPLES (500) alarms, one at a time, spread over the panels): median and p99, from the
#     panel's and the link's own microsecond stamps, and from outside (see below), beside the
#     machine's own wake-up floor measured at the same time.
# Each line from the link's standard error is stamped again the moment it arrives.
# Everything lives below a throw-away folder (ProgramData, ProgramFiles, runtime, unit folders);
# every process started here is stopped by its own id on exit. VL_BUILD picks the build folder
# (default: the first of build-main, build that holds vigilon-link, vigilonctl and panel-sim).
# VL_LINK_PREFIX runs the link under a tool, e.g. "heaptrack -o /tmp/scale": the figures are
# then read from the link itself, and at the end the link is killed (SIGKILL) so that a heap
# profile ends with what the link held, its "leaked" memory. Under valgrind, which runs the link
# in its own process, e.g. "valgrind --tool=callgrind --instr-atstart=no", the SIGKILL leaves no
# profile of its own: switch collection on and dump with callgrind_control while the alarms run.
set -euo pipefail
cd "$(dirname "$0")/.."

panels=${VL_PANELS:-100}
idle_seconds=${VL_IDLE_SECONDS:-60}
samples=${VL_SAMPLES:-500}
if [ -z "${VL_BUILD:-}" ]; then
    for candidate in build-main build; do
        if [ -x "$candidate/bin/vigilon-link" ]; then
            VL_BUILD=$candidate
            break
        fi
    done
fi
build=${VL_BUILD:-build-main}
[[ $build == /* ]] || build=$(pwd)/$build
bin=$build/bin
link=$bin/vigilon-link ctl=$bin/vigilonctl sim=$bin/panel-sim
for exe in "$link" "$ctl" "$sim"; do
    [ -x "$exe" ] || { echo "missing $exe (scripts/dev-build $build)" >&2; exit 1; }
done

source bench/common.sh scale
# The panels' command FIFOs are closed before the processes are stopped.
fds=()
on_exit+=('for fd in "${fds[@]}"; do exec {fd}>&- || true; done')

export ProgramData=$work/ProgramData ProgramFiles=$work/ProgramFiles
export TELVAR_RUNTIME_DIR=$work/run TELVAR_SYSTEMD_DIR=$work/systemd
unset NOTIFY_SOCKET INVOCATION_ID
mkdir -p "$ProgramData" "$ProgramFiles" "$TELVAR_RUNTIME_DIR" "$TELVAR_SYSTEMD_DIR"
echo "work folder: $work"

source bench/heartbeats.sh

# Starts panel $1 on a free port. Its TFTP port is the session port + 1000, which may be taken:
# then another session port is tried. Commands go in through a FIFO kept open in sim_fd[$1].
# The link compares a heartbeat's serial with the route name with the family's "QMX" read as
# "QMA", so the panels are configured under that form (no "Serial Number Mismatch").
declare -a sim_fd sim_port sim_serial sim_address
start_sim() {
    local n=$1 serial attempt fd p
    serial=$(printf 'QMX80%07d' "$n")
    for attempt in 1 2 3 4 5 6 7 8; do
        rm -f "$work/sim$n.in" "$work/sim$n.out"
        mkfifo "$work/sim$n.in"
        "$sim" --listen 127.0.0.1:0 --serial "$serial" --user-code 1234 --name "Panel $n" \
            $(heartbeat_phase "$n" "$panels") < "$work/sim$n.in" > "$work/sim$n.out" 2>&1 &
        p=$!
        exec {fd}> "$work/sim$n.in"
        if wait_for "$work/sim$n.out" 5 '"listening"'; then
            pids+=("$p")
            fds+=("$fd")
            sim_fd[n]=$fd
            sim_serial[n]=$serial
            sim_address[n]=QMA${serial#QMX}
            sim_port[n]=$(sed -n 's/.*"listening":"127.0.0.1:\([0-9]*\)".*/\1/p' "$work/sim$n.out")
            return 0
        fi
        exec {fd}>&-
        kill -TERM "$p" 2>/dev/null || true
        wait "$p" 2>/dev/null || true
    done
    echo "panel $n could not start: $(cat "$work/sim$n.out")" >&2
    return 1
}

echo "== starting $panels panels (heartbeats ${VL_HEARTBEATS:-spread})"
for ((n = 1; n <= panels; n++)); do start_sim "$n"; done
echo "== adding them with vigilonctl"
for ((n = 1; n <= panels; n++)); do
    "$ctl" config add-panel --address "${sim_address[n]}" --ip 127.0.0.1 --port "${sim_port[n]}" \
        --user-code 1234 --name "Panel $n" > /dev/null
done

echo "== vigilon-link -debug"
# Each line of the log starts with the microsecond realtime at which it arrived.
read -r -a link_prefix <<< "${VL_LINK_PREFIX:-}"
# Stamps each line of the link's standard error as it arrives. It reads whatever the pipe holds
# at once: a shell `read` loop takes a system call per byte, which added about a millisecond to
# every sample.
stamper='
import os, sys, time
rest = b""
while True:
    chunk = os.read(0, 65536)
    if not chunk:
        break
    now = time.time()
    lines = (rest + chunk).split(b"\n")
    rest = lines.pop()
    sys.stdout.write("".join("%.6f %s\n" % (now, l.decode(errors="replace")) for l in lines))
'
"${link_prefix[@]}" "$link" -debug 2> >(python3 -u -c "$stamper" > "$work/link.log") &
link_pid=$!
wrapper_pid=$link_pid
pids+=("$link_pid")
if [ ${#link_prefix[@]} -gt 0 ] && [[ ${link_prefix[0]##*/} != valgrind ]]; then
    # The tool starts the link as a child of its own (or of a child of its own); valgrind runs
    # it in its own process.
    for _ in $(seq 100); do
        child=$(pgrep -x vigilon-link -P "$link_pid" || true)
        for p in $(pgrep -P "$link_pid" || true); do
            [ -n "$child" ] || child=$(pgrep -x vigilon-link -P "$p" || true)
        done
        [ -n "$child" ] && break
        sleep 0.1
    done
    [ -n "$child" ] || { echo "the link did not start under ${link_prefix[*]}" >&2; exit 1; }
    link_pid=$child
fi
started=$SECONDS
started_at=$EPOCHREALTIME

communicating() {
    "$ctl" status --json 2>/dev/null | grep -o '"connectionTrouble" *: *""' | wc -l || true
}
up=0
deadline=$((SECONDS + ${VL_UP_DEADLINE:-300}))
while [ "$SECONDS" -lt "$deadline" ]; do
    kill -0 "$link_pid" 2>/dev/null || { echo "vigilon-link stopped:" >&2; tail -20 "$work/link.log" >&2; exit 1; }
    up=$(communicating)
    [ "$up" -ge "$panels" ] && break
    sleep 1
done
published=$(grep -c 'configuration published' "$work/link.log" || true)
echo "communicating: $up of $panels after $((SECONDS - started)) s; configurations published: $published"
[ "$up" -ge "$panels" ] || { echo "not every panel came up" >&2; grep -v 'signal' "$work/link.log" | tail -20 >&2; exit 1; }
# Let downloads and publications finish before calling the service idle.
deadline=$((SECONDS + ${VL_PUBLISH_DEADLINE:-600}))
first_start_done() {
    [ "$(grep -c 'configuration published' "$work/link.log" || true)" -ge "$panels" ] &&
        [ "$(grep -c 'download of Telvar_ds_csv finished' "$work/link.log" || true)" -ge "$panels" ]
}
until first_start_done || [ "$SECONDS" -ge "$deadline" ]; do sleep 0.2; done
if first_start_done; then
    # The first start ends with the later of the last publication and the last detail file.
    last=$(grep -E 'configuration published|download of Telvar_ds_csv finished' "$work/link.log" | tail -1)
    read -r arrived _ <<< "$last"
    awk -v s="$started_at" -v r="$arrived" 'BEGIN {
        printf "first start: every panel downloaded both files and published its configuration %.1f s after the link started\n", r - s }'
else
    echo "first start: not every panel downloaded both files and published within the deadline"
fi
sleep 5

echo "== memory"
grep -E '^(VmRSS|VmHWM|Threads)' "/proc/$link_pid/status"

echo "== CPU at idle over $idle_seconds s"
ticks=$(getconf CLK_TCK)
cpu_ticks() { awk '{ print $14 + $15 }' "/proc/$link_pid/stat"; }
lines_before=$(wc -l < "$work/link.log")
# Per thread too, to show where idle time goes (comm is the thread's name).
thread_ticks() {
    local f
    for f in /proc/"$link_pid"/task/*/stat; do
        sed 's/^\([0-9]*\) (\(.*\)) /\1 \2 /' "$f" | awk '{ print $1, $2, $14 + $15 }'
    done 2>/dev/null
}
thread_ticks > "$work/threads0"
t0=$(cpu_ticks)
w0=$EPOCHREALTIME
sleep "$idle_seconds"
t1=$(cpu_ticks)
w1=$EPOCHREALTIME
thread_ticks > "$work/threads1"
awk -v t="$((t1 - t0))" -v hz="$ticks" -v w0="$w0" -v w1="$w1" 'BEGIN {
    printf "utime+stime: %d ticks = %.2f s over %.1f s wall = %.3f%% of one core\n",
        t, t / hz, w1 - w0, 100 * t / hz / (w1 - w0) }'
echo "busiest threads (ticks during the idle period):"
awk 'NR == FNR { t[$1] = $3; next } { print "  " $3 - t[$1], $2 " (tid " $1 ")" }' \
    "$work/threads0" "$work/threads1" | sort -rn | head -5
echo "event lines during the idle period: $(($(wc -l < "$work/link.log") - lines_before))"

echo "== alarm latency ($samples samples)"
faults() { awk '{ print "minor " $10 ", major " $12 }' "/proc/$link_pid/stat"; }
echo "page faults of the link before the alarms: $(faults)"
# The driver is one process that forks nothing while alarms travel: on this two-core machine a
# `sleep` or `grep` started per sample (fork and exec) delayed the wake-up of other processes by
# milliseconds in about 1 of 30 samples. Two measures per alarm:
#   - the goal's: from panel-sim writing the event into its socket (its "written" stamp) to the
#     link raising the signal (the stamp its event line starts with), both to the microsecond;
#   - from outside: from the write to the panel's standard input to the arrival of the link's
#     line at the reader, which adds panel-sim's wake-up and both pipes.
# Beside it, a probe measures the machine's own floor in the same minutes: one process wakes
# another through a socket pair every 5-15 ms, and counts the wake-ups that took over 1 ms.
addresses=()
for ((n = 1; n <= panels; n++)); do addresses+=("${sim_address[n]}"); done
python3 - "$work" "$samples" "${VL_KEEP_SAMPLES:-}" "${addresses[@]}" << 'EOF'
import os, random, re, sys, time
from datetime import datetime, timezone

work, samples, keep, addresses = sys.argv[1], int(sys.argv[2]), sys.argv[3], sys.argv[4:]
sys.path.insert(0, os.path.join(os.getcwd(), "bench"))
from latency import WakeFloor, summary
panels = len(addresses)

probe = WakeFloor()
sleep = probe.sleep

inputs = {n: os.open(f"{work}/sim{n}.in", os.O_WRONLY) for n in range(1, panels + 1)}
outputs = {n: open(f"{work}/sim{n}.out") for n in range(1, panels + 1)}
for out in outputs.values():
    out.read()
log = open(f"{work}/link.log")
log.read()
stamp_line = re.compile(r'"done":"raise","written":([0-9.]+)')

rows = []
pending = ""
for k in range(1, samples + 1):
    n = (k - 1) % panels + 1
    marker = f"panel /{addresses[n - 1]}: signal "
    sent = time.time()
    os.write(inputs[n], f"raise alarm 3D1-{k}\n".encode())
    # The driver stays off the CPUs while the alarm travels.
    sleep(0.01)
    found = None
    deadline = time.time() + 10
    while found is None and time.time() < deadline:
        pending += log.read()
        lines = pending.split("\n")
        pending = lines.pop()
        for line in lines:
            if found is None and marker in line and " raised for " in line:
                found = line
        if found is None:
            sleep(0.005)
    if found is None:
        print(f"no signal for alarm 3D1-{k} on panel {n}", file=sys.stderr)
        continue
    written = None
    deadline = time.time() + 2
    while written is None and time.time() < deadline:
        m = stamp_line.search(outputs[n].read())
        if m:
            written = float(m.group(1))
        else:
            sleep(0.005)
    arrived, day, clock = found.split()[:3]
    raised = datetime.strptime(f"{day} {clock}", "%Y-%m-%d %H:%M:%S.%fZ")
    raised = raised.replace(tzinfo=timezone.utc).timestamp()
    rows.append((sent, float(arrived), written, raised))
    # Alarms are spread over time, not sent back to back.
    sleep(random.uniform(0.01, 0.03))

floor = probe.finish()
if keep:
    with open(keep, "w") as f:
        for sent, arrived, written, raised in rows:
            f.write(f"{sent:.6f} {arrived:.6f} {written if written else 'none'} {raised:.6f}\n")

def report(name, values):
    print(f"{name}: {summary(values)}")
    if not values:
        sys.exit(1)

report("alarm written by the panel -> signal raised at the link",
       [raised - written for _, _, written, raised in rows if written])
report("line to the panel's input -> the link's line read (both pipes included)",
       [arrived - sent for sent, arrived, _, _ in rows])
report("machine floor: one process waking another through a socket pair", floor)
EOF
echo "page faults of the link after the alarms: $(faults)"
echo "== memory after the alarms"
grep -E '^(VmRSS|VmHWM)' "/proc/$link_pid/status"
# VL_KEEP_LOG names a file that receives the link's event log.
if [ -n "${VL_KEEP_LOG:-}" ]; then cp "$work/link.log" "$VL_KEEP_LOG"; fi
if [ ${#link_prefix[@]} -gt 0 ]; then
    kill -KILL "$link_pid" 2>/dev/null || true
    wait "$wrapper_pid" 2>/dev/null || true
fi
