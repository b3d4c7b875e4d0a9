# Shared by the bench scripts: a throw-away work folder ($work, named after $1), processes
# started by the script ($pids, stopped by their own id on exit), extra clean-up commands
# ($on_exit) and wait_for. Source it after `cd` to the checkout.
work=$(mktemp -d "/tmp/vigilon-$1-XXXXXX")
pids=()
on_exit=()
cleanup() {
    local p c
    for c in "${on_exit[@]}"; do eval "$c" 2>/dev/null || true; done
    for p in "${pids[@]}"; do kill -TERM "$p" 2>/dev/null || true; done
    for p in "${pids[@]}"; do wait "$p" 2>/dev/null || true; done
    rm -rf "$work"
}
trap cleanup EXIT
trap 'exit 130' INT TERM

# Waits up to $2 seconds for a line matching $3 in file $1.
wait_for() {
    local deadline=$((SECONDS + $2))
    until grep -q -- "$3" "$1" 2>/dev/null; do
        [ "$SECONDS" -lt "$deadline" ] || return 1
        sleep 0.05
    done
}
