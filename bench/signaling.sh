#!/bin/bash
# How pairhubd relays and how it copes with clients coming and going: one-hop latency (alone and
# beside 1,000 idle joined clients), broadcast throughput with the server's CPU time per delivery,
# memory and threads with 1,000 and 5,000 joined clients, and connect/join/close churn. Every run
# of every case starts a fresh server, so one run's heap does not flatter the next; the figures
# quoted are medians over the runs.
#
#   bench/signaling.sh [--runs N] [--cases "latency_alone latency_idle1000 ..."]
#                      [--quiet-load 0.5] [--quiet-wait SECONDS] [--keep] [SERVER [LOAD]]
#
# SERVER and LOAD default to build/bench/pairhubd and build/bench/pairhub_load; this script
# builds nothing. Only loopback traffic; every wait below has a deadline.
set -euo pipefail
export LC_ALL=C

repo=$(cd "$(dirname "$0")/.." && pwd)
# shellcheck source=bench/script_lib.sh
source "$repo/bench/script_lib.sh"
all_cases="latency_alone latency_idle1000 throughput_1to1 throughput_1to50"
all_cases+=" scale_1000 scale_5000 churn churn_own_streams"
readonly all_cases
runs=3
parse_run_options '2,12p' "$0" "$@"

# Bounds, in seconds. The load tool keeps its own, tighter deadline on every phase; these only
# catch a tool that hangs anyway.
readonly start_limit=10  # server up and listening
readonly run_limit=300   # one load tool run, all phases
readonly stop_limit=15   # SIGINT to process exit

# One descriptor per client on each side, plus headroom; both processes inherit this limit.
readonly needed=$((5000 + 512))
raise_open_files "$needed"

work=$(mktemp -d /tmp/pairhub-signaling.XXXXXX)
trap_cleanup

# The load tool's arguments and the figures kept, per case.
case_args() {
    case $1 in
        latency_alone) echo "latency --round-trips 10000 --warmup 1000" ;;
        latency_idle1000) echo "latency --round-trips 10000 --warmup 1000 --idle-clients 1000" ;;
        throughput_1to1)
            echo "throughput --viewers 1 --messages 200000 --warmup 5000 --window 64" ;;
        throughput_1to50)
            echo "throughput --viewers 50 --messages 20000 --warmup 1000 --window 64" ;;
        scale_1000) echo "scale --clients 1000" ;;
        scale_5000) echo "scale --clients 5000" ;;
        churn) echo "churn --cycles 10000 --in-flight 16 --streams 1" ;;
        churn_own_streams) echo "churn --cycles 10000 --in-flight 16 --streams 0" ;;
    esac
}
case_keys() {
    case $1 in
        latency_*) echo "hop_p50_us hop_p99_us hop_max_us hop_mean_us server_cpu_us_per_relay
            server_cpu_pct tool_cpu_pct idle_connect_and_join_ms" ;;
        throughput_*) echo "deliveries_per_s server_cpu_us_per_delivery server_cpu_pct tool_cpu_pct
            tool_cpu_us_per_delivery" ;;
        scale_*) echo "connect_ms join_ms connect_and_join_ms server_idle_rss_kib
            server_connected_rss_kib server_joined_rss_kib kib_per_client_connected
            kib_per_client_joined kib_per_join server_joined_threads server_joined_fds
            client_rss_kib" ;;
        churn*) echo "cycles_per_s cycle_p50_ms cycle_p99_ms cycles_failed server_cpu_us_per_cycle
            server_before_fds server_after_fds server_before_threads server_after_threads
            server_rss_growth_kib settle_ms" ;;
    esac
}

# One run: fresh server, one load tool run against it, then the server's stop. Leaves one line
# of key=value figures in run_line. Runs in the main shell, so that the exit trap knows every
# process it started.
run_line=""
failures=0
run_once() {
    local name=$1 r=$2 port load_avg args out log status result
    log="$work/server-$name-$r.log"
    out="$work/load-$name-$r.out"
    wait_quiet
    load_avg=$(load1)
    "$server" --port 0 --no-web </dev/null >/dev/null 2>"$log" &
    server_pid=$!
    wait_for_line "$log" 'listening on' "$start_limit" "$server_pid" || fail "server did not start"
    wait_for_sigint_handler "$server_pid" "$start_limit" || fail "server does not catch SIGINT"
    port=$(listen_port "$server_pid") || true
    [[ -n $port ]] || fail "no listening socket found for the server"
    sleep 0.5

    read -r -a args <<<"$(case_args "$name")"
    run_load_then_stop "$out" "$run_limit" server "$load" "${args[@]}" --port "$port" \
        --server-pid "$server_pid"
    status=$load_status

    result=$(figure result "$out")
    if ((status != 0)); then
        ((++failures))
        echo "warning: $name run $r: load tool exit $status, result=${result:-none}," \
            "first_failure=$(figure first_failure "$out")" >&2
    fi
    run_line="case=$name run=$r loadavg=$load_avg result=${result:-none}"
    local key
    for key in $(case_keys "$name"); do
        run_line+=" $key=$(figure "$key" "$out")"
    done
}

describe_build "$server" "$load"
echo "runs=$runs cpus=$(nproc) nofile=$(ulimit -n) date=$(date -u +%Y-%m-%dT%H:%M:%SZ)"
echo "loadavg_before=\"$(cut -d' ' -f1-3 /proc/loadavg)\""
declare -A results
for name in $cases; do
    for ((r = 1; r <= runs; r++)); do
        run_once "$name" "$r"
        echo "$run_line"
        results[$name,$r]=$run_line
    done
done
echo "loadavg_after=\"$(cut -d' ' -f1-3 /proc/loadavg)\""
echo
echo "medians over $runs runs:"
for name in $cases; do
    summary="case=$name"
    for key in loadavg $(case_keys "$name"); do
        values=()
        for ((r = 1; r <= runs; r++)); do
            values+=("$(tr ' ' '\n' <<<"${results[$name,$r]}" | sed -n "s/^$key=//p")")
        done
        summary+=" $key=$(median "${values[@]}")"
    done
    echo "median $summary"
done
((failures == 0)) || { echo "$failures run(s) did not go as expected (see warnings)" >&2; exit 1; }
