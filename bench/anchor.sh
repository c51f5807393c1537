#!/bin/bash
# pairhubd against the anchor: a plain single-threaded Node.js relay on the `ws` package
# (bench/anchor/relay.mjs), both driven by the same load tool with the same arguments. One-hop
# latency (free to use both cores, and with server and tool sharing core 0), and 1-to-1 and
# 1-to-50 throughput with the server's CPU time per delivery. Round by round, every case runs
# against each server in turn, each against a fresh server process; the order of the two flips
# from one round to the next. The figures quoted are medians over the rounds, and the ratios
# pairhubd / anchor of those medians.
#
#   bench/anchor.sh [--runs N] [--cases "latency latency_core0 ..."] [--keep] [SERVER [LOAD]]
#
# SERVER and LOAD default to build/bench/pairhubd and build/bench/pairhub_load; this script
# builds nothing. The anchor runs on `node` (or $NODE); its node_modules are installed with
# `npm ci` when missing. Only loopback traffic besides that; every wait below has a deadline.
set -euo pipefail
export LC_ALL=C

repo=$(cd "$(dirname "$0")/.." && pwd)
# shellcheck source=bench/script_lib.sh
source "$repo/bench/script_lib.sh"
readonly all_cases="latency latency_core0 throughput_1to1 throughput_1to50"
readonly anchor_dir=$repo/bench/anchor
runs=4
cases=$all_cases
keep=0
positional=()
while (($#)); do
    case $1 in
        --runs) runs=${2:?--runs needs a value}; shift 2 ;;
        --cases) cases=${2:?--cases needs a list}; shift 2 ;;
        --keep) keep=1; shift ;;
        -h|--help) sed -n '2,14p' "$0"; echo "cases: $all_cases"; exit 0 ;;
        -*) echo "unknown option: $1" >&2; exit 2 ;;
        *) positional+=("$1"); shift ;;
    esac
done
server=${positional[0]:-$repo/build/bench/pairhubd}
load=${positional[1]:-$repo/build/bench/pairhub_load}
node=${NODE:-node}
[[ $runs =~ ^[1-9][0-9]?$ ]] || { echo "--runs must be 1 to 99" >&2; exit 2; }
for c in $cases; do
    [[ " $all_cases " == *" $c "* ]] || { echo "unknown case: $c" >&2; exit 2; }
done
for binary in "$server" "$load"; do
    [[ -x $binary ]] || { echo "not built: $binary (see bench/README.md)" >&2; exit 2; }
done
node=$(command -v "$node") || { echo "node not found (set NODE)" >&2; exit 2; }
if [[ " $cases " == *" latency_core0 "* ]]; then
    command -v taskset >/dev/null || { echo "latency_core0 needs taskset (util-linux)" >&2; exit 2; }
fi

# Bounds, in seconds. The load tool keeps its own, tighter deadline on every phase; these only
# catch a tool that hangs anyway.
readonly start_limit=10   # server up and listening
readonly run_limit=300    # one load tool run, all phases
readonly stop_limit=15    # SIGINT to process exit
readonly install_limit=300  # npm ci

# 50 viewers and a publisher on each side, and headroom.
raise_open_files 1024

if [[ ! -f $anchor_dir/node_modules/ws/package.json ]]; then
    echo "installing the anchor's node_modules (npm ci)" >&2
    (cd "$anchor_dir" && timeout "$install_limit" npm ci --no-audit --no-fund --loglevel=error) >&2 ||
        fail "npm ci in $anchor_dir"
fi
ws_version=$(sed -n 's/^ *"version": *"\([^"]*\)".*/\1/p' "$anchor_dir/node_modules/ws/package.json")

work=$(mktemp -d /tmp/pairhub-anchor.XXXXXX)
trap_cleanup

# The load tool's arguments (those of bench/signaling.sh for the same cases) and the figures
# kept, per case.
case_args() {
    case $1 in
        latency|latency_core0) echo "latency --round-trips 10000 --warmup 1000" ;;
        throughput_1to1)
            echo "throughput --viewers 1 --messages 200000 --warmup 5000 --window 64" ;;
        throughput_1to50)
            echo "throughput --viewers 50 --messages 20000 --warmup 1000 --window 64" ;;
    esac
}
case_keys() {
    case $1 in
        latency*) echo "hop_p50_us hop_p99_us server_cpu_us_per_relay" ;;
        throughput_1to1) echo "deliveries_per_s server_cpu_us_per_delivery" ;;
        throughput_1to50) echo "messages_per_s deliveries_per_s server_cpu_us_per_delivery" ;;
    esac
}
# Both processes of a case on core 0, or wherever the scheduler puts them.
pin() {
    case $1 in
        latency_core0) echo "taskset -c 0" ;;
        *) echo "" ;;
    esac
}

# One run: a fresh server of the kind asked for, one load tool run against it, then the
# server's stop. Leaves one line of key=value figures in run_line. Runs in the main shell, so
# that the exit trap knows every process it started.
run_line=""
failures=0
run_once() {
    local name=$1 kind=$2 r=$3 port load_avg args pinning out log status result
    log="$work/$kind-$name-$r.log"
    out="$work/load-$kind-$name-$r.out"
    read -r -a pinning <<<"$(pin "$name")"
    load_avg=$(load1)
    if [[ $kind == pairhubd ]]; then
        ${pinning[@]+"${pinning[@]}"} "$server" --port 0 --no-web </dev/null >/dev/null 2>"$log" &
    else
        ${pinning[@]+"${pinning[@]}"} "$node" "$anchor_dir/relay.mjs" --port 0 \
            </dev/null >/dev/null 2>"$log" &
    fi
    # taskset execs the server, so this is the server's own pid, the one whose CPU time counts.
    server_pid=$!
    wait_for_line "$log" 'listening on' "$start_limit" "$server_pid" || fail "$kind did not start"
    wait_for_sigint_handler "$server_pid" "$start_limit" || fail "$kind does not catch SIGINT"
    port=$(listen_port "$server_pid") || true
    [[ -n $port ]] || fail "no listening socket found for $kind"
    sleep 0.5

    read -r -a args <<<"$(case_args "$name")"
    run_load_then_stop "$out" "$run_limit" "$kind" ${pinning[@]+"${pinning[@]}"} "$load" \
        "${args[@]}" --port "$port" --server-pid "$server_pid"
    status=$load_status

    result=$(figure result "$out")
    if ((status != 0)); then
        ((++failures))
        echo "warning: $name on $kind, round $r: load tool exit $status," \
            "result=${result:-none}, failure=$(figure failure "$out")" \
            "first_failure=$(figure first_failure "$out")" >&2
    fi
    run_line="round=$r case=$name server=$kind loadavg=$load_avg result=${result:-none}"
    local key
    for key in $(case_keys "$name"); do
        run_line+=" $key=$(figure "$key" "$out")"
    done
}

describe_build "$server" "$load"
echo "anchor=$anchor_dir/relay.mjs node=$("$node" --version) ws=$ws_version"
echo "runs=$runs cpus=$(nproc) date=$(date -u +%Y-%m-%dT%H:%M:%SZ)"
echo "loadavg_before=\"$(cut -d' ' -f1-3 /proc/loadavg)\""
declare -A results
# Round by round, every case in each, so that a drift of the machine's load touches both
# servers and every case alike; which server goes first flips every round.
for ((r = 1; r <= runs; r++)); do
    if ((r % 2)); then order="pairhubd anchor"; else order="anchor pairhubd"; fi
    for name in $cases; do
        for kind in $order; do
            run_once "$name" "$kind" "$r"
            echo "$run_line"
            results[$name,$kind,$r]=$run_line
        done
    done
done
echo "loadavg_after=\"$(cut -d' ' -f1-3 /proc/loadavg)\""

# The median of one figure over the rounds.
median_of() {
    local name=$1 kind=$2 key=$3 values=() r
    for ((r = 1; r <= runs; r++)); do
        values+=("$(tr ' ' '\n' <<<"${results[$name,$kind,$r]}" | sed -n "s/^$key=//p")")
    done
    median "${values[@]}"
}

whole() { awk -v v="$1" 'BEGIN { if (v ~ /^-?[0-9.]+$/) printf "%.0f", v; else printf "%s", v }'; }

echo
echo "medians over $runs round(s); ratio = pairhubd / anchor (below 1 is better for times and"
echo "CPU, above 1 for rates):"
printf '%-17s %-27s %12s %12s %7s\n' case figure pairhubd anchor ratio
for name in $cases; do
    for key in $(case_keys "$name"); do
        ours=$(median_of "$name" pairhubd "$key")
        theirs=$(median_of "$name" anchor "$key")
        if [[ $key == *_per_s ]]; then
            # Rates are whole numbers; the median of an even count of them need not be.
            ours=$(whole "$ours")
            theirs=$(whole "$theirs")
        fi
        ratio=$(awk -v a="$ours" -v b="$theirs" 'BEGIN {
            if (a ~ /^-?[0-9.]+$/ && b ~ /^-?[0-9.]+$/ && b + 0 != 0) printf "%.2f", a / b
            else printf "-" }')
        printf '%-17s %-27s %12s %12s %7s\n' "$name" "$key" "$ours" "$theirs" "$ratio"
    done
done
((failures == 0)) || { echo "$failures run(s) did not go as expected (see warnings)" >&2; exit 1; }
