# shellcheck shell=bash disable=SC2034,SC2154 # bounded_status and load_status are read by the scripts that source this; repo, stop_limit, quiet_load and quiet_wait are theirs
# Shell functions shared by the benchmark scripts: bounded waits on processes and log lines,
# the port a server picked, and the median of a run's figures. Sourced, not run.

# wait_for_line FILE REGEX SECONDS [PID]: true once a line of FILE matches; false at the
# deadline or as soon as PID has gone.
wait_for_line() {
    local file=$1 regex=$2 deadline=$((SECONDS + $3)) pid=${4:-}
    while ((SECONDS < deadline)); do
        grep -Eq -- "$regex" "$file" 2>/dev/null && return 0
        [[ -n $pid ]] && ! kill -0 "$pid" 2>/dev/null && break
        sleep 0.02
    done
    grep -Eq -- "$regex" "$file" 2>/dev/null
}

# wait_bounded PID SECONDS: waits for a child; true if it exited in time (its exit status is
# then in bounded_status), else kills it.
bounded_status=0
wait_bounded() {
    local pid=$1 finished="" status=0
    sleep "$2" &
    timer_pid=$!
    wait -n -p finished "$pid" "$timer_pid" || status=$?
    bounded_status=$status
    if [[ $finished == "$timer_pid" ]]; then
        timer_pid=""
        kill -KILL "$pid" 2>/dev/null || true
        wait "$pid" 2>/dev/null || true
        return 1
    fi
    # KILL, not TERM: a child still between fork and exec would run this shell's TERM trap.
    kill -KILL "$timer_pid" 2>/dev/null || true
    wait "$timer_pid" 2>/dev/null || true
    timer_pid=""
    return 0
}

# The port the server listens on: it is started with --port 0, so the kernel picked a free one.
# Found through the process's own listening socket rather than its log.
listen_port() {
    local pid=$1 fd link inodes="" hex
    for fd in /proc/"$pid"/fd/*; do
        link=$(readlink "$fd" 2>/dev/null) || continue
        [[ $link =~ ^socket:\[([0-9]+)\]$ ]] && inodes+=" ${BASH_REMATCH[1]}"
    done
    hex=$(awk -v inodes="$inodes" '
        BEGIN { n = split(inodes, list, " "); for (i = 1; i <= n; i++) want[list[i]] = 1 }
        NR > 1 && $4 == "0A" && ($10 in want) { split($2, local, ":"); print local[2]; exit }
    ' /proc/"$pid"/net/tcp)
    [[ -n $hex ]] && echo $((16#$hex))
}

# True once the process catches SIGINT, so that the stop below is the server's own.
wait_for_sigint_handler() {
    local pid=$1 deadline=$((SECONDS + $2)) key value
    while ((SECONDS < deadline)); do
        while read -r key value; do
            [[ $key == SigCgt: ]] && ((16#$value & 2)) && return 0
        done </proc/"$pid"/status
        sleep 0.02
    done
    return 1
}

# Median of the numeric arguments ("-" or empty for a figure a run did not produce), printed as
# the run printed it when the count is odd.
median() {
    printf '%s\n' "$@" | { grep -E '^-?[0-9.]+$' || true; } | sort -g | awk '
        { v[++n] = $1 }
        END {
            if (n == 0) { print "-" }
            else if (n % 2) { print v[(n + 1) / 2] }
            else { printf "%.2f\n", (v[n / 2] + v[n / 2 + 1]) / 2 }
        }'
}

figure() { sed -n "s/^$1=//p" "$2" | head -n 1; }

# raise_open_files COUNT: raises this shell's open-file limit (inherited by what it starts) to at
# least COUNT, or exits.
raise_open_files() {
    local count=$1
    if [[ $(ulimit -n) != unlimited ]] && (($(ulimit -n) < count)); then
        ulimit -n "$count" 2>/dev/null || {
            echo "need $count open files; ulimit -n is $(ulimit -n), hard $(ulimit -Hn)" >&2
            exit 1
        }
    fi
}

# Ends what a script started (server_pid, load_pid, timer_pid) and removes its work directory
# (work) unless keep is set; installed as the script's exit trap by trap_cleanup.
main_shell=$BASHPID
server_pid="" load_pid="" timer_pid="" work="" keep=0
cleanup() {
    # A signal that reaches a freshly forked child before it drops the traps runs them there;
    # only the shell that started the processes may end them.
    [[ $BASHPID == "$main_shell" ]] || return 0
    local pid
    for pid in $server_pid $load_pid $timer_pid; do
        kill -KILL "$pid" 2>/dev/null || true
    done
    for pid in $server_pid $load_pid $timer_pid; do
        wait "$pid" 2>/dev/null || true
    done
    if ((keep)); then
        echo "logs kept in $work" >&2
    elif [[ -n $work ]]; then
        rm -rf "$work"
    fi
}
trap_cleanup() {
    trap cleanup EXIT
    trap 'exit 130' INT TERM
}

fail() {
    echo "FAILED: $*" >&2
    exit 1
}

load1() { cut -d' ' -f1 /proc/loadavg; }

# Waits, at most quiet_wait seconds, until the one-minute load average is below quiet_load: other
# work on the machine shows up in every timing.
wait_quiet() {
    local deadline=$((SECONDS + quiet_wait))
    while ((SECONDS < deadline)) &&
        awk -v l="$(load1)" -v q="$quiet_load" 'BEGIN { exit !(l >= q) }'; do
        sleep 5
    done
}

# run_load_then_stop OUT LIMIT WHAT COMMAND...: runs the load tool COMMAND (its arguments
# included) into OUT for at most LIMIT seconds, then stops the server (server_pid) with SIGINT,
# waiting at most stop_limit seconds; WHAT names the server in the warning when it needed a kill.
# Sets load_status: 0 when the tool exited 0, 124 when it ran out of time, else its status.
load_status=0
run_load_then_stop() {
    local out=$1 limit=$2 what=$3
    shift 3
    "$@" >"$out" 2>"$work/load.err" &
    load_pid=$!
    load_status=0
    wait_bounded "$load_pid" "$limit" || load_status=124
    ((load_status == 0)) && load_status=$bounded_status
    load_pid=""
    kill -INT "$server_pid" 2>/dev/null || true
    wait_bounded "$server_pid" "$stop_limit" || echo "warning: $what needed SIGKILL" >&2
    server_pid=""
}

# describe_build SERVER LOAD: the lines that say what was measured: the binaries, the server's
# build type and the commit it was built from (and whether src/ had changes).
describe_build() {
    local build_type commit src_modified
    build_type=$(sed -n 's/^CMAKE_BUILD_TYPE:[A-Z]*=//p' "$(dirname "$1")/CMakeCache.txt" \
        2>/dev/null || true)
    echo "server=$1"
    echo "load=$2"
    commit=$(git -C "$repo" rev-parse --short HEAD 2>/dev/null || echo unknown)
    src_modified=$(git -C "$repo" status --porcelain -- src 2>/dev/null | wc -l)
    echo "build_type=${build_type:-unknown} commit=$commit src_modified=$src_modified"
}

# The options signaling.sh and tls.sh share: --runs N, --cases "...", --quiet-load L,
# --quiet-wait SECONDS, --keep, then SERVER and LOAD. Sets cases, quiet_load, quiet_wait, keep,
# server and load, and runs (whose default the caller sets first); needs repo and all_cases.
# --help prints the given lines of the script's own header.
#   parse_run_options '2,12p' "$0" "$@"
parse_run_options() {
    local usage_lines=$1 script=$2
    shift 2
    cases=$all_cases
    quiet_load=0.5
    quiet_wait=0
    keep=0
    local positional=()
    while (($#)); do
        case $1 in
            --runs) runs=${2:?--runs needs a value}; shift 2 ;;
            --cases) cases=${2:?--cases needs a list}; shift 2 ;;
            --quiet-load) quiet_load=${2:?--quiet-load needs a value}; shift 2 ;;
            --quiet-wait) quiet_wait=${2:?--quiet-wait needs a value}; shift 2 ;;
            --keep) keep=1; shift ;;
            -h|--help) sed -n "$usage_lines" "$script"; echo "cases: $all_cases"; exit 0 ;;
            -*) echo "unknown option: $1" >&2; exit 2 ;;
            *) positional+=("$1"); shift ;;
        esac
    done
    server=${positional[0]:-$repo/build/bench/pairhubd}
    load=${positional[1]:-$repo/build/bench/pairhub_load}
    [[ $runs =~ ^[1-9][0-9]?$ ]] || { echo "--runs must be 1 to 99" >&2; exit 2; }
    if ! [[ $quiet_wait =~ ^[0-9]+$ ]] || ((quiet_wait > 3600)); then
        echo "--quiet-wait takes whole seconds up to 3600" >&2
        exit 2
    fi
    [[ $quiet_load =~ ^[0-9]+(\.[0-9]+)?$ ]] || { echo "--quiet-load takes a number" >&2; exit 2; }
    local c binary
    for c in $cases; do
        [[ " $all_cases " == *" $c "* ]] || { echo "unknown case: $c" >&2; exit 2; }
    done
    for binary in "$server" "$load"; do
        [[ -x $binary ]] || { echo "not built: $binary (see bench/README.md)" >&2; exit 2; }
    done
}

# process_rss_kib PID: the process's resident memory (VmRSS), in KiB.
process_rss_kib() {
    awk '$1 == "VmRSS:" { print $2; exit }' /proc/"$1"/status
}

# offers_option BINARY OPTION: true when BINARY's --help names OPTION (an older build may lack
# it).
offers_option() {
    local usage
    usage=$(timeout 10 "$1" --help </dev/null 2>&1 || true)
    [[ $usage == *"$2"* ]]
}
