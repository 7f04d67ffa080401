# Shell helpers of the benchmark scripts (sourced): peers of ours stopped by
# pid, free loopback ports, waits for a listener. Needs PY (a python3).

# Stops a process of ours by pid: the given signal first, SIGKILL after 10 s.
stop_pid() {
    local pid="$1" sig="$2"
    [ -n "$pid" ] || return 0
    kill -0 "$pid" 2> /dev/null || return 0
    kill "-$sig" "$pid" 2> /dev/null || true
    for _ in $(seq 100); do
        kill -0 "$pid" 2> /dev/null || return 0
        sleep 0.1
    done
    kill -KILL "$pid" 2> /dev/null || true
}

free_port() {
    "$PY" -c 'import socket; s = socket.socket(); s.bind(("127.0.0.1", 0)); print(s.getsockname()[1])'
}

# Waits up to 20 s for a TCP listener on 127.0.0.1:port.
wait_listening() {
    local port="$1"
    for _ in $(seq 200); do
        if "$PY" - "$port" << 'PYEOF'
import sys
want = "0100007F:%04X" % int(sys.argv[1])
with open("/proc/net/tcp") as f:
    sys.exit(0 if any(want in l and " 0A " in l for l in f) else 1)
PYEOF
        then
            return 0
        fi
        sleep 0.1
    done
    return 1
}
