#!/usr/bin/env bash
# The cloud link measured from outside, on one machine: mosquitto with TLS on loopback, cloud-sim
# as the cloud service and vigilon-link -debug with a cloud account. Once the link is online:
#   - VL_SAMPLES (50) information requests typed into cloud-sim, one at a time: the time from the
#     request written to cloud-sim's standard input to the answer it prints (cloud-sim -> broker
#     -> link -> its server -> link -> broker -> cloud-sim), median and p99;
#   - the same broker's one-hop time: mosquitto_pub to mosquitto_sub, median and p99;
#   - VL_ALARMS (100) alarms raised at once on one panel-sim panel: every signal goes up on the
#     telemetry queue's one channel, each held until cloud-sim confirms it, so the rate at which
#     cloud-sim prints them is the confirmed frames per second of one channel;
#   - the link's CPU over VL_IDLE_SECONDS (60) of idle, online with the cloud.
# cloud-sim stamps lines in microseconds. VL_BUILD picks the build folder (default: build).
set -euo pipefail
cd "$(dirname "$0")/.."

samples=${VL_SAMPLES:-50}
alarms=${VL_ALARMS:-100}
idle_seconds=${VL_IDLE_SECONDS:-60}

source bench/cloud_road.sh
road_binaries
source bench/common.sh cloud
road_folders
road_broker
road_cloud_sim
sim_fd=$road_sim_fd
road_account
# One panel, for the alarms.
road_panel 1 QMX800000001 --name Bench
panel_fd=${road_panel_fd[1]}
road_add_panel 1 QMX800000001 "$road_panel_port" Bench
road_link
link_pid=$road_link_pid
port=$road_broker_port
wait_for "$work/sim.out" 30 '"type": 7' || { echo "the link did not come online" >&2; tail -3 "$work/sim.out" "$work/link.log" "$work/mosquitto.log" >&2; exit 1; }
wait_for "$work/link.log" 60 'configuration published' || { echo "the panel did not publish" >&2; exit 1; }
sleep 6  # the panel's definitions go up 5 s after the last of them

percentiles() {  # numbers on stdin -> "median X ms  p99 Y ms"
    sort -n | awk '{ v[NR] = $1 } END {
        if (NR == 0) { print "no samples"; exit 1 }
        p99 = int(0.99 * NR + 0.999); if (p99 < 1) p99 = 1
        med = (NR % 2) ? v[(NR + 1) / 2] : (v[NR / 2] + v[NR / 2 + 1]) / 2
        printf "samples %d  median %.2f ms  p99 %.2f ms  max %.2f ms\n", NR, med, v[p99], v[NR] }'
}
stamp_ms() {  # an ISO time "2026-12-15T16:17:20.645123Z" -> milliseconds since the epoch
    local t=${1%Z}
    echo "$(date -u -d "${t%.*}" +%s)${t##*.}" | sed 's/\(...\)$/.\1/'
}

echo "== information request round trip through the broker and the link"
: > "$work/round"
for ((k = 1; k <= samples; k++)); do
    before=$(grep -c '"answers": "info"' "$work/sim.out" || true)
    sent=$EPOCHREALTIME
    echo "info path=/" >&"$sim_fd"
    deadline=$((SECONDS + 10))
    until [ "$(grep -c '"answers": "info"' "$work/sim.out" || true)" -gt "$before" ]; do
        [ "$SECONDS" -lt "$deadline" ] || { echo "no answer to request $k" >&2; break; }
        sleep 0.002
    done
    line=$(grep '"answers": "info"' "$work/sim.out" | sed -n "$((before + 1))p")
    [ -n "$line" ] || continue
    at=$(sed 's/.*"time": "\([^"]*\)".*/\1/' <<< "$line")
    awk -v s="$sent" -v r="$(stamp_ms "$at")" 'BEGIN { printf "%.3f\n", r - s * 1000 }' >> "$work/round"
done
percentiles < "$work/round"

echo "== the broker's own one hop: mosquitto_pub -> mosquitto_sub (TLS)"
tls=(--cafile "$work/ca.pem" -h localhost -p "$port" -u cloud -P "$(cat "$work/cloud-password")")
: > "$work/hop"
mosquitto_sub "${tls[@]}" -t bench/hop -F '%U %p' > "$work/hop.out" 2>/dev/null &
sub_pid=$!
pids+=("$sub_pid")
sleep 1
# One connection (-l): each line is published as it is read, stamped just before.
for ((k = 1; k <= samples; k++)); do
    echo "$EPOCHREALTIME"
    sleep 0.02
done | mosquitto_pub "${tls[@]}" -t bench/hop -l
sleep 1
awk '{ printf "%.3f\n", ($1 - $2) * 1000 }' "$work/hop.out" | percentiles

echo "== $alarms alarms at once on one panel: confirmed signals per second on the one channel"
pattern='"type": 9, "body": {"routeNumber".*"active": 1'
before=$(grep -c -- "$pattern" "$work/sim.out" || true)
start=$EPOCHREALTIME
for ((k = 1; k <= alarms; k++)); do echo "raise alarm 3D1-$k"; done >&"$panel_fd"
deadline=$((SECONDS + 120))
until [ "$(grep -c -- "$pattern" "$work/sim.out" || true)" -ge $((before + alarms)) ]; do
    [ "$SECONDS" -lt "$deadline" ] || break
    sleep 0.01
done
got=$(($(grep -c -- "$pattern" "$work/sim.out" || true) - before))
last=$(grep -- "$pattern" "$work/sim.out" | tail -1 | sed 's/.*"time": "\([^"]*\)".*/\1/')
awk -v n="$got" -v s="$start" -v e="$(stamp_ms "$last")" 'BEGIN {
    d = (e - s * 1000) / 1000; printf "%d signals at cloud-sim in %.3f s: %.0f confirmed frames/s\n", n, d, n / d }'

echo "== CPU of vigilon-link online and idle over $idle_seconds s"
road_idle_cpu "$idle_seconds"
echo "heartbeats seen by cloud-sim: $(grep -c '"type": 3,' "$work/sim.out" || true)"
