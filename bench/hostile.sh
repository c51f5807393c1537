#!/bin/bash
# What one hostile client does to everyone else: the one-hop latency of an unrelated
# publisher/viewer pair, and the connect-and-join time of a legitimate client on an address of
# its own, while one client loads the server: floods of joins (re-joins of a protected stream,
# fresh protections, fresh ids, connections that join 64 ids and leave, 200 connections
# re-joining at once, password changes, a join loop), a storm of 1,000 devices joining their
# protected streams at once, and the loads of a shared network (bytes that are not UTF-8,
# partial 16 MiB messages, idle floods past the descriptor limit, 10,000 idle connections, TLS
# handshakes at a rate, 16 MiB offers to a slow console). The quiet baseline is measured in the
# same run, so every figure can be set against it. Every run of every case starts a fresh server
# with a fresh credential table; the figures quoted are medians over the runs. With --compare, the
# same cases run against a second server too, the two alternating run by run, and both medians
# are printed side by side.
#
#   bench/hostile.sh [--runs N] [--cases "quiet rejoin_1 ..."] [--duration SECONDS]
#                    [--partial-connections N] [--idle-below PERCENT] [--idle-wait SECONDS]
#                    [--compare SERVER2] [--keep] [SERVER [LOAD]]
#
# SERVER and LOAD default to build/bench/pairhubd and build/bench/pairhub_load; the credential
# tables for the storm and the password loop are made by make_credential_table beside LOAD.
# This script builds nothing. Only loopback traffic; every wait below has a deadline.
set -euo pipefail
export LC_ALL=C

repo=$(cd "$(dirname "$0")/.." && pwd)
# shellcheck source=bench/script_lib.sh
source "$repo/bench/script_lib.sh"
all_cases="quiet rejoin_1 rejoin_8 rejoin_64 protect fresh_ids many_ids_shared many_ids_own"
all_cases+=" storm_1000 bad_utf8 partial_messages idle_flood idle_tcp_flood idle_10k rejoin_200"
all_cases+=" set_password_loop join_loop_log tls_handshakes big_offers"
readonly all_cases
runs=3
cases=$all_cases
duration=10
partial_connections=96
idle_below=15
idle_wait=0
compare=""
keep=0
positional=()
while (($#)); do
    case $1 in
        --runs) runs=${2:?--runs needs a value}; shift 2 ;;
        --cases) cases=${2:?--cases needs a list}; shift 2 ;;
        --duration) duration=${2:?--duration needs a value}; shift 2 ;;
        --partial-connections)
            partial_connections=${2:?--partial-connections needs a value}; shift 2 ;;
        --idle-below) idle_below=${2:?--idle-below needs a value}; shift 2 ;;
        --idle-wait) idle_wait=${2:?--idle-wait needs a value}; shift 2 ;;
        --compare) compare=${2:?--compare needs a server binary}; shift 2 ;;
        --keep) keep=1; shift ;;
        -h|--help) sed -n '2,21p' "$0"; echo "cases: $all_cases"; exit 0 ;;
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
if ! [[ $partial_connections =~ ^[0-9]+$ ]] || ((partial_connections < 1 ||
    partial_connections > 1000)); then
    echo "--partial-connections takes 1 to 1000" >&2
    exit 2
fi
if ! [[ $idle_wait =~ ^[0-9]+$ && $idle_below =~ ^[0-9]+$ ]] || ((idle_wait > 3600)); then
    echo "--idle-wait takes whole seconds up to 3600, --idle-below a whole percentage" >&2
    exit 2
fi
for c in $cases; do
    [[ " $all_cases " == *" $c "* ]] || { echo "unknown case: $c" >&2; exit 2; }
done
for binary in "$server" "$load" "$table_maker" ${compare:+"$compare"}; do
    [[ -x $binary ]] || { echo "not built: $binary (see bench/README.md)" >&2; exit 2; }
done

# The servers under test, by label: A is SERVER, B the one given to --compare.
declare -A server_of=([A]=$server)
labels="A"
if [[ -n $compare ]]; then
    server_of[B]=$compare
    labels="A B"
fi

# Bounds, in seconds. The load tool keeps its own, tighter deadline on every phase; these only
# catch a tool that hangs anyway.
readonly start_limit=10              # server up and listening (a TLS start may make a key first)
readonly stop_limit=15               # SIGINT to process exit
readonly storm_publishers=1000
# Two rounds of the server's keep-alive messages (every 15 s) fall in a window this long.
readonly idle_10k_duration=$((duration < 32 ? 32 : duration))
readonly run_limit=$((idle_10k_duration + 200))  # one load tool run, all phases
# The descriptor limit the idle floods' server runs under, as on a machine that kept the
# common default; the floods open more than it allows.
readonly flood_server_files=1024
# The password loop's table: the legitimate device's stream and the load's own fill its last two
# of 10,000 places, so every change after them rewrites a full table.
readonly password_table_entries=9998
# A bound on connections per address that no case reaches, for servers that have one.
readonly raised_bound=20000

# The storm's 1,000 connections or the idle crowd's 10,000, on both sides, and headroom.
if [[ " $cases " == *" idle_10k "* ]]; then
    raise_open_files 12000
else
    raise_open_files 2048
fi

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

# Whether a server bounds connections per address (and takes options to raise the bound); asked
# once per binary. A server without them gets none.
declare -A bounds_per_address=()
has_address_bounds() {
    local binary=$1
    if [[ -z ${bounds_per_address[$binary]:-} ]]; then
        if timeout 10 "$binary" --help </dev/null 2>&1 |
            grep -q -- --max-connections-per-address; then
            bounds_per_address[$binary]=1
        else
            bounds_per_address[$binary]=0
        fi
    fi
    [[ ${bounds_per_address[$binary]} == 1 ]]
}

# The server options a case needs. The cases that open many connections from 127.0.0.1 (the
# storm, the join floods that cycle connections) measure what the hub does with them, not a bound
# per address, so that bound is raised where the server has one; the loads of a shared network
# come from one address on purpose, and the idle crowd is spread over addresses instead, so both
# kinds run the same load against every server.
server_args() {
    local name=$1 binary=$2
    case $name in
        tls_handshakes) echo "--tls" ;;
        storm_*|fresh_ids|many_ids_*)
            if has_address_bounds "$binary"; then
                echo "--max-connections-per-address $raised_bound" \
                    "--max-connections-per-second $raised_bound"
            fi
            ;;
    esac
}

# The load tool's arguments and the figures kept, per case.
case_args() {
    local common="--duration $duration"
    case $1 in
        quiet) echo "hostile --load none --legit-protected $common" ;;
        rejoin_200) echo "hostile --load rejoin --connections 200 --legit-protected $common" ;;
        rejoin_*) echo "hostile --load rejoin --in-flight ${1#rejoin_} $common" ;;
        protect) echo "hostile --load protect $common" ;;
        fresh_ids) echo "hostile --load fresh-ids $common" ;;
        many_ids_shared) echo "hostile --load many-ids-disconnect $common" ;;
        many_ids_own) echo "hostile --load many-ids-disconnect --own-streams $common" ;;
        storm_1000) echo "storm --publishers $storm_publishers" ;;
        bad_utf8) echo "hostile --load bad-utf8 $common" ;;
        partial_messages)
            echo "hostile --load partial-messages --connections $partial_connections $common" ;;
        # The floods on a thread of their own too: against a server that refuses or drops
        # them at once they open thousands of connections a second, which on the pair's thread
        # would hold up the pair's messages and the legitimate client's in the tool itself.
        idle_flood) echo "hostile --load idle-flood --load-thread $common" ;;
        idle_tcp_flood) echo "hostile --load idle-tcp-flood --load-thread $common" ;;
        # The crowd's reads on a thread of their own: on the pair's thread, a round of 10,000
        # keep-alive messages would hold the pair's next message up in the tool itself.
        idle_10k) echo "hostile --load idle --load-thread --duration $idle_10k_duration" ;;
        set_password_loop) echo "hostile --load set-password --legit-protected $common" ;;
        join_loop_log) echo "hostile --load join-loop $common" ;;
        # The TLS client work (some 0.6 ms of the tool's CPU per handshake) on a thread of its
        # own: on the pair's thread it would hold the pair's messages up itself.
        tls_handshakes) echo "hostile --load tls-handshakes --load-thread $common" ;;
        big_offers) echo "hostile --load big-offers $common" ;;
    esac
}
readonly hop_keys="hop_p50_us hop_p99_us hop_max_us round_trips"
readonly legit_keys="legit_join_p50_ms legit_join_p99_ms legit_join_max_ms legit_failed
    legit_timeouts"
readonly legit_protected_keys="legit_protected_join_p50_ms legit_protected_join_p99_ms
    legit_protected_failed"
case_keys() {
    local keys
    case $1 in
        quiet) keys="$legit_keys $legit_protected_keys server_peak_rss_kib" ;;
        rejoin_200) keys="load_answers_per_s load_answer_p50_ms load_answer_p99_ms
            load_connections_open_at_window load_connect_failed $legit_protected_keys
            $legit_keys" ;;
        rejoin_*) keys="load_answers_per_s load_answer_p50_ms load_answer_p99_ms" ;;
        protect) keys="load_protections_per_s load_answer_p50_ms load_answer_p99_ms
            load_acks_protected load_refused load_sources_used" ;;
        fresh_ids) keys="load_answers_per_s load_answer_p50_ms load_answer_p99_ms
            load_cycles_per_s" ;;
        many_ids_*) keys="load_cycles_per_s load_cycle_p50_ms load_cycle_p99_ms
            load_answer_p99_ms load_window_notices load_lost load_close_failed" ;;
        storm_*) keys="storm_all_admitted_ms storm_admitted one_derivation_ms
            storm_serial_estimate_ms storm_join_p50_ms storm_join_p99_ms storm_connect_all_ms" ;;
        bad_utf8) keys="victim_disconnects invalid_text_frames victim_messages load_iterations
            load_bad_joins_refused load_hostile_lost load_hostile_close_codes $legit_keys" ;;
        partial_messages) keys="server_peak_rss_kib load_opened load_connect_failed
            load_sent_all_but_last_byte load_closed_by_server load_close_p50_s load_close_max_s
            load_close_codes $legit_keys" ;;
        idle_flood|idle_tcp_flood) keys="load_held_at_window_close load_held_max
            server_fds_at_window_close load_opened load_open_failed load_closed_by_server
            $legit_keys" ;;
        idle_10k) keys="load_opened load_connect_all_ms server_fds_at_window_close
            load_closed_by_server server_peak_rss_kib $legit_keys" ;;
        set_password_loop) keys="load_answers_per_s load_password_set load_refused
            load_refused_limit_reached load_refused_storage_failed load_answer_p50_ms
            server_disk_write_bytes_per_s $legit_protected_keys" ;;
        join_loop_log) keys="load_answers_per_s server_log_bytes_per_s server_log_lines_per_s
            log_suppression_lines server_disk_write_bytes_per_s $legit_keys" ;;
        tls_handshakes) keys="load_handshakes_per_s load_refused_per_s load_started_per_s
            load_handshake_p50_ms load_first_refusal $legit_keys" ;;
        big_offers) keys="victim_dropped victim_dropped_after_s victim_offers_whole
            load_offers_written server_peak_rss_kib victim_close_code $legit_keys" ;;
    esac
    # Every case but the storm (another subcommand) also reports the server's log growth.
    [[ $1 == storm_* || " $keys " == *" server_log_bytes_per_s "* ]] ||
        keys+=" server_log_bytes_per_s"
    echo "$hop_keys $keys server_cpu_pct tool_cpu_pct"
}

# start_server NAME BINARY TABLE LOG: a fresh server for the case into server_pid, listening.
start_server() {
    local name=$1 binary=$2 table=$3 log=$4 options
    read -r -a options <<<"$(server_args "$name" "$binary")"
    if [[ $name == idle_flood || $name == idle_tcp_flood ]]; then
        # The hard limit too, so the server cannot raise its own.
        sh -c "ulimit -n $flood_server_files && exec \"\$0\" \"\$@\"" "$binary" --port 0 --no-web \
            --credentials "$table" ${options[@]+"${options[@]}"} </dev/null >/dev/null 2>"$log" &
    else
        "$binary" --port 0 --no-web --credentials "$table" ${options[@]+"${options[@]}"} \
            </dev/null >/dev/null 2>"$log" &
    fi
    server_pid=$!
    wait_for_line "$log" 'listening on' "$start_limit" "$server_pid" || fail "server did not start"
    if [[ $name == tls_handshakes ]]; then
        wait_for_line "$log" 'TLS on the same port' "$start_limit" "$server_pid" ||
            fail "server did not turn TLS on (see $log)"
    fi
    wait_for_sigint_handler "$server_pid" "$start_limit" || fail "server does not catch SIGINT"
}

# One run: fresh server and credential table, one load tool run against it, then the server's
# stop. Leaves one line of key=value figures in run_line. Runs in the main shell, so that the
# exit trap knows every process it started.
run_line=""
failures=0
run_once() {
    local name=$1 r=$2 label=$3 binary=${server_of[$3]} port load_avg args out log table status
    local result suppression
    log="$work/server-$name-$label-$r.log"
    out="$work/load-$name-$label-$r.out"
    table="$work/credentials-$name-$label-$r.json"
    if [[ $name == storm_* ]]; then
        "$table_maker" --out "$table" --count "$storm_publishers" >/dev/null ||
            fail "could not make the storm's credential table"
    elif [[ $name == set_password_loop ]]; then
        "$table_maker" --out "$table" --count "$password_table_entries" --prefix fill- \
            >/dev/null || fail "could not make the password loop's credential table"
    fi
    wait_idle
    load_avg=$(load1)
    start_server "$name" "$binary" "$table" "$log"
    port=$(listen_port "$server_pid") || true
    [[ -n $port ]] || fail "no listening socket found for the server"
    sleep 0.5

    read -r -a args <<<"$(case_args "$name")"
    if [[ ${args[0]} == hostile ]]; then
        args+=(--server-log "$log")
    fi
    run_load_then_stop "$out" "$run_limit" server "$load" "${args[@]}" --port "$port" \
        --server-pid "$server_pid"
    status=$load_status
    # The server's summary of lines it left out, if it keeps one.
    suppression=$(grep -F 'lines from 127.' "$log" 2>/dev/null | grep -c suppressed || true)
    # The server logs every join: a flood of them leaves hundreds of megabytes.
    ((keep)) || rm -f "$log" "$table" "$table.tmp"

    result=$(figure result "$out")
    if ((status != 0)); then
        ((++failures))
        echo "warning: $name server $label run $r: load tool exit $status," \
            "result=${result:-none}, failure=$(figure failure "$out")$(figure \
            load_first_failure "$out")" >&2
    fi
    run_line="case=$name server=$label run=$r loadavg=$load_avg busy_before=$busy_before"
    run_line+=" result=${result:-none}"
    local key value
    for key in $(case_keys "$name"); do
        if [[ $key == log_suppression_lines ]]; then
            value=$suppression
        else
            value=$(figure "$key" "$out")
        fi
        # Figures are single words in the line.
        run_line+=" $key=${value// /_}"
    done
}

for label in $labels; do
    echo "server_$label=${server_of[$label]}" \
        "address_bounds=$(has_address_bounds "${server_of[$label]}" && echo yes || echo no)"
done
describe_build "$server" "$load"
echo "runs=$runs duration=$duration cpus=$(nproc) date=$(date -u +%Y-%m-%dT%H:%M:%SZ)"
echo "loadavg_before=\"$(cut -d' ' -f1-3 /proc/loadavg)\""
declare -A results
# Run by run, every case in each, so that a drift of the machine's load touches every case
# alike and the ratios to the quiet baseline stay fair. With two servers, each case runs against
# both in turn, the first of them alternating from run to run.
for ((r = 1; r <= runs; r++)); do
    order=$labels
    ((r % 2 == 0)) && [[ -n $compare ]] && order="B A"
    for name in $cases; do
        for label in $order; do
            run_once "$name" "$r" "$label"
            echo "$run_line"
            results[$label,$name,$r]=$run_line
        done
    done
done
echo "loadavg_after=\"$(cut -d' ' -f1-3 /proc/loadavg)\""
echo

# The median of a numeric figure over the runs; for a text figure (close codes, a failure) the
# distinct values seen, joined by "|".
summary_of() {
    local numeric=() text=() value
    for value in "$@"; do
        if [[ $value =~ ^-?[0-9.]+$ ]]; then
            numeric+=("$value")
        elif [[ -n $value && $value != - ]]; then
            text+=("$value")
        fi
    done
    if ((${#numeric[@]})); then
        median "${numeric[@]}"
    elif ((${#text[@]})); then
        printf '%s\n' "${text[@]}" | sort -u | paste -sd '|'
    else
        echo "-"
    fi
}

declare -A medians
for label in $labels; do
    for name in $cases; do
        summary="case=$name server=$label"
        for key in loadavg busy_before $(case_keys "$name"); do
            values=()
            for ((r = 1; r <= runs; r++)); do
                values+=("$(tr ' ' '\n' <<<"${results[$label,$name,$r]}" | sed -n "s/^$key=//p")")
            done
            medians[$label,$name,$key]=$(summary_of "${values[@]}")
            summary+=" $key=${medians[$label,$name,$key]}"
        done
        echo "median $summary"
    done
done

# The tables: the pair's hops (medians over the runs), as multiples of the quiet baseline when
# that ran too, and the load's own figures; the legitimate client's join times likewise.
ratio() {
    awk -v v="$1" -v q="$2" -v d="${3:-0}" 'BEGIN {
        if (v ~ /^[0-9.]+$/ && q ~ /^[0-9.]+$/ && q > 0) printf "%.*f", d, v / q; else printf "-"
    }'
}
for label in $labels; do
    echo
    echo "server $label (${server_of[$label]}): medians over $runs runs (hops in microseconds;" \
        "x quiet = multiple of the quiet baseline):"
    printf '%-18s %10s %10s %12s %8s %6s %6s  %s\n' case hop_p50 hop_p99 hop_max rtrips \
        "p50 x" "p99 x" "load figures"
    for name in $cases; do
        q50=${medians[$label,quiet,hop_p50_us]:-}
        q99=${medians[$label,quiet,hop_p99_us]:-}
        extra=""
        for key in $(case_keys "$name"); do
            [[ " $hop_keys server_cpu_pct tool_cpu_pct " == *" $key "* ]] && continue
            extra+=" $key=${medians[$label,$name,$key]}"
            if [[ $key == legit_join_p50_ms || $key == legit_protected_join_p50_ms ]] &&
                [[ $name != quiet ]]; then
                extra+="(x$(ratio "${medians[$label,$name,$key]}" \
                    "${medians[$label,quiet,$key]:-}" 1)q)"
            fi
        done
        extra+=" server_cpu_pct=${medians[$label,$name,server_cpu_pct]}"
        printf '%-18s %10s %10s %12s %8s %6s %6s %s\n' "$name" \
            "${medians[$label,$name,hop_p50_us]}" "${medians[$label,$name,hop_p99_us]}" \
            "${medians[$label,$name,hop_max_us]}" "${medians[$label,$name,round_trips]}" \
            "$(ratio "${medians[$label,$name,hop_p50_us]}" "$q50")" \
            "$(ratio "${medians[$label,$name,hop_p99_us]}" "$q99")" "$extra"
    done
done

# Side by side: every figure of every case, A and B, and B / A.
if [[ -n $compare ]]; then
    echo
    echo "A = $server"
    echo "B = $compare"
    printf '%-18s %-32s %14s %14s %8s\n' case figure A B "B/A"
    for name in $cases; do
        for key in $(case_keys "$name"); do
            a=${medians[A,$name,$key]}
            b=${medians[B,$name,$key]}
            printf '%-18s %-32s %14s %14s %8s\n' "$name" "$key" "$a" "$b" "$(awk -v a="$a" \
                -v b="$b" 'BEGIN {
                    if (a ~ /^-?[0-9.]+$/ && b ~ /^-?[0-9.]+$/ && a != 0) printf "%.2f", b / a
                    else printf "-" }')"
        done
    done
fi
((failures == 0)) || { echo "$failures run(s) did not go as expected (see warnings)" >&2; exit 1; }
