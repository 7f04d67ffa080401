#!/bin/sh
# Runs a test program in a network namespace of its own when the machine
# allows one: its loopback is private (no port clashes with tests running
# beside it) and routes multicast. Otherwise the program runs as it is and
# is told so (TAVRIX_NO_NETNS=1), so that tests needing the namespace skip.
if unshare -n true 2>/dev/null; then
    exec unshare -n sh -c 'ip link set lo up && ip route add 224.0.0.0/4 dev lo && exec "$0" "$@"' "$@"
fi
TAVRIX_NO_NETNS=1 exec "$@"
