#!/bin/bash
# What idle WebSocket clients cost pairhubd (memory, threads, descriptors) and how long the server
# takes to stop while they are still connected. Each run starts a fresh server, so one run's
# heap does not flatter the next; the figures quoted are medians over the runs.
#
#   bench/idle_and_stop.sh [--runs N] [--clients "1000 5000"] [--no-ping-wait] [--keep]
#                          [SERVER [LOAD]]
#
# SERVER and LOAD default to build/bench/pairhubd and build/bench/pairhub_load; this script
# builds nothing. Only loopback traffic; every wait below has a deadline.
set -euo pipefail
export LC_ALL=C  # EPOCHREALTIME and awk must agree on the decimal point

repo=$(cd "$(dirname "$0")/.." && pwd)
# shellcheck source=bench/script_lib.sh
source "$repo/bench/script_lib.sh"
runs=3
client_counts="1000 5000"
ping_wait=1
keep=0
positional=()
while (($#)); do
    case $1 in
        --runs) runs=${2:?--runs needs a value}; shift 2 ;;
        --clients) client_counts=${2:?--clients needs a list}; shift 2 ;;
        --no-ping-wait) ping_wait=0; shift ;;
        --keep) keep=1; shift ;;
        -h|--help) sed -n '2,10p' "$0"; exit 0 ;;
        -*) echo "unknown option: $1" >&2; exit 2 ;;
        *) positional+=("$1"); shift ;;
    esac
done
server=${positional[0]:-$repo/build/bench/pairhubd}
load=${positional[1]:-$repo/build/bench/pairhub_load}
[[ $runs =~ ^[1-9][0-9]?$ ]] || { echo "--runs must be 1 to 99" >&2; exit 2; }
for n in $client_counts; do
    if ! [[ $n =~ ^[1-9][0-9]*$ ]] || ((n > 20000)); then
        echo "--clients takes counts from 1 to 20000" >&2
        exit 2
    fi
done
for binary in "$server" "$load"; do
    [[ -x $binary ]] || { echo "not built: $binary (see bench/README.md)" >&2; exit 2; }
done

# Bounds, in seconds.
readonly start_limit=10    # server up and listening
readonly connect_limit=120 # all clients connected (the load tool's own bound is the same)
readonly ping_limit=20     # first ping reaches every client (the server pings every 15 s)
readonly stop_limit=15     # SIGINT to process exit; the server promises about two seconds
readonly drain_limit=15    # load tool and log reader finish after the server is gone
readonly hold=90           # upper bound of the load tool's hold; the stop normally ends it

# One descriptor per client on each side, plus headroom; both processes inherit this limit.
max_clients=0
for n in $client_counts; do ((n > max_clients)) && max_clients=$n; done
needed=$((max_clients + 512))
if [[ $(ulimit -n) != unlimited ]] && (($(ulimit -n) < needed)); then
    ulimit -n "$needed" 2>/dev/null || {
        echo "need $needed open files; ulimit -n is $(ulimit -n), hard $(ulimit -Hn)" >&2
        exit 1
    }
fi

work=$(mktemp -d /tmp/pairhub-idle.XXXXXX)
server_pid="" load_pid="" stamp_pid="" timer_pid=""

main_shell=$BASHPID
cleanup() {
    # A signal that reaches a freshly forked child before it drops the traps runs them there;
    # only the shell that started the processes may end them.
    [[ $BASHPID == "$main_shell" ]] || return 0
    local pid
    for pid in $server_pid $load_pid $stamp_pid $timer_pid; do
        kill -KILL "$pid" 2>/dev/null || true
    done
    for pid in $server_pid $load_pid $stamp_pid $timer_pid; do
        wait "$pid" 2>/dev/null || true
    done
    if ((keep)); then
        echo "logs kept in $work" >&2
    else
        rm -rf "$work"
    fi
}
trap cleanup EXIT
trap 'exit 130' INT TERM

fail() {
    echo "FAILED: $*" >&2
    local file
    for file in "$work"/server.log "$work"/load.out "$work"/load.err; do
        [[ -s $file ]] && { echo "--- tail of $file" >&2; tail -n 15 "$file" >&2; }
    done
    exit 1
}

# Stamps every line the server writes to stderr as it arrives: its own timestamps only have
# whole seconds.
stamp_lines() {
    local line
    while IFS= read -r line; do
        printf '%s %s\n' "$EPOCHREALTIME" "$line"
    done
}

# "RSS_KiB THREADS FDS" of a running process.
sample() {
    local pid=$1 key value rest rss="" threads="" fds
    while read -r key value rest; do
        case $key in
            VmRSS:) rss=$value ;;
            Threads:) threads=$value ;;
        esac
    done </proc/"$pid"/status
    fds=(/proc/"$pid"/fd/*)
    echo "$rss $threads ${#fds[@]}"
}

us_to_s() { awk -v us="$1" 'BEGIN { printf "%.6f", us / 1e6 }'; }
ms_between() { awk -v a="$1" -v b="$2" 'BEGIN { printf "%.1f", (b - a) * 1000 }'; }
line_time() { awk -v text="$1" 'index($0, text) { print $1; exit }' "$2"; }

# One run: fresh server, N clients, figures at idle / connected / after a ping, then the stop.
# Leaves one line of key=value figures in run_line. Runs in the main shell, so that the exit
# trap knows every process it started.
run_line=""
run_once() {
    local clients=$1 port idle with pinged="- - -" sig notice stopped exited status
    local idle_rss idle_threads idle_fds rss threads fds ping_rss ping_threads ping_fds
    : >"$work/server.log"
    rm -f "$work/server.fifo" "$work/load.out" "$work/load.err"
    mkfifo "$work/server.fifo"
    stamp_lines <"$work/server.fifo" >"$work/server.log" &
    stamp_pid=$!
    "$server" --port 0 --no-web </dev/null >/dev/null 2>"$work/server.fifo" &
    server_pid=$!

    wait_for_line "$work/server.log" 'listening on' "$start_limit" "$server_pid" ||
        fail "server did not start"
    wait_for_sigint_handler "$server_pid" "$start_limit" || fail "server does not catch SIGINT"
    port=$(listen_port "$server_pid") || true
    [[ -n $port ]] || fail "no listening socket found for the server"
    sleep 0.5
    idle=$(sample "$server_pid")

    "$load" idle --port "$port" --clients "$clients" --hold "$hold" \
        --connect-timeout "$connect_limit" --expect-server-stop \
        >"$work/load.out" 2>"$work/load.err" &
    load_pid=$!
    wait_for_line "$work/load.out" '^connect_all_ms=' "$((connect_limit + 15))" "$load_pid" ||
        fail "clients did not connect"
    [[ $(figure clients_connected "$work/load.out") == "$clients" ]] ||
        fail "only $(figure clients_connected "$work/load.out") of $clients clients connected"
    # Lets the last registrations and intake clean-up finish before sampling.
    sleep 1
    with=$(sample "$server_pid")

    # The first message a connection is sent grows its write buffers; an idle server pings
    # everyone every 15 s, so that is the footprint it settles at.
    if ((ping_wait)); then
        if wait_for_line "$work/load.out" '^first_message_all_ms=' "$ping_limit" "$load_pid"; then
            sleep 0.5
            pinged=$(sample "$server_pid")
        else
            echo "warning: not every client got a ping within ${ping_limit}s" >&2
        fi
    fi
    kill -0 "$load_pid" 2>/dev/null || fail "load tool ended while it should hold"

    sig=$EPOCHREALTIME
    kill -INT "$server_pid"
    wait_bounded "$server_pid" "$stop_limit" || fail "server still running ${stop_limit}s after SIGINT"
    exited=$EPOCHREALTIME
    server_pid=""
    wait_bounded "$stamp_pid" "$drain_limit" || true
    stamp_pid=""
    wait_bounded "$load_pid" "$drain_limit" || fail "load tool did not finish after the stop"
    status=$bounded_status
    load_pid=""
    # The load tool exits 1 when the server did not close every connection.
    ((status == 0)) || fail "load tool: $(figure result "$work/load.out") (exit $status)"

    notice=$(line_time 'shutting down...' "$work/server.log")
    stopped=$(line_time '=== signaling server stopped ===' "$work/server.log")
    [[ -n $notice && -n $stopped ]] || fail "stop lines missing from the server log"

    local last_close_us first_close_us
    first_close_us=$(figure server_close_first_unix_us "$work/load.out")
    last_close_us=$(figure server_close_last_unix_us "$work/load.out")

    read -r idle_rss idle_threads idle_fds <<<"$idle"
    read -r rss threads fds <<<"$with"
    read -r ping_rss ping_threads ping_fds <<<"$pinged"
    local per_conn per_conn_ping="-"
    per_conn=$(awk -v a="$idle_rss" -v b="$rss" -v n="$clients" 'BEGIN { printf "%.2f", (b - a) / n }')
    [[ $ping_rss != - ]] && per_conn_ping=$(awk -v a="$idle_rss" -v b="$ping_rss" -v n="$clients" \
        'BEGIN { printf "%.2f", (b - a) / n }')

    local figures=(
        "clients=$clients"
        "idle_rss_kib=$idle_rss" "idle_threads=$idle_threads" "idle_fds=$idle_fds"
        "rss_kib=$rss" "threads=$threads" "fds=$fds" "kib_per_conn=$per_conn"
        "pinged_rss_kib=$ping_rss" "pinged_threads=$ping_threads" "pinged_fds=$ping_fds"
        "kib_per_conn_pinged=$per_conn_ping"
        "connect_all_ms=$(figure connect_all_ms "$work/load.out")"
        "handshake_p99_ms=$(figure handshake_p99_ms "$work/load.out")"
        "ping_spread_ms=$(figure first_message_spread_ms "$work/load.out")"
        "sigint_to_notice_ms=$(ms_between "$sig" "$notice")"
        "sigint_to_stopped_ms=$(ms_between "$sig" "$stopped")"
        "sigint_to_exit_ms=$(ms_between "$sig" "$exited")"
        "notice_to_stopped_ms=$(ms_between "$notice" "$stopped")"
        "sigint_to_first_close_ms=$(ms_between "$sig" "$(us_to_s "$first_close_us")")"
        "sigint_to_last_close_ms=$(ms_between "$sig" "$(us_to_s "$last_close_us")")"
        "close_frames=$(figure closed_by_server_with_close_frame "$work/load.out")"
    )
    run_line="${figures[*]}"
}

readonly keys="idle_rss_kib idle_threads idle_fds rss_kib threads fds kib_per_conn pinged_rss_kib
    kib_per_conn_pinged connect_all_ms handshake_p99_ms ping_spread_ms sigint_to_notice_ms
    sigint_to_stopped_ms sigint_to_exit_ms notice_to_stopped_ms sigint_to_first_close_ms sigint_to_last_close_ms
    close_frames"

echo "server=$server"
echo "load=$load"
echo "runs=$runs clients=\"$client_counts\" nofile=$(ulimit -n) cpus=$(nproc)"
# Timings are only as good as the machine is quiet; the load average says how quiet it was.
echo "loadavg_before=\"$(cut -d' ' -f1-3 /proc/loadavg)\""
declare -A results
for n in $client_counts; do
    for ((r = 1; r <= runs; r++)); do
        run_once "$n"
        echo "run=$r $run_line"
        results[$n,$r]=$run_line
    done
done

echo "loadavg_after=\"$(cut -d' ' -f1-3 /proc/loadavg)\""
echo
echo "medians over $runs runs:"
for n in $client_counts; do
    summary="clients=$n"
    for key in $keys; do
        values=()
        for ((r = 1; r <= runs; r++)); do
            values+=("$(tr ' ' '\n' <<<"${results[$n,$r]}" | sed -n "s/^$key=//p")")
        done
        summary+=" $key=$(median "${values[@]}")"
    done
    echo "median $summary"
done
