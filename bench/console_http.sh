#!/bin/bash
# Console files under load: requests per second for one small file, one request per connection
# (the server closes each), against nginx serving the same directory with keep-alive off, in the
# same run. Runs alternate between the two servers so that other work on the machine falls on
# both; the figures quoted are medians.
#
#   bench/console_http.sh [--runs N] [--seconds S] [--connections C] [--size BYTES] [SERVER]
#
# SERVER defaults to build/bench/pairhubd (a Release build; this script builds nothing). Needs
# wrk and nginx (Debian packages wrk and nginx-light). Only loopback traffic; every wait below
# has a deadline.
set -euo pipefail
export LC_ALL=C

repo=$(cd "$(dirname "$0")/.." && pwd)
# shellcheck source=bench/script_lib.sh
source "$repo/bench/script_lib.sh"
runs=5
seconds=5
connections=32
size=4096
positional=()
while (($#)); do
    case $1 in
        --runs) runs=${2:?--runs needs a value}; shift 2 ;;
        --seconds) seconds=${2:?--seconds needs a value}; shift 2 ;;
        --connections) connections=${2:?--connections needs a value}; shift 2 ;;
        --size) size=${2:?--size needs a value}; shift 2 ;;
        -h|--help) sed -n '2,11p' "$0"; exit 0 ;;
        -*) echo "unknown option: $1" >&2; exit 2 ;;
        *) positional+=("$1"); shift ;;
    esac
done
server=${positional[0]:-$repo/build/bench/pairhubd}
[[ $runs =~ ^[1-9][0-9]?$ ]] || { echo "--runs must be 1 to 99" >&2; exit 2; }
[[ $seconds =~ ^[1-9][0-9]?$ ]] || { echo "--seconds must be 1 to 99" >&2; exit 2; }
[[ $connections =~ ^[1-9][0-9]{0,3}$ ]] || { echo "--connections must be 1 to 9999" >&2; exit 2; }
[[ $size =~ ^[0-9]{1,9}$ ]] || { echo "--size takes a byte count" >&2; exit 2; }
[[ -x $server ]] || { echo "not built: $server (see bench/README.md)" >&2; exit 2; }
wrk=$(command -v wrk) || { echo "needs wrk (apt-get install wrk)" >&2; exit 2; }
nginx=$(command -v nginx || echo /usr/sbin/nginx)
[[ -x $nginx ]] || { echo "needs nginx (apt-get install nginx-light)" >&2; exit 2; }

readonly start_limit=10 stop_limit=15
readonly run_limit=$((seconds + 30))

work=$(mktemp -d /tmp/pairhub-console.XXXXXX)
server_pid="" nginx_pid="" timer_pid=""
main_shell=$BASHPID
cleanup() {
    [[ $BASHPID == "$main_shell" ]] || return 0
    local pid
    for pid in $server_pid $nginx_pid $timer_pid; do
        kill -KILL "$pid" 2>/dev/null || true
    done
    for pid in $server_pid $nginx_pid $timer_pid; do
        wait "$pid" 2>/dev/null || true
    done
    [[ -n ${KEEP_WORK:-} ]] && echo "kept $work" >&2 && return 0
    rm -rf "$work"
}
trap cleanup EXIT
trap 'exit 130' INT TERM

fail() {
    echo "FAILED: $*" >&2
    exit 1
}

# The served directory: the file under test and a page, so that both servers see a usable root.
root=$work/root
mkdir -p "$root"
head -c "$size" /dev/urandom >"$root/asset.bin"
echo '<!doctype html><title>bench</title>' >"$root/index.html"
# nginx's workers drop to an unprivileged user when it is started as root.
chmod 755 "$work" "$root"
chmod 644 "$root"/*

# A free loopback port for nginx: bound by the kernel, released, then taken by nginx at once.
free_port() {
    python3 -c 'import socket; s = socket.socket(); s.bind(("127.0.0.1", 0)); print(s.getsockname()[1])'
}

start_pairhubd() {
    "$server" --port 0 --webroot "$root" --credentials "$work/credentials.json" \
        </dev/null >"$work/pairhubd.log" 2>&1 &
    server_pid=$!
    wait_for_line "$work/pairhubd.log" "signaling hub listening" "$start_limit" "$server_pid" ||
        fail "pairhubd did not start: $(cat "$work/pairhubd.log")"
    port=$(listen_port "$server_pid") || fail "no listening port for pairhubd"
}

stop_pairhubd() {
    kill -INT "$server_pid"
    wait_bounded "$server_pid" "$stop_limit" || fail "pairhubd did not stop"
    server_pid=""
}

# Its usual production form for static files (sendfile, one worker per core, no access log), with
# keep-alive off so that it too answers one request per connection.
start_nginx() {
    port=$(free_port)
    mkdir -p "$work/nginx"
    cat >"$work/nginx/nginx.conf" <<CONF
daemon off;
worker_processes auto;
pid $work/nginx/nginx.pid;
error_log $work/nginx/error.log;
events { worker_connections 4096; }
http {
    access_log off;
    sendfile on;
    tcp_nopush on;
    keepalive_timeout 0;
    client_body_temp_path $work/nginx/body;
    server {
        listen 127.0.0.1:$port;
        root $root;
    }
}
CONF
    "$nginx" -p "$work/nginx" -c "$work/nginx/nginx.conf" >"$work/nginx.log" 2>&1 &
    nginx_pid=$!
    local deadline=$((SECONDS + start_limit))
    until curl -fsS -o /dev/null "http://127.0.0.1:$port/asset.bin" 2>/dev/null; do
        kill -0 "$nginx_pid" 2>/dev/null || fail "nginx did not start: $(cat "$work/nginx.log")"
        ((SECONDS < deadline)) || fail "nginx did not answer"
        sleep 0.05
    done
}

stop_nginx() {
    kill -QUIT "$nginx_pid"
    wait_bounded "$nginx_pid" "$stop_limit" || fail "nginx did not stop"
    nginx_pid=""
}

# Both must hand out the same bytes, or the comparison means nothing.
check_file() {
    curl -fsS "http://127.0.0.1:$port/asset.bin" | cmp -s - "$root/asset.bin" ||
        fail "$1 served something else than the file"
}

# measure NAME: one wrk run against $port; prints requests per second.
measure() {
    local out=$work/wrk-$1.txt rate errors
    "$wrk" -t 2 -c "$connections" -d "${seconds}s" --timeout 5s \
        "http://127.0.0.1:$port/asset.bin" >"$out" 2>&1 &
    local wrk_pid=$!
    wait_bounded "$wrk_pid" "$run_limit" || fail "wrk did not end"
    ((bounded_status == 0)) || fail "wrk failed: $(cat "$out")"
    errors=$(awk '/Non-2xx/ { print $NF }' "$out")
    [[ -z $errors ]] || fail "$1 answered $errors requests with an error"
    rate=$(awk '/^Requests\/sec:/ { print $2 }' "$out")
    [[ -n $rate ]] || fail "no rate from wrk: $(cat "$out")"
    echo "$rate"
}

median() {
    sort -g | awk '{ v[NR] = $1 } END { print (NR % 2) ? v[(NR + 1) / 2] : (v[NR / 2] + v[NR / 2 + 1]) / 2 }'
}

ours=() theirs=()
for ((run = 1; run <= runs; run++)); do
    start_pairhubd
    check_file pairhubd
    rate=$(measure pairhubd)
    stop_pairhubd
    ours+=("$rate")
    start_nginx
    check_file nginx
    rate2=$(measure nginx)
    stop_nginx
    theirs+=("$rate2")
    echo "run $run: pairhubd $rate req/s, nginx $rate2 req/s"
done
ours_median=$(printf '%s\n' "${ours[@]}" | median)
theirs_median=$(printf '%s\n' "${theirs[@]}" | median)
echo "file_bytes=$size connections=$connections seconds=$seconds runs=$runs"
echo "pairhubd_requests_per_s=$ours_median"
echo "nginx_requests_per_s=$theirs_median"
awk -v a="$ours_median" -v b="$theirs_median" 'BEGIN { printf "ratio=%.3f\n", a / b }'
