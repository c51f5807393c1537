#!/usr/bin/env bash
# Runs the web console's browser test against a pairhubd binary, inside a network namespace of
# its own that has loopback and one address on a veth pair of its own: neither the server nor the
# browser can reach another host, and the fixed ports cannot be taken by anything else on the
# machine.
#
#   tests/browser/run.sh <path to pairhubd> <output dir>
#
# Needs root (for the namespace), node 18 or later, /usr/bin/chromium (or $CHROMIUM) and ip.
# The output dir receives the screenshots, the servers' logs and their credential tables (the
# TLS server's, with its self-signed certificate, in tls/).
set -euo pipefail

readonly PORT=9090
# For the test that stops and starts a server of its own.
readonly SPARE_PORT=9091
# A second server with --tls, for the pages over https://.
readonly TLS_PORT=9443
# Browsers count http:// from loopback as secure, so only pages from an address that is not
# loopback show what TLS is for.
readonly LAN_ADDRESS=10.203.0.1
readonly SERVER_START_SECONDS=20
readonly TEST_SECONDS=480
readonly STOP_SECONDS=15

here=$(cd "$(dirname "${BASH_SOURCE[0]}")" && pwd)
repo=$(cd "$here/../.." && pwd)

die() {
    echo "run.sh: $*" >&2
    exit 2
}

# Starts the server in the background, its output into the log named first and the rest as its
# arguments, and sets $started to its process. Standard input from /dev/null: the server then ends at once after a
# stop instead of waiting for a key. timeout passes our SIGINT on to it.
start_server() {
    local log=$1
    shift
    rm -f "$log"
    timeout -k 5 $((2 * SERVER_START_SECONDS + TEST_SECONDS + STOP_SECONDS)) \
        "$binary" "$@" </dev/null >"$log" 2>&1 &
    started=$!
}

# Waits, for a bounded time, until the server's log has the given line.
wait_for_line() {
    local server=$1 log=$2 line=$3
    local waited=0
    until grep -qF "$line" "$log"; do
        if ! kill -0 "$server" 2>/dev/null || ((waited >= SERVER_START_SECONDS * 10)); then
            echo "run.sh: the server did not log: $line" >&2
            return 1
        fi
        sleep 0.1
        waited=$((waited + 1))
    done
}

# Stops the server and tells whether it ended well: a server that fails at its stop fails the run.
stop_server() {
    local server=$1 name=$2
    kill -INT "$server" 2>/dev/null || true
    local status=0
    wait "$server" || status=$?
    if ((status != 0)); then
        echo "run.sh: $name exited with status $status" >&2
        return 1
    fi
}

inside_namespace() {
    local binary=$1 outdir=$2
    ip link set lo up
    # This kernel has no dummy interfaces; a veth pair with both ends up has a carrier, so the
    # address on it is usable.
    ip link add pairhub0 type veth peer name pairhub1
    ip address add "$LAN_ADDRESS/24" dev pairhub0
    ip link set pairhub1 up
    ip link set pairhub0 up

    local log=$outdir/server.log
    rm -f "$outdir/credentials.json"
    start_server "$log" --port "$PORT" --webroot "$repo/console" --credentials "$outdir/credentials.json"
    local server=$started

    # A folder of its own, emptied: the certificate is made anew for every run, as on a first
    # start.
    local tlsdir=$outdir/tls
    local tls_log=$tlsdir/server.log
    rm -rf "$tlsdir"
    mkdir -p "$tlsdir"
    start_server "$tls_log" --port "$TLS_PORT" --tls --webroot "$repo/console" \
        --credentials "$tlsdir/credentials.json"
    local tls_server=$started

    local failed=0
    wait_for_line "$server" "$log" "signaling hub listening on ws://0.0.0.0:$PORT" || failed=1
    wait_for_line "$tls_server" "$tls_log" "TLS on the same port: wss://0.0.0.0:$TLS_PORT" || failed=1
    local certificate=$tlsdir/tls-certificate.pem
    if ((failed == 0)) && [[ ! -f $certificate ]]; then
        echo "run.sh: the TLS server made no certificate at $certificate" >&2
        failed=1
    fi

    if ((failed == 0)); then
        (
            cd "$here"
            PAIRHUB_CONSOLE_URL="http://127.0.0.1:$PORT/" \
                PAIRHUB_OUTPUT_DIR="$outdir" \
                PAIRHUB_BINARY="$binary" \
                PAIRHUB_SPARE_PORT="$SPARE_PORT" \
                PAIRHUB_LAN_CONSOLE_URL="http://$LAN_ADDRESS:$PORT/" \
                PAIRHUB_TLS_CONSOLE_URL="https://$LAN_ADDRESS:$TLS_PORT/" \
                PAIRHUB_TLS_CERTIFICATE="$certificate" \
                timeout -k 10 "$TEST_SECONDS" node --test --test-reporter=spec console_test.mjs
        ) || failed=1
    fi

    stop_server "$server" "the server" || failed=1
    stop_server "$tls_server" "the TLS server" || failed=1
    if ((failed != 0)); then
        local shown
        for shown in "$log" "$tls_log"; do
            echo "----- server log ($shown) -----" >&2
            cat "$shown" >&2
            echo "----- end of server log -----" >&2
        done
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

# Installed anew whenever node_modules lacks a package of the lock file, or has another version
# of it: a checkout that gained a test dependency, or moved one to a new version, gets it.
installed_as_locked() {
    (cd "$here" && node -e '
        const fs = require("node:fs");
        const lock = JSON.parse(fs.readFileSync("package-lock.json", "utf8"));
        for (const [where, locked] of Object.entries(lock.packages ?? {})) {
            if (where === "" || locked.optional) continue;
            let version;
            try {
                version = JSON.parse(fs.readFileSync(where + "/package.json", "utf8")).version;
            } catch {}
            if (version !== locked.version) process.exit(1);
        }') 2>/dev/null
}

if [[ ! -d $here/node_modules/playwright-core ]] ||
    { [[ -f $here/package-lock.json ]] && ! installed_as_locked; }; then
    # Only the driver library and the accessibility engine: playwright-core never downloads a
    # browser.
    if [[ -f $here/package-lock.json ]]; then
        (cd "$here" && npm ci --no-audit --no-fund)
    else
        (cd "$here" && npm install --no-audit --no-fund)
    fi
fi

exec unshare --net bash "${BASH_SOURCE[0]}" --inside-namespace "$binary" "$outdir"
