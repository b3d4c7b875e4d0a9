# Shared by the bench scripts that start many panel-sim panels (source it).

# Panels keep clocks of their own, so by default (VL_HEARTBEATS=spread) the first heartbeat of
# panel $1 of $2 comes at its own point of the 20 s period, evenly spread, and so do the later
# ones. With VL_HEARTBEATS=aligned every panel sends its first a whole period after its login:
# the link logs them all in within a second, so all of them then send together, which on this
# two-core machine puts a hundred simulators on the cores at once.
heartbeat_phase() {
    [ "${VL_HEARTBEATS:-spread}" = aligned ] && return 0
    local phase=$((($1 - 1) * 20000 / $2))
    printf -- '--first-heartbeat %d.%03d' $((phase / 1000)) $((phase % 1000))
}
