#!/bin/bash
# What TLS costs pairhubd, and what having it on costs the clients that do not use it. Three
# ways to reach the server, each against a fresh server process:
#   off_ws   a server started without --tls, over ws://
#   on_ws    a server started with --tls, over ws:// (the same port serves both)
#   on_wss   a server started with --tls, over wss://
# Cases: one-hop latency, 1-to-1 and 1-to-50 throughput with the server's CPU time per delivery
# (the arguments of bench/signaling.sh), and new connections per second with the server's CPU
# time per handshake. Round by round, every case runs each way in turn, the order rotating from
# one round to the next, so a drift of the machine's load touches all three alike. The figures
# quoted are medians over the rounds, and the ratios on_wss / on_ws and on_ws / off_ws of those
# medians. Each run also says how much CPU the rest of the machine took meanwhile.
#
#   bench/tls.sh [--runs N] [--cases "latency_alone throughput_1to1 ..."] [--quiet-load 0.5]
#                [--quiet-wait SECONDS] [--keep] [SERVER [LOAD]]
#
# SERVER and LOAD default to build/bench/pairhubd and build/bench/pairhub_load; this script
# builds nothing. Every server gets a credential table in the script's temporary folder, so the
# TLS servers keep their certificate there; it is made by one server start before the timed runs
# and must be the same after them. Only loopback traffic; every wait below has a deadline.
set -euo pipefail
export LC_ALL=C

repo=$(cd "$(dirname "$0")/.." && pwd)
# shellcheck source=bench/script_lib.sh
source "$repo/bench/script_lib.sh"
readonly all_cases="latency_alone throughput_1to1 throughput_1to50 handshakes"
readonly all_ways="off_ws on_ws on_wss"
runs=5
parse_run_options '2,20p' "$0" "$@"

# Bounds, in seconds. The load tool keeps its own, tighter deadline on every phase; these only
# catch a tool that hangs anyway.
readonly start_limit=10  # server up and listening (the first TLS start makes a key too)
readonly run_limit=300   # one load tool run, all phases
readonly stop_limit=15   # SIGINT to process exit

# 50 viewers and a publisher, or 16 connections in flight, and headroom.
raise_open_files 1024

work=$(mktemp -d /tmp/pairhub-tls.XXXXXX)
trap_cleanup
readonly credentials=$work/credentials.json
readonly certificate=$work/tls-certificate.pem

# The load tool's arguments (those of bench/signaling.sh for the relay cases) and the figures
# kept, per case.
case_args() {
    case $1 in
        latency_alone) echo "latency --round-trips 10000 --warmup 1000" ;;
        throughput_1to1)
            echo "throughput --viewers 1 --messages 200000 --warmup 5000 --window 64" ;;
        throughput_1to50)
            echo "throughput --viewers 50 --messages 20000 --warmup 1000 --window 64" ;;
        handshakes) echo "handshakes --connections 10000 --in-flight 16" ;;
    esac
}
case_keys() {
    case $1 in
        latency_*) echo "hop_p50_us hop_p99_us server_cpu_us_per_relay tool_cpu_pct" ;;
        throughput_*) echo "deliveries_per_s server_cpu_us_per_delivery server_cpu_pct
            tool_cpu_us_per_delivery tool_cpu_pct" ;;
        handshakes) echo "handshakes_per_s handshake_p50_ms handshake_p99_ms tls_p50_ms
            upgrade_p50_ms server_cpu_us_per_handshake server_cpu_pct tool_cpu_us_per_handshake
            tool_cpu_pct" ;;
    esac
}

# start_server WAY LOG: a fresh server for that way into server_pid, listening; its port in port.
port=""
start_server() {
    local way=$1 log=$2 tls=()
    [[ $way == on_* ]] && tls=(--tls)
    "$server" --port 0 --no-web --credentials "$credentials" ${tls[@]+"${tls[@]}"} \
        </dev/null >/dev/null 2>"$log" &
    server_pid=$!
    wait_for_line "$log" 'listening on' "$start_limit" "$server_pid" || fail "server did not start"
    if ((${#tls[@]})); then
        wait_for_line "$log" 'TLS on the same port' "$start_limit" "$server_pid" ||
            fail "server did not turn TLS on (see $log)"
    elif grep -q 'TLS on the same port' "$log"; then
        fail "a server started without --tls has TLS on"
    fi
    wait_for_sigint_handler "$server_pid" "$start_limit" || fail "server does not catch SIGINT"
    port=$(listen_port "$server_pid") || true
    [[ -n $port ]] || fail "no listening socket found for the server"
}

# CPU time in clock ticks: that of every process on the machine (user, nice and system), and that
# of this script's own children that have been waited for (the servers and the load tool among
# them). The difference over a run is what other work on the machine took meanwhile: the
# one-minute load average says how busy the machine was before a run, this says how busy it was
# during it.
ticks_per_s=$(getconf CLK_TCK)
readonly ticks_per_s
machine_ticks() { awk '/^cpu / { print $2 + $3 + $4; exit }' /proc/stat; }
# `times` itself runs in this shell: in a command substitution it would report the subshell's
# children, none of them ours.
children_ticks() {
    times >"$work/times"
    awk -v hz="$ticks_per_s" 'NR == 2 {
        split($1, u, /[ms]/); split($2, s, /[ms]/)
        printf "%.0f\n", ((u[1] + s[1]) * 60 + u[2] + s[2]) * hz }' "$work/times"
}

# One run: fresh server, one load tool run against it, then the server's stop. Leaves one line
# of key=value figures in run_line. Runs in the main shell, so that the exit trap knows every
# process it started.
run_line=""
failures=0
run_once() {
    local name=$1 way=$2 r=$3 load_avg args scheme=() out log status result
    local machine0 machine1 started others
    log="$work/server-$name-$way-$r.log"
    out="$work/load-$name-$way-$r.out"
    [[ $way == *_wss ]] && scheme=(--tls)
    wait_quiet
    load_avg=$(load1)
    machine0=$(machine_ticks)
    children_ticks >"$work/children0"
    started=$EPOCHREALTIME
    start_server "$way" "$log"
    sleep 0.5

    read -r -a args <<<"$(case_args "$name")"
    run_load_then_stop "$out" "$run_limit" server "$load" "${args[@]}" \
        ${scheme[@]+"${scheme[@]}"} --port "$port" --server-pid "$server_pid"
    status=$load_status
    machine1=$(machine_ticks)
    children_ticks >"$work/children1"
    others=$(awk -v m="$((machine1 - machine0))" \
        -v c="$(($(<"$work/children1") - $(<"$work/children0")))" \
        -v t="$(awk -v a="$started" -v b="$EPOCHREALTIME" 'BEGIN { print b - a }')" \
        -v hz="$ticks_per_s" 'BEGIN { v = 100 * (m - c) / (t * hz); printf "%.0f", v < 0 ? 0 : v }')

    result=$(figure result "$out")
    if ((status != 0)); then
        ((++failures))
        echo "warning: $name $way round $r: load tool exit $status, result=${result:-none}," \
            "failure=$(figure failure "$out") first_failure=$(figure first_failure "$out")" >&2
    fi
    run_line="round=$r case=$name way=$way loadavg=$load_avg others_cpu_pct=$others"
    run_line+=" result=${result:-none}"
    local key
    for key in $(case_keys "$name"); do
        run_line+=" $key=$(figure "$key" "$out")"
    done
}

describe_build "$server" "$load"
echo "runs=$runs cpus=$(nproc) date=$(date -u +%Y-%m-%dT%H:%M:%SZ)"

# The first TLS start makes the key and the self-signed certificate; made here, untimed, so that
# no timed start pays for it.
start_server on_ws "$work/server-first.log"
kill -INT "$server_pid" 2>/dev/null || true
wait_bounded "$server_pid" "$stop_limit" || echo "warning: the first server needed SIGKILL" >&2
server_pid=""
[[ -s $certificate ]] || fail "no certificate at $certificate after the first TLS start"
certificate_sum=$(sha256sum "$certificate")
echo "certificate=$(openssl x509 -in "$certificate" -noout -text 2>/dev/null |
    sed -n 's/^ *Public Key Algorithm: *//p;s/^ *NIST CURVE: *//p' | paste -sd' ' || true)"

echo "loadavg_before=\"$(cut -d' ' -f1-3 /proc/loadavg)\""
declare -A results
read -r -a ways <<<"$all_ways"
for ((r = 1; r <= runs; r++)); do
    for name in $cases; do
        for ((i = 0; i < ${#ways[@]}; i++)); do
            way=${ways[(i + r - 1) % ${#ways[@]}]}
            run_once "$name" "$way" "$r"
            echo "$run_line"
            results[$name,$way,$r]=$run_line
        done
    done
done
echo "loadavg_after=\"$(cut -d' ' -f1-3 /proc/loadavg)\""
[[ $(sha256sum "$certificate") == "$certificate_sum" ]] ||
    fail "the certificate changed during the runs: some timed start made a new one"

# The median of one figure over the rounds.
median_of() {
    local name=$1 way=$2 key=$3 values=() r
    for ((r = 1; r <= runs; r++)); do
        values+=("$(tr ' ' '\n' <<<"${results[$name,$way,$r]}" | sed -n "s/^$key=//p")")
    done
    median "${values[@]}"
}

whole() { awk -v v="$1" 'BEGIN { if (v ~ /^-?[0-9.]+$/) printf "%.0f", v; else printf "%s", v }'; }
ratio() {
    awk -v a="$1" -v b="$2" 'BEGIN {
        if (a ~ /^-?[0-9.]+$/ && b ~ /^-?[0-9.]+$/ && b + 0 != 0) printf "%.2f", a / b
        else printf "-" }'
}

echo
echo "medians over $runs round(s); wss/ws = on_wss / on_ws, on/off = on_ws / off_ws (below 1 is"
echo "better for times and CPU, above 1 for rates):"
printf '%-17s %-28s %10s %10s %10s %7s %7s\n' case figure off_ws on_ws on_wss wss/ws on/off
for name in $cases; do
    for key in $(case_keys "$name") others_cpu_pct; do
        off=$(median_of "$name" off_ws "$key")
        on=$(median_of "$name" on_ws "$key")
        wss=$(median_of "$name" on_wss "$key")
        if [[ $key == *_per_s ]]; then
            # Rates are whole numbers; the median of an even count of them need not be.
            off=$(whole "$off")
            on=$(whole "$on")
            wss=$(whole "$wss")
        fi
        printf '%-17s %-28s %10s %10s %10s %7s %7s\n' "$name" "$key" "$off" "$on" "$wss" \
            "$(ratio "$wss" "$on")" "$(ratio "$on" "$off")"
    done
done
((failures == 0)) || { echo "$failures run(s) did not go as expected (see warnings)" >&2; exit 1; }
