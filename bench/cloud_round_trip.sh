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
# cloud-sim stamps lines in whole milliseconds. VL_BUILD picks the build folder (default: build).
set -euo pipefail
cd "$(dirname "$0")/.."

samples=${VL_SAMPLES:-50}
alarms=${VL_ALARMS:-100}
idle_seconds=${VL_IDLE_SECONDS:-60}
build=${VL_BUILD:-build}
[[ $build == /* ]] || build=$(pwd)/$build
bin=$build/bin
for exe in vigilon-link vigilonctl cloud-sim panel-sim; do
    [ -x "$bin/$exe" ] || { echo "missing $bin/$exe (scripts/dev-build $build)" >&2; exit 1; }
done

source bench/common.sh cloud
sim_fd= panel_fd=
on_exit+=('[ -n "$sim_fd" ] && exec {sim_fd}>&-' '[ -n "$panel_fd" ] && exec {panel_fd}>&-')
export ProgramData=$work/ProgramData ProgramFiles=$work/ProgramFiles
export TELVAR_RUNTIME_DIR=$work/run TELVAR_SYSTEMD_DIR=$work/systemd
unset NOTIFY_SOCKET INVOCATION_ID
mkdir -p "$ProgramData" "$ProgramFiles/Telvar" "$TELVAR_RUNTIME_DIR" "$TELVAR_SYSTEMD_DIR"

# A test CA and a broker certificate for "localhost".
openssl req -x509 -newkey rsa:2048 -nodes -days 2 -subj /CN=BenchCA -keyout "$work/ca.key" \
    -out "$work/ca.pem" 2>/dev/null
echo "subjectAltName=DNS:localhost" > "$work/ext.cnf"
openssl req -newkey rsa:2048 -nodes -subj /CN=localhost -keyout "$work/server.key" \
    -out "$work/server.csr" 2>/dev/null
openssl x509 -req -days 2 -in "$work/server.csr" -CA "$work/ca.pem" -CAkey "$work/ca.key" \
    -CAcreateserial -extfile "$work/ext.cnf" -out "$work/server.pem" 2>/dev/null

# The gateway logs in with the password it derives from its setting.
setting="bench-broker-setting"
derived=$(printf %s "$setting" | openssl dgst -sha256 -binary | base64 | cut -c1-12)
mosquitto_passwd -b -c "$work/passwd" gateway "$derived"
mosquitto_passwd -b "$work/passwd" cloud cloud-secret
port=$(python3 -c 'import socket; s = socket.socket(); s.bind(("127.0.0.1", 0)); print(s.getsockname()[1])')
cat > "$work/mosquitto.conf" << EOF
user root
allow_anonymous false
# Small messages back to back (an acknowledgement, then a confirmation) would otherwise wait
# behind delayed acknowledgements.
set_tcp_nodelay true
password_file $work/passwd
listener $port 127.0.0.1
cafile $work/ca.pem
certfile $work/server.pem
keyfile $work/server.key
EOF
mosquitto -c "$work/mosquitto.conf" > "$work/mosquitto.log" 2>&1 &
pids+=("$!")
echo "<settings><config host=\"localhost:$port\" user=\"gateway\" password=\"$setting\"" \
    "caFile=\"$work/ca.pem\"/></settings>" > "$ProgramFiles/Telvar/config.xml"

echo cloud-secret > "$work/cloud-password"
echo "bench account 1" > "$work/account-password"
mkfifo "$work/sim.in"
"$bin/cloud-sim" --broker "localhost:$port" --ca-file "$work/ca.pem" --identity "$work/sim-id" \
    --user cloud --password-file "$work/cloud-password" --account-user bench@example.com \
    --account-password-file "$work/account-password" --client-id bench-site \
    < "$work/sim.in" > "$work/sim.out" 2>&1 &
pids+=("$!")
exec {sim_fd}> "$work/sim.in"
wait_for "$work/sim.out" 20 '"event": "connected"' || { echo "cloud-sim did not connect" >&2; exit 1; }

echo "bench account 1" | "$bin/vigilonctl" config set-account --user bench@example.com > /dev/null
# One panel, for the alarms.
mkfifo "$work/panel.in"
"$bin/panel-sim" --listen 127.0.0.1:0 --serial QMX800000001 --user-code 1234 --name Bench \
    < "$work/panel.in" > "$work/panel.out" 2>&1 &
pids+=("$!")
exec {panel_fd}> "$work/panel.in"
wait_for "$work/panel.out" 5 '"listening"' || { echo "panel-sim did not start" >&2; exit 1; }
panel_port=$(sed -n 's/.*"listening":"127.0.0.1:\([0-9]*\)".*/\1/p' "$work/panel.out")
echo 1234 | "$bin/vigilonctl" config add-panel --address QMA800000001 --ip 127.0.0.1 \
    --port "$panel_port" --name Bench > /dev/null
"$bin/vigilon-link" -debug 2> "$work/link.log" &
link_pid=$!
pids+=("$link_pid")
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
stamp_ms() {  # an ISO time "2026-12-15T16:17:20.645Z" -> milliseconds since the epoch
    local t=${1%Z}
    echo "$(date -u -d "${t%.*}" +%s)${t##*.}"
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
echo "(answers are stamped in whole milliseconds: each sample is within -1..0 ms of the truth)"

echo "== the broker's own one hop: mosquitto_pub -> mosquitto_sub (TLS)"
tls=(--cafile "$work/ca.pem" -h localhost -p "$port" -u cloud -P cloud-secret)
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
ticks=$(getconf CLK_TCK)
cpu_ticks() { awk '{ print $14 + $15 }' "/proc/$link_pid/stat"; }
t0=$(cpu_ticks)
w0=$EPOCHREALTIME
sleep "$idle_seconds"
t1=$(cpu_ticks)
w1=$EPOCHREALTIME
awk -v t="$((t1 - t0))" -v hz="$ticks" -v w0="$w0" -v w1="$w1" 'BEGIN {
    printf "utime+stime: %d ticks = %.2f s over %.1f s wall = %.3f%% of one core\n",
        t, t / hz, w1 - w0, 100 * t / hz / (w1 - w0) }'
echo "heartbeats seen by cloud-sim: $(grep -c '"type": 3,' "$work/sim.out" || true)"
grep -E '^(VmRSS|Threads)' "/proc/$link_pid/status"
