# The whole road on one machine, in pieces shared by scripts/demo and the cloud benches: the
# link's folders below $work, mosquitto with TLS on a free loopback port (a throw-away CA and
# certificate), cloud-sim as the cloud service, panel-sim panels and the cloud account.
# Source it, set $bin to the folder of our executables (road_binaries) and source bench/common.sh
# (it gives $work, $pids, $on_exit and wait_for), then call the pieces in order: road_folders, road_broker,
# road_cloud_sim, road_account, road_panel... Every process started goes into $pids; the
# descriptors of their standard inputs are closed on exit.

road_account_user=site@example.com
# The site's own broker account (every site has one; the cloud service has "cloud").
road_site_user=site-1

# The executables of the build folder $VL_BUILD (default: build); sets $bin.
road_binaries() {
    local build=${VL_BUILD:-build}
    [[ $build == /* ]] || build=$(pwd)/$build
    bin=$build/bin
    local exe
    for exe in vigilon-link vigilonctl cloud-sim panel-sim; do
        [ -x "$bin/$exe" ] || { echo "missing $bin/$exe (scripts/dev-build $build)" >&2; exit 1; }
    done
}
road_client_id=demo-site

# The link's data, program and runtime folders below $work; the machine's own are never used.
road_folders() {
    export ProgramData=$work/ProgramData ProgramFiles=$work/ProgramFiles
    export TELVAR_RUNTIME_DIR=$work/run TELVAR_SYSTEMD_DIR=$work/systemd
    unset NOTIFY_SOCKET INVOCATION_ID
    mkdir -p "$ProgramData" "$ProgramFiles/Telvar" "$TELVAR_RUNTIME_DIR" "$TELVAR_SYSTEMD_DIR"
}

road_free_port() {
    python3 -c 'import socket; s = socket.socket(); s.bind(("127.0.0.1", 0)); print(s.getsockname()[1])'
}

# A test CA and a certificate for "localhost"; mosquitto with TLS on a free loopback port, with
# two accounts: the site's (the password the gateway derives from its setting) and the cloud's,
# each client id tied to its account, and an access list: only the cloud's account publishes to
# gateway queues, a site's account publishes only to the cloud's queue and reads only its own
# queue (added by road_site_acl once the link has told its address). Writes the link's broker
# settings, the password protected with vigilonctl protect. Sets road_broker_port and
# road_broker_pid.
road_broker() {
    openssl req -x509 -newkey rsa:2048 -nodes -days 2 -subj /CN=RoadCA -keyout "$work/ca.key" \
        -out "$work/ca.pem" 2>/dev/null
    echo "subjectAltName=DNS:localhost" > "$work/ext.cnf"
    openssl req -newkey rsa:2048 -nodes -subj /CN=localhost -keyout "$work/server.key" \
        -out "$work/server.csr" 2>/dev/null
    openssl x509 -req -days 2 -in "$work/server.csr" -CA "$work/ca.pem" -CAkey "$work/ca.key" \
        -CAcreateserial -extfile "$work/ext.cnf" -out "$work/server.pem" 2>/dev/null

    local setting derived
    setting=$(openssl rand -hex 12)
    derived=$(printf %s "$setting" | openssl dgst -sha256 -binary | base64 | cut -c1-12)
    openssl rand -hex 12 > "$work/cloud-password"
    mosquitto_passwd -b -c "$work/passwd" "$road_site_user" "$derived"
    mosquitto_passwd -b "$work/passwd" cloud "$(cat "$work/cloud-password")"
    cat > "$work/acl" << EOF
# An account may do only what its block lists. The cloud service reads its queue and publishes
# to the gateways' queues; the site publishes to the cloud's queue and reads its own queue (the
# line road_site_acl adds).
user cloud
topic read telemetry
topic write +
user $road_site_user
topic write telemetry
EOF
    road_broker_port=$(road_free_port)
    # mosquitto drops to user "mosquitto" when started as root unless told otherwise; it then
    # could not read the key below $work.
    {
        [ "$(id -u)" -eq 0 ] && echo "user root"
        cat << EOF
allow_anonymous false
# Small messages back to back (an acknowledgement, then a confirmation) would otherwise wait
# behind delayed acknowledgements.
set_tcp_nodelay true
password_file $work/passwd
acl_file $work/acl
listener $road_broker_port 127.0.0.1
# A client's id is its account's name: no account can take over another's session. (A listener
# setting: before the first listener line it would open a default listener on port 1883.)
use_username_as_clientid true
cafile $work/ca.pem
certfile $work/server.pem
keyfile $work/server.key
EOF
    } > "$work/mosquitto.conf"
    road_broker_start
    local protected
    protected=$(printf '%s\n' "$setting" | "$bin/vigilonctl" protect)
    ( umask 077
      echo "<settings><config host=\"localhost:$road_broker_port\" user=\"$road_site_user\"" \
          "password=\"$protected\" caFile=\"$work/ca.pem\"/></settings>" \
          > "$ProgramFiles/Telvar/config.xml" )
}

# The site's account may read its own queue only: the link's cloud address, which the running
# link tells through vigilonctl status. Added to the access list, which mosquitto reads again on
# SIGHUP; until then the broker refuses the link's subscription and the link tries again 10 s
# later.
road_site_acl() {
    local deadline=$((SECONDS + 20)) address=
    until [ -n "$address" ]; do
        [ "$SECONDS" -lt "$deadline" ] || { echo "the link did not tell its cloud address" >&2; return 1; }
        address=$("$bin/vigilonctl" status --json 2>/dev/null |
            python3 -c 'import json, sys; print(json.load(sys.stdin)["link"]["address"])' 2>/dev/null) || true
        [ -n "$address" ] || sleep 0.1
    done
    printf 'topic read %s\n' "$address" >> "$work/acl"  # the site's block is the last one
    kill -HUP "$road_broker_pid"
    road_site_address=$address
}

# (Re)starts mosquitto with the configuration road_broker wrote; waits for its listener.
road_broker_start() {
    mosquitto -c "$work/mosquitto.conf" >> "$work/mosquitto.log" 2>&1 &
    road_broker_pid=$!
    pids+=("$road_broker_pid")
    local deadline=$((SECONDS + 10))
    until (exec 3<> "/dev/tcp/127.0.0.1/$road_broker_port") 2>/dev/null; do
        [ "$SECONDS" -lt "$deadline" ] || { echo "mosquitto did not start" >&2; return 1; }
        sleep 0.05
    done
}

road_broker_stop() {
    kill -TERM "$road_broker_pid" 2>/dev/null || true
    wait "$road_broker_pid" 2>/dev/null || true
}

# cloud-sim on the broker with the one account it accepts; requests go in through $road_sim_fd,
# every frame it receives is a line of $work/sim.out. Waits until it is connected.
road_cloud_sim() {
    openssl rand -hex 12 > "$work/account-password"
    mkfifo "$work/sim.in"
    "$bin/cloud-sim" --broker "localhost:$road_broker_port" --ca-file "$work/ca.pem" \
        --identity "$work/sim-id" --user cloud --password-file "$work/cloud-password" \
        --account-user "$road_account_user" --account-password-file "$work/account-password" \
        --client-id "$road_client_id" < "$work/sim.in" > "$work/sim.out" 2>&1 &
    pids+=("$!")
    exec {road_sim_fd}> "$work/sim.in"
    on_exit+=('exec {road_sim_fd}>&-')
    wait_for "$work/sim.out" 20 '"event": "connected"' || { echo "cloud-sim did not connect" >&2; return 1; }
}

# The cloud account of the link, its password read from standard input (never the command line).
road_account() {
    "$bin/vigilonctl" config set-account --user "$road_account_user" < "$work/account-password" > /dev/null
}

# panel-sim number $1 with serial $2 on a free port (its TFTP port is the session port + 1000,
# which may be taken: then another port is tried), further arguments passed on. Its commands go
# in through ${road_panel_fd[$1]}, its reports are lines of $work/panel$1.out. Sets
# road_panel_port.
declare -A road_panel_fd
road_panel() {
    local n=$1 serial=$2 attempt p fd
    shift 2
    for attempt in 1 2 3 4 5; do
        rm -f "$work/panel$n.in" "$work/panel$n.out"
        mkfifo "$work/panel$n.in"
        "$bin/panel-sim" --listen 127.0.0.1:0 --serial "$serial" --user-code 1234 "$@" \
            < "$work/panel$n.in" > "$work/panel$n.out" 2>&1 &
        p=$!
        exec {fd}> "$work/panel$n.in"
        if wait_for "$work/panel$n.out" 5 '"listening"'; then
            pids+=("$p")
            road_panel_fd[$n]=$fd
            on_exit+=("exec $fd>&-")
            road_panel_port=$(sed -n 's/.*"listening":"127.0.0.1:\([0-9]*\)".*/\1/p' "$work/panel$n.out" | head -1)
            return 0
        fi
        exec {fd}>&-
        kill -TERM "$p" 2>/dev/null || true
        wait "$p" 2>/dev/null || true
    done
    echo "panel-sim $n did not start" >&2
    return 1
}

# Adds panel $1 (serial $2, listening on port $3) to the link's configuration.
road_add_panel() {
    # Networked panels report their serial with the family letter X; the link addresses them by
    # the base model's prefix (QMA), which is what their heartbeats are checked against.
    echo 1234 | "$bin/vigilonctl" config add-panel --address "QMA${2#QMX}" --ip 127.0.0.1 \
        --port "$3" --name "${4:-Panel $1}" > /dev/null
}

# vigilon-link -debug; its event lines go to $work/link.log. Sets road_link_pid, and gives the
# site's account its queue (road_site_acl).
road_link() {
    "$bin/vigilon-link" -debug 2> "$work/link.log" &
    road_link_pid=$!
    pids+=("$road_link_pid")
    road_site_acl
}

# The link's CPU (user + system) over $1 seconds, as a share of one core; then its RSS and
# thread count.
road_idle_cpu() {
    local ticks t0 t1 w0 w1
    ticks=$(getconf CLK_TCK)
    t0=$(awk '{ print $14 + $15 }' "/proc/$road_link_pid/stat")
    w0=$EPOCHREALTIME
    sleep "$1"
    t1=$(awk '{ print $14 + $15 }' "/proc/$road_link_pid/stat")
    w1=$EPOCHREALTIME
    awk -v t="$((t1 - t0))" -v hz="$ticks" -v w0="$w0" -v w1="$w1" 'BEGIN {
        printf "utime+stime: %d ticks = %.2f s over %.1f s wall = %.3f%% of one core\n",
            t, t / hz, w1 - w0, 100 * t / hz / (w1 - w0) }'
    grep -E '^(VmRSS|Threads)' "/proc/$road_link_pid/status"
}

# Counts the lines of file $1 that match the extended regular expression $2.
road_count() {
    grep -cE -- "$2" "$1" 2>/dev/null || true
}
