#!/bin/bash
# pairhubd against the anchors: plain relays of the same protocol subset, one on Node.js and the
# `ws` package (bench/anchor/relay.mjs, one thread), one in Go on gorilla/websocket
# (bench/anchor_go, a reader and a writer goroutine per connection), each driven by two load
# clients with the same loads: pairhub_load (C++, Boost.Beast) and bench/anchor/load.mjs
# (Node.js and `ws`, one write per message sent and one event per message received, as a
# JavaScript application talks). Over ws://, and over wss:// with one certificate for all. Cases:
# one-hop latency (free to use both cores, and with server and client sharing core 0), 1-to-1
# and 1-to-50 throughput with the server's CPU time per delivery, and the server's memory per
# idle joined client (1,000, 2,000 or 5,000 of them). Round by round, every case runs against each
# server in turn, each against a fresh server process, the order rotating from one round to the
# next; the figures quoted are medians over the rounds, and the ratios pairhubd / each other
# server of those medians.
#
#   bench/anchor.sh [--runs N] [--cases "latency latency_core0 ..."] [--clients js|cpp|both]
#                   [--anchors node|go|both] [--tls off|on|both] [--compare OLD_SERVER]
#                   [--earlier OLDER_SERVER] [--smoke] [--keep] [SERVER [LOAD]]
#
# SERVER and LOAD default to build/bench/pairhubd and build/bench/pairhub_load; OLD_SERVER is
# another pairhubd (a previous build) run beside SERVER as one more server, OLDER_SERVER one more
# still (an earlier reference build). This script builds neither: it installs the Node anchor's
# node_modules with `npm ci` and builds the Go anchor with bench/anchor_go/build.sh (into
# build/anchor_go) when they are missing. --smoke cuts every load
# to about a second, to see that everything runs; its figures mean nothing. Only loopback traffic
# besides those installs; every wait below has a deadline, every load a fixed size or duration.
set -euo pipefail
export LC_ALL=C

repo=$(cd "$(dirname "$0")/.." && pwd)
# shellcheck source=bench/script_lib.sh
source "$repo/bench/script_lib.sh"
readonly all_cases="latency latency_core0 throughput_1to1 throughput_1to50 idle_1000 idle_2000 idle_5000"
readonly anchor_dir=$repo/bench/anchor
readonly go_dir=$repo/build/anchor_go
runs=4
cases=$all_cases
clients=both
anchors=both
tls=both
compare=""
earlier=""
smoke=0
keep=0
positional=()
while (($#)); do
    case $1 in
        --runs) runs=${2:?--runs needs a value}; shift 2 ;;
        --cases) cases=${2:?--cases needs a list}; shift 2 ;;
        --clients) clients=${2:?--clients needs js, cpp or both}; shift 2 ;;
        --anchors) anchors=${2:?--anchors needs node, go or both}; shift 2 ;;
        --tls) tls=${2:?--tls needs off, on or both}; shift 2 ;;
        --compare) compare=${2:?--compare needs a server binary}; shift 2 ;;
        --earlier) earlier=${2:?--earlier needs a server binary}; shift 2 ;;
        --smoke) smoke=1; shift ;;
        --keep) keep=1; shift ;;
        -h|--help) sed -n '2,25p' "$0"; echo "cases: $all_cases"; exit 0 ;;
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
# both_of CHOICE ONE TWO: the words a --clients, --anchors or --tls value stands for.
both_of() {
    case $1 in
        "$2") echo "$2" ;;
        "$3") echo "$3" ;;
        both) echo "$2 $3" ;;
        *) return 1 ;;
    esac
}
client_kinds=$(both_of "$clients" cpp js) || { echo "--clients takes js, cpp or both" >&2; exit 2; }
anchor_kinds=$(both_of "$anchors" node go) || { echo "--anchors takes node, go or both" >&2; exit 2; }
tls_modes=$(both_of "$tls" off on) || { echo "--tls takes off, on or both" >&2; exit 2; }
binaries=("$server")
[[ -n $compare ]] && binaries+=("$compare")
[[ -n $earlier ]] && binaries+=("$earlier")
[[ " $client_kinds " == *" cpp "* ]] && binaries+=("$load")
for binary in "${binaries[@]}"; do
    [[ -x $binary ]] || { echo "not built: $binary (see bench/README.md)" >&2; exit 2; }
done
node=$(command -v "$node") || { echo "node not found (set NODE)" >&2; exit 2; }
if [[ " $cases " == *" latency_core0 "* ]]; then
    command -v taskset >/dev/null || { echo "latency_core0 needs taskset (util-linux)" >&2; exit 2; }
fi
if [[ " $tls_modes " == *" on "* ]]; then
    command -v openssl >/dev/null || { echo "--tls on needs openssl to make a certificate" >&2; exit 2; }
fi

# Bounds, in seconds. The load clients keep their own, tighter deadline on every phase; these only
# catch a client that hangs anyway.
readonly start_limit=10     # server up and listening
readonly run_limit=300      # one load client run, all phases
readonly joined_limit=180   # every idle client joined
readonly stop_limit=15      # SIGINT to process exit
readonly install_limit=300  # npm ci
readonly settle_s=1         # idle clients joined to the server's memory reading, as for scale
# Connections from 127.0.0.1 that pairhubd's bounds per address would refuse: what is measured is
# the relay, which the anchors do with no such bounds.
readonly raised_bound=20000

# servers: pairhubd first, then the previous and earlier builds, then the anchors.
servers="pairhubd"
[[ -n $compare ]] && servers+=" previous"
[[ -n $earlier ]] && servers+=" earlier"
servers+=" $anchor_kinds"
read -r -a server_list <<<"$servers"

# The idle clients of both processes, and headroom; idle_5000 only if the limit can go that far.
idle_count() {
    local n=${1#idle_}
    ((smoke)) && n=$((n / 10))
    echo "$n"
}
wanted_files=1024
for c in $cases; do
    if [[ $c == idle_* ]] && (($(idle_count "$c") + 512 > wanted_files)); then
        wanted_files=$(($(idle_count "$c") + 512))
    fi
done
hard_files=$(ulimit -Hn)
if [[ $hard_files != unlimited ]] && ((hard_files < wanted_files)); then
    kept=""
    for c in $cases; do
        if [[ $c == idle_* ]] && (($(idle_count "$c") + 512 > hard_files)); then
            echo "warning: leaving out $c: the open-file limit is $hard_files" >&2
        else
            kept+=" $c"
        fi
    done
    cases=${kept# }
    wanted_files=$hard_files
fi
raise_open_files "$wanted_files"

if [[ ! -f $anchor_dir/node_modules/ws/package.json ]]; then
    echo "installing the anchor's node_modules (npm ci)" >&2
    (cd "$anchor_dir" && timeout "$install_limit" npm ci --no-audit --no-fund --loglevel=error) >&2 ||
        fail "npm ci in $anchor_dir"
fi
ws_version=$(sed -n 's/^ *"version": *"\([^"]*\)".*/\1/p' "$anchor_dir/node_modules/ws/package.json")
if [[ " $anchor_kinds " == *" go "* ]]; then
    "$repo/bench/anchor_go/build.sh" "$go_dir" || fail "building the Go anchor"
fi

work=$(mktemp -d /tmp/pairhub-anchor.XXXXXX)
trap_cleanup

# One self-signed certificate (P-256, as pairhubd makes its own) for every TLS server.
readonly certificate=$work/tls/certificate.pem
readonly private_key=$work/tls/key.pem
if [[ " $tls_modes " == *" on "* ]]; then
    mkdir -m 700 "$work/tls"
    openssl req -x509 -newkey ec -pkeyopt ec_paramgen_curve:P-256 -nodes -days 2 \
        -subj /CN=127.0.0.1 -addext subjectAltName=IP:127.0.0.1 \
        -keyout "$private_key" -out "$certificate" >/dev/null 2>"$work/tls/openssl.log" ||
        fail "openssl could not make a certificate (see $work/tls/openssl.log)"
    chmod 600 "$private_key"
fi

# The command of a pairhubd binary, into command: its own credential table, its bounds per
# address raised where it has them, the certificate with TLS on.
declare -A bound_options=()
command=()
pairhubd_command() {
    local binary=$1 mode=$2 option bounds=()
    if [[ -z ${bound_options[$binary]+set} ]]; then
        bound_options[$binary]=""
        for option in --max-connections-per-address --max-connections-per-second \
            --max-tls-handshakes-per-second; do
            if offers_option "$binary" "$option"; then
                bound_options[$binary]+=" $option $raised_bound"
            fi
        done
    fi
    read -r -a bounds <<<"${bound_options[$binary]}"
    command=("$binary" --port 0 --no-web --credentials "$work/credentials.json"
        ${bounds[@]+"${bounds[@]}"})
    if [[ $mode == on ]]; then
        command+=(--tls-cert "$certificate" --tls-key "$private_key")
    fi
}

# serves_tls KIND: whether that server can take wss:// at all (builds older than TLS cannot; their
# TLS figures show as "-").
serves_tls() {
    case $1 in
        pairhubd) offers_option "$server" --tls-cert ;;
        previous) offers_option "$compare" --tls-cert ;;
        earlier) offers_option "$earlier" --tls-cert ;;
        *) return 0 ;;
    esac
}

# start_server KIND MODE LOG [PIN...]: a fresh server into server_pid, listening; its port in
# port.
port=""
start_server() {
    local kind=$1 mode=$2 log=$3 tls_args=()
    shift 3
    [[ $mode == on ]] && tls_args=(--tls-cert "$certificate" --tls-key "$private_key")
    case $kind in
        pairhubd) pairhubd_command "$server" "$mode" ;;
        previous) pairhubd_command "$compare" "$mode" ;;
        earlier) pairhubd_command "$earlier" "$mode" ;;
        node) command=("$node" "$anchor_dir/relay.mjs" --port 0 ${tls_args[@]+"${tls_args[@]}"}) ;;
        go) command=("$go_dir/relay" --port 0 ${tls_args[@]+"${tls_args[@]}"}) ;;
    esac
    "$@" "${command[@]}" </dev/null >/dev/null 2>"$log" &
    # taskset execs the server, so this is the server's own pid, the one whose CPU time counts.
    server_pid=$!
    wait_for_line "$log" 'listening on' "$start_limit" "$server_pid" || fail "$kind did not start"
    if [[ $mode == on && ($kind == pairhubd || $kind == previous) ]]; then
        wait_for_line "$log" 'TLS on the same port' "$start_limit" "$server_pid" ||
            fail "$kind did not turn TLS on (see $log)"
    fi
    wait_for_sigint_handler "$server_pid" "$start_limit" || fail "$kind does not catch SIGINT"
    port=$(listen_port "$server_pid") || true
    [[ -n $port ]] || fail "no listening socket found for $kind"
}

# The load client's command for a case (less the target and --server-pid), and the figures kept.
case_args() {
    local name=$1 client=$2 n
    case $client,$name in
        cpp,latency*)
            if ((smoke)); then echo "latency --round-trips 1000 --warmup 100"
            else echo "latency --round-trips 10000 --warmup 1000"; fi ;;
        cpp,throughput_1to1)
            if ((smoke)); then echo "throughput --viewers 1 --messages 20000 --warmup 1000 --window 64"
            else echo "throughput --viewers 1 --messages 200000 --warmup 5000 --window 64"; fi ;;
        cpp,throughput_1to50)
            if ((smoke)); then echo "throughput --viewers 50 --messages 2000 --warmup 200 --window 64"
            else echo "throughput --viewers 50 --messages 20000 --warmup 1000 --window 64"; fi ;;
        cpp,idle_*) echo "scale --clients $(idle_count "$name")" ;;
        js,latency*)
            if ((smoke)); then echo "latency --round-trips 1000 --warmup 100"
            else echo "latency --round-trips 10000 --warmup 1000"; fi ;;
        js,throughput_*)
            n=1to1
            [[ $name == throughput_1to50 ]] && n="1toN --viewers 50"
            if ((smoke)); then echo "$n --in-flight 100 --seconds 1 --warmup-seconds 0.5"
            else echo "$n --in-flight 100 --seconds 8 --warmup-seconds 1"; fi ;;
        js,idle_*) echo "idle --clients $(idle_count "$name") --hold $joined_limit" ;;
    esac
}
case_keys() {
    case $1 in
        latency*) echo "hop_p50_us hop_p99_us server_cpu_us_per_relay" ;;
        throughput_1to1) echo "deliveries_per_s server_cpu_us_per_delivery tool_cpu_us_per_delivery" ;;
        throughput_1to50) echo "messages_per_s deliveries_per_s server_cpu_us_per_delivery
            tool_cpu_us_per_delivery" ;;
        idle_*) echo "kib_per_client_joined server_joined_rss_kib" ;;
    esac
}
# Both processes of a case on core 0, or wherever the scheduler puts them.
pin() {
    case $1 in
        latency_core0) echo "taskset -c 0" ;;
        *) echo "" ;;
    esac
}

# js_idle_run OUT COUNT COMMAND...: the JavaScript idle clients: once every one has joined and
# the server has settled, the server's memory is read (as pairhub_load scale reads it), then the
# clients are told to close. Appends the figures to OUT.
js_idle_run() {
    local out=$1 count=$2 idle_rss joined_rss
    shift 2
    idle_rss=$(process_rss_kib "$server_pid")
    "$@" >"$out" 2>"$work/load.err" &
    load_pid=$!
    load_status=0
    if wait_for_line "$out" '^clients_joined=' "$joined_limit" "$load_pid" &&
        [[ $(figure clients_joined "$out") == "$count" ]]; then
        sleep "$settle_s"
        joined_rss=$(process_rss_kib "$server_pid")
        {
            echo "server_idle_rss_kib=$idle_rss"
            echo "server_joined_rss_kib=$joined_rss"
            awk -v a="$idle_rss" -v b="$joined_rss" -v n="$count" \
                'BEGIN { printf "kib_per_client_joined=%.2f\n", (b - a) / n }'
        } >"$work/memory.out"
    fi
    kill -INT "$load_pid" 2>/dev/null || true
    wait_bounded "$load_pid" "$stop_limit" || load_status=124
    ((load_status == 0)) && load_status=$bounded_status
    load_pid=""
    [[ -f $work/memory.out ]] && cat "$work/memory.out" >>"$out"
    rm -f "$work/memory.out"
    kill -INT "$server_pid" 2>/dev/null || true
    wait_bounded "$server_pid" "$stop_limit" || echo "warning: the server needed SIGKILL" >&2
    server_pid=""
}

# One run: a fresh server of the kind asked for, one load client run against it, then the
# server's stop. Leaves one line of key=value figures in run_line. Runs in the main shell, so
# that the exit trap knows every process it started.
run_line=""
failures=0
run_once() {
    local name=$1 client=$2 mode=$3 kind=$4 r=$5 load_avg args pinning target out log result
    local tag=$name-$client-$mode-$kind-$r
    log="$work/server-$tag.log"
    out="$work/load-$tag.out"
    read -r -a pinning <<<"$(pin "$name")"
    load_avg=$(load1)
    start_server "$kind" "$mode" "$log" ${pinning[@]+"${pinning[@]}"}
    sleep 0.5

    read -r -a args <<<"$(case_args "$name" "$client")"
    if [[ $client == cpp ]]; then
        target=(--port "$port")
        [[ $mode == on ]] && target+=(--tls)
        set -- "$load"
    else
        target=(--url "$([[ $mode == on ]] && echo wss || echo ws)://127.0.0.1:$port")
        set -- "$node" "$anchor_dir/load.mjs"
    fi
    if [[ $client == js && $name == idle_* ]]; then
        js_idle_run "$out" "$(idle_count "$name")" "$@" "${args[@]}" "${target[@]}"
    else
        run_load_then_stop "$out" "$run_limit" "$kind" ${pinning[@]+"${pinning[@]}"} "$@" \
            "${args[@]}" "${target[@]}" --server-pid "$server_pid"
    fi

    result=$(figure result "$out")
    if ((load_status != 0)) || [[ $result != ok ]]; then
        ((++failures))
        echo "warning: $name with the $client client, tls $mode, on $kind, round $r: exit" \
            "$load_status, result=${result:-none}, failure=$(figure failure "$out")" \
            "first_failure=$(figure first_failure "$out")" >&2
    fi
    run_line="round=$r case=$name client=$client tls=$mode server=$kind loadavg=$load_avg"
    run_line+=" result=${result:-none}"
    local key
    for key in $(case_keys "$name"); do
        run_line+=" $key=$(figure "$key" "$out")"
    done
}

describe_build "$server" "$load"
[[ -n $compare ]] && echo "previous=$compare"
[[ -n $earlier ]] && echo "earlier=$earlier"
echo "anchor_node=$anchor_dir/relay.mjs node=$("$node" --version) ws=$ws_version"
if [[ " $anchor_kinds " == *" go "* ]]; then
    echo "anchor_go=$go_dir/relay $(go version | cut -d' ' -f3) gorilla_websocket=$(dpkg-query -W \
        -f '${Version}' golang-github-gorilla-websocket-dev 2>/dev/null || echo unknown)"
fi
echo "runs=$runs cpus=$(nproc) smoke=$smoke date=$(date -u +%Y-%m-%dT%H:%M:%SZ)"
echo "loadavg_before=\"$(cut -d' ' -f1-3 /proc/loadavg)\""
declare -A results
# Round by round, every case in each, so that a drift of the machine's load touches every server
# and every case alike; the order of the servers rotates by one from one round to the next.
for ((r = 1; r <= runs; r++)); do
    for name in $cases; do
        for client in $client_kinds; do
            for mode in $tls_modes; do
                for ((i = 0; i < ${#server_list[@]}; i++)); do
                    kind=${server_list[(i + r - 1) % ${#server_list[@]}]}
                    [[ $mode == on ]] && ! serves_tls "$kind" && continue
                    run_once "$name" "$client" "$mode" "$kind" "$r"
                    echo "$run_line"
                    results[$name,$client,$mode,$kind,$r]=$run_line
                done
            done
        done
    done
done
echo "loadavg_after=\"$(cut -d' ' -f1-3 /proc/loadavg)\""

# The median of one figure over the rounds.
median_of() {
    local key=$2 values=() r
    for ((r = 1; r <= runs; r++)); do
        values+=("$(tr ' ' '\n' <<<"${results[$1,$r]-}" | sed -n "s/^$key=//p")")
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
echo "medians over $runs round(s); /X = pairhubd / X (below 1 is better for times, CPU and"
echo "memory, above 1 for rates):"
header=$(printf '%-17s %-6s %-3s %-26s' case client tls figure)
for kind in "${server_list[@]}"; do header+=$(printf ' %10s' "$kind"); done
for kind in "${server_list[@]:1}"; do header+=$(printf ' %9s' "/$kind"); done
echo "$header"
for name in $cases; do
    for client in $client_kinds; do
        for mode in $tls_modes; do
            for key in $(case_keys "$name"); do
                line=$(printf '%-17s %-6s %-3s %-26s' "$name" "$client" "$mode" "$key")
                medians=()
                for kind in "${server_list[@]}"; do
                    value=$(median_of "$name,$client,$mode,$kind" "$key")
                    # Rates are whole numbers; the median of an even count of them need not be.
                    [[ $key == *_per_s ]] && value=$(whole "$value")
                    medians+=("$value")
                    line+=$(printf ' %10s' "$value")
                done
                for ((i = 1; i < ${#medians[@]}; i++)); do
                    line+=$(printf ' %9s' "$(ratio "${medians[0]}" "${medians[i]}")")
                done
                echo "$line"
            done
        done
    done
done
((failures == 0)) || { echo "$failures run(s) did not go as expected (see warnings)" >&2; exit 1; }
