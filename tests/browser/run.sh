#!/usr/bin/env bash
# Runs the web console's browser test against a pairhubd binary, inside a network namespace of
# its own that has only loopback: neither the server nor the browser can reach another host, and
# the fixed port cannot be taken by anything else on the machine.
#
#   tests/browser/run.sh <path to pairhubd> <output dir>
#
# Needs root (for the namespace), node 18 or later, /usr/bin/chromium (or $CHROMIUM) and ip.
# The output dir receives the screenshots, the server's log and its credential table.
set -euo pipefail

readonly PORT=9090
# For the test that stops and starts a server of its own.
readonly SPARE_PORT=9091
readonly SERVER_START_SECONDS=20
readonly TEST_SECONDS=480
readonly STOP_SECONDS=15

here=$(cd "$(dirname "${BASH_SOURCE[0]}")" && pwd)
repo=$(cd "$here/../.." && pwd)

die() {
    echo "run.sh: $*" >&2
    exit 2
}

inside_namespace() {
    local binary=$1 outdir=$2
    ip link set lo up

    local log=$outdir/server.log
    rm -f "$outdir/credentials.json" "$log"
    # Standard input from /dev/null: the server then ends at once after a stop instead of
    # waiting for a key. timeout passes our SIGINT on to it.
    timeout -k 5 $((SERVER_START_SECONDS + TEST_SECONDS + STOP_SECONDS)) \
        "$binary" --port "$PORT" --webroot "$repo/console" --credentials "$outdir/credentials.json" \
        </dev/null >"$log" 2>&1 &
    local server=$!

    local failed=0
    local waited=0
    until grep -q "signaling hub listening on ws://0.0.0.0:$PORT" "$log"; do
        if ! kill -0 "$server" 2>/dev/null || ((waited >= SERVER_START_SECONDS * 10)); then
            echo "run.sh: the server did not start listening" >&2
            failed=1
            break
        fi
        sleep 0.1
        waited=$((waited + 1))
    done

    if ((failed == 0)); then
        (
            cd "$here"
            PAIRHUB_CONSOLE_URL="http://127.0.0.1:$PORT/" \
                PAIRHUB_OUTPUT_DIR="$outdir" \
                PAIRHUB_BINARY="$binary" \
                PAIRHUB_SPARE_PORT="$SPARE_PORT" \
                timeout -k 10 "$TEST_SECONDS" node --test --test-reporter=spec console_test.mjs
        ) || failed=1
    fi

    kill -INT "$server" 2>/dev/null || true
    local status=0
    wait "$server" || status=$?
    if ((status != 0)); then
        echo "run.sh: the server exited with status $status" >&2
        failed=1
    fi
    if ((failed != 0)); then
        echo "----- server log ($log) -----" >&2
        cat "$log" >&2
        echo "----- end of server log -----" >&2
        return 1
    fi
    echo "run.sh: browser test passed; screenshots in $outdir"
}

if [[ ${1:-} == --inside-namespace ]]; then
    inside_namespace "$2" "$3"
    exit
fi

[[ $# -eq 2 ]] || die "usage: $0 <path to pairhubd> <output dir>"
[[ $EUID -eq 0 ]] || die "must run as root: the test runs in a network namespace of its own"
[[ -x $1 && -f $1 ]] || die "not an executable: $1"
for tool in ip unshare timeout node npm; do
    command -v "$tool" >/dev/null || die "$tool is missing (ip comes with iproute2)"
done
[[ -x ${CHROMIUM:-/usr/bin/chromium} ]] || die "no Chromium at ${CHROMIUM:-/usr/bin/chromium}"

binary=$(realpath "$1")
mkdir -p "$2"
outdir=$(realpath "$2")

if [[ ! -d $here/node_modules/playwright-core ]]; then
    # Only the driver library: playwright-core never downloads a browser.
    if [[ -f $here/package-lock.json ]]; then
        (cd "$here" && npm ci --no-audit --no-fund)
    else
        (cd "$here" && npm install --no-audit --no-fund)
    fi
fi

exec unshare --net bash "${BASH_SOURCE[0]}" --inside-namespace "$binary" "$outdir"
