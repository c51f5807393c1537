#!/bin/bash
# What one hostile client does to everyone else: the one-hop latency of an unrelated
# publisher/viewer pair while a client floods the server with joins (re-joins of a protected
# stream, fresh protections, fresh ids, connections that join 64 ids and leave), and a storm of
# 1,000 devices joining their protected streams at once. The quiet baseline is measured in the
# same run, so every figure can be set against it. Every run of every case starts a fresh server
# with a fresh credential table; the figures quoted are medians over the runs.
#
#   bench/hostile.sh [--runs N] [--cases "quiet rejoin_1 ..."] [--duration SECONDS]
#                    [--idle-below PERCENT] [--idle-wait SECONDS] [--keep] [SERVER [LOAD]]
#
# SERVER and LOAD default to build/bench/pairhubd and build/bench/pairhub_load; the credential
# table for the storm is made by make_credential_table beside LOAD. This script builds nothing.
# Only loopback traffic; every wait below has a deadline.
set -euo pipefail
export LC_ALL=C

repo=$(cd "$(dirname "$0")/.." && pwd)
# shellcheck source=bench/script_lib.sh
source "$repo/bench/script_lib.sh"
all_cases="quiet rejoin_1 rejoin_8 rejoin_64 protect fresh_ids many_ids_shared many_ids_own"
all_cases+=" storm_1000"
readonly all_cases
runs=3
cases=$all_cases
duration=10
idle_below=15
idle_wait=0
keep=0
positional=()
while (($#)); do
    case $1 in
        --runs) runs=${2:?--runs needs a value}; shift 2 ;;
        --cases) cases=${2:?--cases needs a list}; shift 2 ;;
        --duration) duration=${2:?--duration needs a value}; shift 2 ;;
        --idle-below) idle_below=${2:?--idle-below needs a value}; shift 2 ;;
        --idle-wait) idle_wait=${2:?--idle-wait needs a value}; shift 2 ;;
        --keep) keep=1; shift ;;
        -h|--help) sed -n '2,13p' "$0"; echo "cases: $all_cases"; exit 0 ;;
        -*) echo "unknown option: $1" >&2; exit 2 ;;
        *) positional+=("$1"); shift ;;
    esac
done
server=${positional[0]:-$repo/build/bench/pairhubd}
load=${positional[1]:-$repo/build/bench/pairhub_load}
table_maker=$(dirname "$load")/make_credential_table
[[ $runs =~ ^[1-9][0-9]?$ ]] || { echo "--runs must be 1 to 99" >&2; exit 2; }
if ! [[ $duration =~ ^[0-9]+$ ]] || ((duration < 1 || duration > 600)); then
    echo "--duration takes whole seconds from 1 to 600" >&2
    exit 2
fi
if ! [[ $idle_wait =~ ^[0-9]+$ && $idle_below =~ ^[0-9]+$ ]] || ((idle_wait > 3600)); then
    echo "--idle-wait takes whole seconds up to 3600, --idle-below a whole percentage" >&2
    exit 2
fi
for c in $cases; do
    [[ " $all_cases " == *" $c "* ]] || { echo "unknown case: $c" >&2; exit 2; }
done
for binary in "$server" "$load" "$table_maker"; do
    [[ -x $binary ]] || { echo "not built: $binary (see bench/README.md)" >&2; exit 2; }
done

# Bounds, in seconds. The load tool keeps its own, tighter deadline on every phase; these only
# catch a tool that hangs anyway.
readonly start_limit=10              # server up and listening
readonly run_limit=$((duration + 200))  # one load tool run, all phases
readonly stop_limit=15               # SIGINT to process exit
readonly storm_publishers=1000

# The storm's 1,000 connections, on both sides, and headroom.
readonly needed=2048
raise_open_files "$needed"

work=$(mktemp -d /tmp/pairhub-hostile.XXXXXX)
trap_cleanup

# Percentage of both cores busy over the last second, from /proc/stat. Taken between runs, when
# nothing of this script runs, it is other work on the machine, which shows up in every timing
# (the load average cannot tell: it still holds this script's own previous run).
busy_pct() {
    local a b
    a=$(head -n 1 /proc/stat)
    sleep 1
    b=$(head -n 1 /proc/stat)
    awk -v a="$a" -v b="$b" 'BEGIN {
        n = split(a, x, " "); split(b, y, " ")
        for (i = 2; i <= n; i++) { d = y[i] - x[i]; total += d; if (i == 5 || i == 6) idle += d }
        printf "%.0f", (total > 0 ? 100 * (total - idle) / total : 0)
    }'
}

# Waits, at most --idle-wait seconds, until the machine is less busy than --idle-below; leaves
# the last reading in busy_before.
busy_before=""
wait_idle() {
    local deadline=$((SECONDS + idle_wait))
    busy_before=$(busy_pct)
    while ((busy_before >= idle_below && SECONDS < deadline)); do
        sleep 2
        busy_before=$(busy_pct)
    done
}

# The load tool's arguments and the figures kept, per case.
case_args() {
    local common="--duration $duration"
    case $1 in
        quiet) echo "hostile --load none $common" ;;
        rejoin_*) echo "hostile --load rejoin --in-flight ${1#rejoin_} $common" ;;
        protect) echo "hostile --load protect $common" ;;
        fresh_ids) echo "hostile --load fresh-ids $common" ;;
        many_ids_shared) echo "hostile --load many-ids-disconnect $common" ;;
        many_ids_own) echo "hostile --load many-ids-disconnect --own-streams $common" ;;
        storm_1000) echo "storm --publishers $storm_publishers" ;;
    esac
}
readonly hop_keys="hop_p50_us hop_p99_us hop_max_us round_trips"
case_keys() {
    local keys
    case $1 in
        quiet) keys="" ;;
        rejoin_*) keys="load_answers_per_s load_answer_p50_ms load_answer_p99_ms" ;;
        protect) keys="load_protections_per_s load_answer_p50_ms load_answer_p99_ms
            load_acks_protected load_refused load_sources_used" ;;
        fresh_ids) keys="load_answers_per_s load_answer_p50_ms load_answer_p99_ms
            load_cycles_per_s" ;;
        many_ids_*) keys="load_cycles_per_s load_cycle_p50_ms load_cycle_p99_ms
            load_answer_p99_ms load_window_notices load_lost load_close_failed" ;;
        storm_*) keys="storm_all_admitted_ms storm_admitted one_derivation_ms
            storm_serial_estimate_ms storm_join_p50_ms storm_join_p99_ms storm_connect_all_ms" ;;
    esac
    echo "$hop_keys $keys server_cpu_pct tool_cpu_pct"
}

# One run: fresh server and credential table, one load tool run against it, then the server's
# stop. Leaves one line of key=value figures in run_line. Runs in the main shell, so that the
# exit trap knows every process it started.
run_line=""
failures=0
run_once() {
    local name=$1 r=$2 port load_avg args out log table status result
    log="$work/server-$name-$r.log"
    out="$work/load-$name-$r.out"
    table="$work/credentials-$name-$r.json"
    if [[ $name == storm_* ]]; then
        "$table_maker" --out "$table" --count "$storm_publishers" >/dev/null ||
            fail "could not make the storm's credential table"
    fi
    wait_idle
    load_avg=$(load1)
    "$server" --port 0 --no-web --credentials "$table" </dev/null >/dev/null 2>"$log" &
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
    # The server logs every join: a flood of them leaves hundreds of megabytes.
    ((keep)) || rm -f "$log" "$table" "$table.tmp"

    result=$(figure result "$out")
    if ((status != 0)); then
        ((++failures))
        echo "warning: $name run $r: load tool exit $status, result=${result:-none}," \
            "failure=$(figure failure "$out")$(figure load_first_failure "$out")" >&2
    fi
    run_line="case=$name run=$r loadavg=$load_avg busy_before=$busy_before result=${result:-none}"
    local key
    for key in $(case_keys "$name"); do
        run_line+=" $key=$(figure "$key" "$out")"
    done
}

describe_build "$server" "$load"
echo "runs=$runs duration=$duration cpus=$(nproc) date=$(date -u +%Y-%m-%dT%H:%M:%SZ)"
echo "loadavg_before=\"$(cut -d' ' -f1-3 /proc/loadavg)\""
declare -A results
# Run by run, every case in each, so that a drift of the machine's load touches every case
# alike and the ratios to the quiet baseline stay fair.
for ((r = 1; r <= runs; r++)); do
    for name in $cases; do
        run_once "$name" "$r"
        echo "$run_line"
        results[$name,$r]=$run_line
    done
done
echo "loadavg_after=\"$(cut -d' ' -f1-3 /proc/loadavg)\""
echo

declare -A medians
for name in $cases; do
    summary="case=$name"
    for key in loadavg busy_before $(case_keys "$name"); do
        values=()
        for ((r = 1; r <= runs; r++)); do
            values+=("$(tr ' ' '\n' <<<"${results[$name,$r]}" | sed -n "s/^$key=//p")")
        done
        medians[$name,$key]=$(median "${values[@]}")
        summary+=" $key=${medians[$name,$key]}"
    done
    echo "median $summary"
done

# The table: the pair's hops (medians over the runs), as multiples of the quiet baseline when
# that ran too, and the load's own figures.
ratio() {
    awk -v v="$1" -v q="$2" 'BEGIN {
        if (v ~ /^[0-9.]+$/ && q ~ /^[0-9.]+$/ && q > 0) printf "%.0f", v / q; else printf "-"
    }'
}
echo
echo "medians over $runs runs (hops in microseconds; x quiet = multiple of the quiet baseline):"
printf '%-16s %10s %10s %12s %8s %8s %8s  %s\n' case hop_p50 hop_p99 hop_max rtrips \
    "p50 x" "p99 x" "load figures"
for name in $cases; do
    q50=${medians[quiet,hop_p50_us]:-}
    q99=${medians[quiet,hop_p99_us]:-}
    extra=""
    for key in $(case_keys "$name"); do
        [[ " $hop_keys server_cpu_pct tool_cpu_pct " == *" $key "* ]] && continue
        extra+=" $key=${medians[$name,$key]}"
    done
    extra+=" server_cpu_pct=${medians[$name,server_cpu_pct]}"
    printf '%-16s %10s %10s %12s %8s %8s %8s %s\n' "$name" "${medians[$name,hop_p50_us]}" \
        "${medians[$name,hop_p99_us]}" "${medians[$name,hop_max_us]}" \
        "${medians[$name,round_trips]}" "$(ratio "${medians[$name,hop_p50_us]}" "$q50")" \
        "$(ratio "${medians[$name,hop_p99_us]}" "$q99")" "$extra"
done
((failures == 0)) || { echo "$failures run(s) did not go as expected (see warnings)" >&2; exit 1; }
