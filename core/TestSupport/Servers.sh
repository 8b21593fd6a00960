# Sourced by the TestData.sh scripts that start servers on 127.0.0.1: each
# server in its own session, its pid in $out/pids, stopped again only while
# that pid still runs a program of $out. Needs $out (an absolute folder).

# True while the pid runs a program of $out (a zombie's command line is empty).
runs_ours() {
    [ -r "/proc/$1/cmdline" ] && tr '\0' ' ' <"/proc/$1/cmdline" | grep -qF "$out/"
}

# The servers recorded in pids: only while that pid still runs one of them;
# back once each has ended (5 s at most), its ports and files free again.
stop_recorded() {
    [ -f "$out/pids" ] || return 0
    local pid stopped=()
    while read -r pid; do
        if runs_ours "$pid"; then
            kill "$pid" 2>/dev/null || true
            stopped+=("$pid")
        fi
    done <"$out/pids"
    for pid in "${stopped[@]}"; do
        for _ in $(seq 50); do runs_ours "$pid" || break; sleep 0.1; done
    done
}

# Ports below the system's ephemeral range, so that no socket bound to port 0
# (the scripted peers', the clients') can take one before its server has it.
free_ports() {
    python3 -c "
import random, socket
ports = []
while len(ports) < $1:
    p = random.randrange(20000, 32000)
    s = socket.socket()
    try:
        s.bind(('127.0.0.1', p))
        if p not in ports: ports.append(p)
    except OSError:
        pass
    s.close()
print(' '.join(map(str, ports)))"
}

# Waits at most 5 s for a LISTEN socket on 127.0.0.1 at the port, without
# connecting to it (socat serves one connection only).
listening() {
    python3 - "$1" <<'PY'
import sys, time
port = int(sys.argv[1])
deadline = time.time() + 5
while time.time() < deadline:
    with open("/proc/net/tcp") as f:
        if any(l.split()[1] == "0100007F:%04X" % port and l.split()[3] == "0A" for l in f.readlines()[1:]):
            sys.exit(0)
    time.sleep(0.1)
sys.exit(1)
PY
}

start() {  # a server in its own session, detached from this script's output
    setsid "$@" </dev/null >>"$out/servers.log" 2>&1 &
    echo $! >>"$out/pids"
}

stop_last() {
    kill "$(tail -1 "$out/pids")" 2>/dev/null || true
}

# lighttpd over $out/www on a free loopback port, under timeout $lifetime,
# with the configuration lines given; sets lighttpd_port and lighttpd_pid.
start_lighttpd() {
    for attempt in 1 2 3; do
        read -r lighttpd_port < <(free_ports 1)
        {
            echo "server.document-root = \"$out/www\""
            echo 'server.bind = "127.0.0.1"'
            # Files are replaced within a second: a cached stat would serve the old bytes.
            echo 'server.stat-cache-engine = "disable"'
            echo "server.port = $lighttpd_port"
            printf '%s\n' "$@"
        } >"$out/lighttpd.conf"
        start timeout "$lifetime" lighttpd -D -f "$out/lighttpd.conf"
        if listening "$lighttpd_port"; then
            lighttpd_pid=$(tail -1 "$out/pids")
            return 0
        fi
        stop_last
    done
    echo "lighttpd did not start: see servers.log" >&2
    return 1
}
