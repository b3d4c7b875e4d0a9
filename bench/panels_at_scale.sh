#!/usr/bin/env bash
# The link with many panels on loopback: starts VL_PANELS (100) panel-sim panels, adds them with
# vigilonctl, runs vigilon-link -debug, waits until every panel communicates, then measures
#   - the service's memory (VmRSS, VmHWM),
#   - its CPU at idle (heartbeats only) over VL_IDLE_SECONDS (60),
#   - the latency from an alarm written by a panel to the link's "signal ... raised" line for it
#     (VL_SAMPLES (60) alarms, one at a time, spread over the panels): median and p99, from the
#     panel's and the link's own microsecond stamps, and from outside (see below).
# Each line from the link's standard error is stamped again the moment it arrives.
# Everything lives below a throw-away folder (ProgramData, ProgramFiles, runtime, unit folders);
# every process started here is stopped by its own id on exit. VL_BUILD picks the build folder
# (default: the first of build-main, build that holds vigilon-link, vigilonctl and panel-sim).
# VL_LINK_PREFIX runs the link under a tool, e.g. "heaptrack -o /tmp/scale": the figures are
# then read from the link itself, and at the end the link is killed (SIGKILL) so that a heap
# profile ends with what the link held, its "leaked" memory.
set -euo pipefail
cd "$(dirname "$0")/.."

panels=${VL_PANELS:-100}
idle_seconds=${VL_IDLE_SECONDS:-60}
samples=${VL_SAMPLES:-60}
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

work=$(mktemp -d /tmp/vigilon-scale-XXXXXX)
pids=()
fds=()
cleanup() {
    local fd p
    for fd in "${fds[@]}"; do exec {fd}>&- 2>/dev/null || true; done
    for p in "${pids[@]}"; do kill -TERM "$p" 2>/dev/null || true; done
    for p in "${pids[@]}"; do wait "$p" 2>/dev/null || true; done
    rm -rf "$work"
}
trap cleanup EXIT
trap 'exit 130' INT TERM

export ProgramData=$work/ProgramData ProgramFiles=$work/ProgramFiles
export TELVAR_RUNTIME_DIR=$work/run TELVAR_SYSTEMD_DIR=$work/systemd
unset NOTIFY_SOCKET INVOCATION_ID
mkdir -p "$ProgramData" "$ProgramFiles" "$TELVAR_RUNTIME_DIR" "$TELVAR_SYSTEMD_DIR"
echo "work folder: $work"

# Waits up to $2 seconds for a line matching $3 in file $1.
wait_for() {
    local deadline=$((SECONDS + $2))
    until grep -q -- "$3" "$1" 2>/dev/null; do
        [ "$SECONDS" -lt "$deadline" ] || return 1
        sleep 0.05
    done
}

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
            < "$work/sim$n.in" > "$work/sim$n.out" 2>&1 &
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

echo "== starting $panels panels"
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
if [ ${#link_prefix[@]} -gt 0 ]; then
    # The tool starts the link as a child of its own (or of a child of its own).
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
# Two measures per alarm:
#   - the goal's: from panel-sim writing the event into its socket (its "written" stamp) to the
#     link raising the signal (the stamp its event line starts with), both to the microsecond;
#   - from outside: from the write to the panel's standard input to the arrival of the link's
#     line at the reader, which adds panel-sim's wake-up and both pipes.
: > "$work/samples"
for ((k = 1; k <= samples; k++)); do
    n=$(((k - 1) % panels + 1))
    # The signal line names the panel and the card, not the device, so a sample is the next
    # alarm line for that panel.
    pattern="panel /${sim_address[n]}: signal 0x[0-9a-f]* raised for "
    before=$(grep -c -- "$pattern" "$work/link.log" || true)
    written_before=$(grep -c '"done":"raise","written"' "$work/sim$n.out" || true)
    sent=$EPOCHREALTIME
    echo "raise alarm 3D1-$k" >&"${sim_fd[n]}"
    # The driver stays off the CPUs while the alarm travels: a grep started at once would
    # compete with the panel and the link for the machine's two cores.
    sleep 0.01
    deadline=$((SECONDS + 10))
    until [ "$(grep -c -- "$pattern" "$work/link.log" || true)" -gt "$before" ]; do
        [ "$SECONDS" -lt "$deadline" ] || break
        sleep 0.01
    done
    line=$(grep -- "$pattern" "$work/link.log" | sed -n "$((before + 1))p")
    if [ -z "$line" ]; then
        echo "no signal for alarm 3D1-$k on panel $n" >&2
        continue
    fi
    written=$(grep '"done":"raise","written"' "$work/sim$n.out" | sed -n "$((written_before + 1))p" |
        sed -n 's/.*"written":\([0-9.]*\).*/\1/p')
    read -r arrived day time _ <<< "$line"
    echo "$sent $arrived ${written:-none} $day $time" >> "$work/samples"
done
[ -z "${VL_KEEP_SAMPLES:-}" ] || cp "$work/samples" "$VL_KEEP_SAMPLES"
python3 - "$work/samples" << 'EOF'
import sys
from datetime import datetime, timezone

outside, link = [], []
for row in open(sys.argv[1]):
    sent, arrived, written, day, time = row.split()
    outside.append(float(arrived) - float(sent))
    if written != "none":
        raised = datetime.strptime(f"{day} {time}", "%Y-%m-%d %H:%M:%S.%fZ")
        link.append(raised.replace(tzinfo=timezone.utc).timestamp() - float(written))

def report(name, values):
    if not values:
        print(f"{name}: no samples")
        sys.exit(1)
    values.sort()
    pick = lambda q: values[min(len(values) - 1, max(0, int(q * len(values) + 0.999) - 1))]
    print(f"{name}: samples {len(values)}  median {pick(0.5) * 1000:.3f} ms  "
          f"p99 {pick(0.99) * 1000:.3f} ms  min {values[0] * 1000:.3f} ms  max {values[-1] * 1000:.3f} ms"
          f"  over 1 ms: {sum(v > 0.001 for v in values)}")

report("alarm written by the panel -> signal raised at the link", link)
report("line to the panel's input -> the link's line read (both pipes included)", outside)
EOF
echo "== memory after the alarms"
grep -E '^(VmRSS|VmHWM)' "/proc/$link_pid/status"
# VL_KEEP_LOG names a file that receives the link's event log.
if [ -n "${VL_KEEP_LOG:-}" ]; then cp "$work/link.log" "$VL_KEEP_LOG"; fi
if [ ${#link_prefix[@]} -gt 0 ]; then
    kill -KILL "$link_pid" 2>/dev/null || true
    wait "$wrapper_pid" 2>/dev/null || true
fi
