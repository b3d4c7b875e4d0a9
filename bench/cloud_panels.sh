#!/usr/bin/env bash
# The road from many panels to the cloud, measured from outside on one machine: mosquitto with
# TLS on loopback, cloud-sim as the cloud service, VL_PANELS (100) panel-sim panels and
# vigilon-link -debug with a cloud account. Once every panel is logged in and the link is online:
#   - latency: VL_SAMPLES (500) alarms, one at a time, each on the next panel in turn: from the
#     moment panel-sim writes the event into its socket (the "written" stamp it prints, realtime
#     clock, microseconds) to the time cloud-sim stamps on the SignalStruct it received (the same
#     realtime clock, microseconds); p50, p99, max; and from outside, from the moment the "raise"
#     line is written to panel-sim's standard input, which adds panel-sim's wake-up;
#   - storm: VL_STORM (1000) alarms paced evenly over one second, spread over the panels in turn:
#     every one must arrive, in order per panel; the same latency's p50, p99, max;
#   - idle: the link's CPU over VL_IDLE_SECONDS (60) online and idle with every panel (their
#     heartbeats every 20 s and the cloud heartbeat keep flowing), its RSS and its threads.
#   - the road's floor: before the alarms, bench_wake_road's bare road of four sleeping
#     processes (as many wake-ups as the road from a panel to cloud-sim), paced like the alarms,
#     beside the same idle panels: what that road costs this machine with no work on it.
# VL_BUILD picks the build folder (default: build). VL_CPUS (a taskset list, e.g. 0) runs the
# whole bench, link, broker, simulators and driver, on those CPUs only: on virtual machines
# where waking an idle virtual CPU sometimes takes milliseconds, one CPU leaves only the road's
# own work in the figures.
set -euo pipefail
cd "$(dirname "$0")/.."
if [ -n "${VL_CPUS:-}" ] && [ -z "${VL_CPUS_TAKEN:-}" ]; then
    VL_CPUS_TAKEN=1 exec taskset -c "$VL_CPUS" bash "$0" "$@"
fi

panels=${VL_PANELS:-100}
samples=${VL_SAMPLES:-500}
storm=${VL_STORM:-1000}
idle_seconds=${VL_IDLE_SECONDS:-60}

source bench/cloud_road.sh
road_binaries
source bench/common.sh cloud-panels
road_folders
road_broker
road_cloud_sim
road_account

source bench/heartbeats.sh
echo "== starting $panels panels (heartbeats ${VL_HEARTBEATS:-spread})"
for ((n = 1; n <= panels; n++)); do
    serial=$(printf 'QMX8%08d' "$n")
    road_panel "$n" "$serial" --name "Bench $n" $(heartbeat_phase "$n" "$panels")
    road_add_panel "$n" "$serial" "$road_panel_port" "Bench $n"
done
road_link
wait_for "$work/sim.out" 60 '"type": 7,' || { echo "the link did not come online" >&2; exit 1; }
deadline=$((SECONDS + 300))
until [ "$(road_count "$work/link.log" 'configuration published')" -ge "$panels" ]; do
    [ "$SECONDS" -lt "$deadline" ] || { echo "not every panel published" >&2; exit 1; }
    sleep 0.5
done
# Definitions go up 5 s after the last object of each panel; let that traffic pass.
sleep 10
echo "online, $(road_count "$work/link.log" 'logged in') logins," \
    "$(road_count "$work/sim.out" '"source": "/QMA[0-9]+", .*"type": 16,.*"objectId"') definition messages at cloud-sim"

echo "== the road's floor: four sleeping processes over loopback, no work, one stamp every 20-30 ms${VL_CPUS:+ (CPUs $VL_CPUS)}"
if [ -x "$bin/bench_wake_road" ]; then
    "$bin/bench_wake_road" --benchmark_filter='BM_WakeRoad/4/' --benchmark_format=json \
        2> /dev/null | python3 -c '
import json, sys
c = json.load(sys.stdin)["benchmarks"][0]
print("bare road of 4 wake-ups: samples 500  p50 %.3f ms  p99 %.3f ms  max %.3f ms  over 1 ms: %d"
      % (c["p50_ms"], c["p99_ms"], c["max_ms"], c["over_1ms"]))'
else
    echo "no $bin/bench_wake_road (a build with VL_BENCH=ON has it)"
fi

# The driver: writes alarm lines to the panels' inputs and matches them with what cloud-sim
# received. Panel n's input is $work/panel<n>.in; its path at the cloud /QMA8<n, 8 digits>.
python3 - "$work" "$panels" "$samples" "$storm" << 'EOF'
import json, os, re, sys, time
from datetime import datetime, timezone

work, panels, samples, storm = sys.argv[1], int(sys.argv[2]), int(sys.argv[3]), int(sys.argv[4])
sys.path.insert(0, os.path.join(os.getcwd(), "bench"))
from latency import WakeFloor, summary
inputs = {n: os.open(f"{work}/panel{n}.in", os.O_WRONLY) for n in range(1, panels + 1)}
sim_out = open(f"{work}/sim.out")
signal = re.compile(r'"source": "/QMA8(\d{8})[/"].*"type": 9, "body": \{"routeNumber".*"detail": "(3D\d-\d+)"')

def path_number(n): return f"{n:08d}"

def stamp(line):
    t = json.loads(line)["time"]
    return datetime.strptime(t, "%Y-%m-%dT%H:%M:%S.%fZ").replace(tzinfo=timezone.utc).timestamp()

arrived = {}   # (panel, device) -> [(stamp, line order)]
order = 0
def collect():
    global order
    for line in sim_out.readlines():
        m = signal.search(line)
        if m and '"active": 1' in line:
            order += 1
            arrived.setdefault((int(m.group(1)), m.group(2)), []).append((stamp(line), order))

def percentiles(name, values):
    print(f"{name}: {summary(values)}")

# What each panel printed: a "written" stamp per raised alarm, in the order they were raised.
outputs = {n: open(f"{work}/panel{n}.out") for n in range(1, panels + 1)}
raised = {n: [] for n in range(1, panels + 1)}   # devices, in the order raised
written = {}                                     # (panel, device) -> stamp
written_count = {n: 0 for n in range(1, panels + 1)}
stamp_line = re.compile(r'"done":"raise","written":([0-9.]+)')
def collect_written():
    for n, out in outputs.items():
        for line in out.readlines():
            m = stamp_line.search(line)
            if m and written_count[n] < len(raised[n]):
                written[(n, raised[n][written_count[n]])] = float(m.group(1))
                written_count[n] += 1

def raise_alarm(n, device):
    sent = time.time()
    os.write(inputs[n], f"raise alarm {device}\n".encode())
    raised[n].append(device)
    return sent

# The link's own "signal ... raised" lines, per panel in order, to split each sample in two: panel
# to link, and link to cloud-sim. A line names the panel and the card, not the device.
link_log = open(f"{work}/link.log")
link_raised = {n: [] for n in range(1, panels + 1)}
link_line = re.compile(r'^(\S+ \S+Z) .*panel /QMA8(\d{8}): signal 0x[0-9a-f]+ raised for ')
def collect_link():
    for line in link_log.readlines():
        m = link_line.match(line)
        if m:
            at = datetime.strptime(m.group(1), "%Y-%m-%d %H:%M:%S.%fZ")
            link_raised[int(m.group(2))].append(at.replace(tzinfo=timezone.utc).timestamp())

collect()
collect_link()
for stamps in link_raised.values():
    stamps.clear()
print(f"== latency: {samples} alarms one at a time over {panels} panels")
latencies, outside = [], []
sent_at = {}
# The machine's own wake-up floor in the same minutes (bench/latency.py).
probe = WakeFloor()
for k in range(samples):
    n, device = k % panels + 1, f"3D1-{k // panels + 1}"
    sent = raise_alarm(n, device)
    sent_at[(n, device)] = sent
    deadline = time.time() + 10
    probe.sleep(0.01)  # the driver stays off the CPUs while the alarm travels
    while (n, device) not in arrived and time.time() < deadline:
        probe.sleep(0.005)
        collect()
    if (n, device) in arrived:
        outside.append(arrived[(n, device)][0][0] - sent)
    else:
        print(f"lost: panel {n} {device}")
    probe.sleep(0.01)
floor = probe.finish()
collect_written()
collect_link()
latencies = [arrived[key][0][0] - written[key] for key in arrived if key in written]
percentiles("alarm written by the panel -> SignalStruct at cloud-sim", latencies)
# The k-th alarm raised on a panel in this phase is its k-th raised line.
at_link = {}
for n in range(1, panels + 1):
    for device, at in zip(raised[n], link_raised[n]):
        at_link[(n, device)] = at
percentiles("  of which: written by the panel -> signal raised at the link",
            [at_link[key] - written[key] for key in arrived if key in written and key in at_link])
percentiles("  of which: signal raised at the link -> SignalStruct at cloud-sim",
            [arrived[key][0][0] - at_link[key] for key in arrived if key in at_link])
percentiles("line to the panel's input -> SignalStruct at cloud-sim", outside)
percentiles("machine floor: one process waking another through a socket pair", floor)
# A slow sample taken while panel-sim itself was slow to answer its input points at the machine
# (a stalled core), not at the road being measured.
slow = [key for key in arrived if key in written and arrived[key][0][0] - written[key] > 0.001]
stalled = [key for key in slow if key in sent_at and written[key] - sent_at[key] > 0.0007]
print(f"samples over 1 ms: {len(slow)}, of which panel-sim took over 0.7 ms to answer its input: "
      f"{len(stalled)}")

print(f"== storm: {storm} alarms over 1 s spread over {panels} panels")
time.sleep(2)
collect()
sent = {}
start = time.time()
for k in range(storm):
    target = start + k / storm
    while (now := time.time()) < target:
        time.sleep(min(0.0005, target - now))
    n, device = k % panels + 1, f"3D2-{k // panels + 1}"
    sent[(n, device)] = raise_alarm(n, device)
print(f"written in {time.time() - start:.3f} s")
deadline = time.time() + 60
while time.time() < deadline and not all(key in arrived for key in sent):
    time.sleep(0.05)
    collect()
missing = [key for key in sent if key not in arrived]
duplicated = [key for key in sent if len(arrived.get(key, [])) > 1]
out_of_order = 0
for n in range(1, panels + 1):
    mine = [(arrived[key][0][1], int(key[1].split("-")[1])) for key in sent
            if key[0] == n and key in arrived]
    devices = [d for _, d in sorted(mine)]
    out_of_order += devices != sorted(devices)
print(f"arrived {len(sent) - len(missing)} of {len(sent)}, duplicated {len(duplicated)}, "
      f"panels out of order {out_of_order}")
collect_written()
percentiles("storm alarm written by the panel -> SignalStruct at cloud-sim",
            [arrived[key][0][0] - written[key] for key in sent if key in arrived and key in written])
percentiles("storm line to the panel's input -> SignalStruct at cloud-sim",
            [arrived[key][0][0] - sent[key] for key in sent if key in arrived])
EOF

echo "== CPU of vigilon-link online and idle with $panels panels over $idle_seconds s"
sleep 5
road_idle_cpu "$idle_seconds"
