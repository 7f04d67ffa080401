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

# A free loopback port: free_port [tcp|udp] (tcp by default).
free_port() {
    "$PY" -c 'import socket, sys; t = socket.SOCK_DGRAM if sys.argv[1] == "udp" else socket.SOCK_STREAM
s = socket.socket(socket.AF_INET, t); s.bind(("127.0.0.1", 0)); print(s.getsockname()[1])' "${1:-tcp}"
}

# Waits up to 20 s for a socket bound to 127.0.0.1:port: wait_port tcp|udp port
# (a TCP one must be listening).
wait_port() {
    local table="$1" port="$2"
    for _ in $(seq 200); do
        if "$PY" - "$table" "$port" << 'PYEOF'
import sys
table, want = sys.argv[1], "0100007F:%04X" % int(sys.argv[2])
state = " 0A " if table == "tcp" else ""
with open("/proc/net/" + table) as f:
    sys.exit(0 if any(want in l and state in l for l in f) else 1)
PYEOF
        then
            return 0
        fi
        sleep 0.1
    done
    return 1
}

# Waits up to 20 s for a TCP listener on 127.0.0.1:port.
wait_listening() {
    wait_port tcp "$1"
}

# A live nginx-rtmp on loopback (nothing recorded) under DIR: its port in
# RTMP_PORT and its pid in NGINX_PID, set here rather than printed, so that
# the caller's shell keeps the pid to stop it.
start_nginx_rtmp() {
    local dir="$1"
    RTMP_PORT="$(free_port tcp)"
    mkdir -p "$dir"
    cat > "$dir/nginx.conf" << NGINX_CONF_END
load_module /usr/lib/nginx/modules/ngx_rtmp_module.so;
daemon off;
master_process off;
pid $dir/nginx.pid;
error_log $dir/error.log;
events { worker_connections 64; }
rtmp { server { listen 127.0.0.1:$RTMP_PORT; application live { live on; } } }
NGINX_CONF_END
    setsid nginx -p "$dir" -c "$dir/nginx.conf" -e "$dir/error.log" > /dev/null 2>&1 &
    NGINX_PID=$!
    wait_port tcp "$RTMP_PORT" || { echo "nginx did not start" >&2; return 1; }
}
