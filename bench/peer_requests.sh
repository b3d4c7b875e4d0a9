#!/usr/bin/env bash
# Two telvar-peer processes on loopback, B asking A: B sends VL_REQUESTS (2000) frames from a
# --send file (version, information and route-list requests in turn) once the link is up, and
# the script measures, from B's own output, the time from the first frame sent to the last answer
# printed: requests per second through two routers, one TLS link and A's server route, and the
# mean time per request. Also each peer's memory (VmRSS) at the end.
# VL_BUILD picks the build folder (default build-main; it must hold bin/telvar-peer).
set -euo pipefail
cd "$(dirname "$0")/.."

requests=${VL_REQUESTS:-2000}
build=${VL_BUILD:-build-main}
[[ $build == /* ]] || build=$(pwd)/$build
peer=$build/bin/telvar-peer
[ -x "$peer" ] || { echo "missing $peer (scripts/dev-build $build --target telvar-peer)" >&2; exit 1; }

source bench/common.sh peers
export ProgramData=$work/ProgramData
mkdir -p "$ProgramData"
echo "bench link password" > "$work/password"

"$peer" --name A --password-file "$work/password" --listen 0 --data "$work/a" > "$work/a.out" &
pids+=($!)
wait_for "$work/a.out" 20 '"listening"' || { echo "A did not start" >&2; exit 1; }
port=$(grep -o '"port": [0-9]*' "$work/a.out" | head -1 | grep -o '[0-9]*$')

for ((i = 0; i < requests; i++)); do
    case $((i % 3)) in
        0) type='{"type": 58, "body": {}}' ;;
        1) type='{"type": 9, "body": {}}' ;;
        2) type='{"type": 4, "body": {"type": 5, "body": {}}}' ;;
    esac
    echo "{\"protocol\": 6, \"source\": \"\", \"destination\": \"/B/A\", \"message\": $type}"
done > "$work/requests.jsonl"

# B's lines are stamped as they arrive (nanoseconds since the epoch).
"$peer" --name B --password-file "$work/password" --connect "127.0.0.1:$port" \
    --send "$work/requests.jsonl" --data "$work/b" \
    > >(perl -MTime::HiRes=time -ne 'BEGIN { $| = 1 } printf("%d %s", time() * 1e9, $_)' \
        > "$work/b.out") &
pids+=($!)

answers() {
    local n
    n=$(grep -c '"route": "/A", "frame": {[^}]*"destination": "", "message": {"type": \(59\|10\|4\),' "$work/b.out" 2>/dev/null) || true
    echo "${n:-0}"
}
deadline=$((SECONDS + 120))
until [ "$(answers)" -ge "$requests" ]; do
    [ "$SECONDS" -lt "$deadline" ] || { echo "only $(answers) of $requests answers" >&2; exit 1; }
    sleep 0.2
done

first=$(grep -m1 '"event": "sent"' "$work/b.out" | cut -d' ' -f1)
last=$(grep '"destination": "", "message": {"type": \(59\|10\|4\),' "$work/b.out" | tail -1 | cut -d' ' -f1)
elapsed_ns=$((last - first))
awk -v n="$requests" -v ns="$elapsed_ns" 'BEGIN {
    printf "requests answered: %d in %.1f ms: %.0f requests/s, %.1f us per request\n",
        n, ns / 1e6, n / (ns / 1e9), ns / 1e3 / n }'
for p in $(pgrep -f "$work/a|$work/b" || true); do
    printf 'VmRSS of %s: %s\n' "$(tr '\0' ' ' < /proc/$p/cmdline | cut -c1-60)" \
        "$(grep VmRSS /proc/$p/status | awk '{print $2, $3}')"
done
