#!/bin/bash
# Our PBKDF2-HMAC-SHA-256 (120,000 iterations, 32 bytes, 16-byte salt) against OpenSSL's
# PKCS5_PBKDF2_HMAC with the same inputs, run alternately; prints both medians and the ratio,
# and the figure for the portable compression alone.
#
#   bench/pbkdf2.sh [--build DIR] [-- PBKDF2_BENCH_ARGS...]
#
# Installs what building needs and libssl-dev if missing (apt-get; sudo when not root), builds
# the tool in a Release build (build/bench-release unless --build says otherwise) and runs it.
# Arguments after -- go to the tool: --runs N (21 by default, at most 99), --iterations N.
set -euo pipefail
export LC_ALL=C

repo=$(cd "$(dirname "$0")/.." && pwd)
build=$repo/build/bench-release
tool_args=()
while (($#)); do
    case $1 in
        --build) build=${2:?--build needs a directory}; shift 2 ;;
        --) shift; tool_args=("$@"); break ;;
        -h|--help) sed -n '2,10p' "$0"; exit 0 ;;
        *) echo "unknown argument: $1" >&2; exit 2 ;;
    esac
done

"$repo/scripts/install-deps"
if ! dpkg-query -W -f='${Status}' libssl-dev 2>/dev/null | grep -q "install ok installed"; then
    as_root=()
    if [[ $(id -u) -ne 0 ]]; then
        as_root=(sudo)
    fi
    echo "installing: libssl-dev"
    "${as_root[@]}" apt-get update -qq
    DEBIAN_FRONTEND=noninteractive "${as_root[@]}" apt-get install -y -qq --no-install-recommends \
        libssl-dev
fi

cmake -S "$repo" -B "$build" -G Ninja -DCMAKE_BUILD_TYPE=Release -DPAIRHUBD_BUILD_TESTS=OFF \
    >/dev/null
cmake --build "$build" --target pbkdf2_bench -j "$(nproc)"

commit=$(git -C "$repo" rev-parse --short HEAD 2>/dev/null || echo unknown)
src_modified=$(git -C "$repo" status --porcelain -- src 2>/dev/null | wc -l)
echo "commit=$commit src_modified=$src_modified cpus=$(nproc) date=$(date -u +%Y-%m-%dT%H:%M:%SZ)"
echo "cpu=\"$(sed -n 's/^model name[[:space:]]*: //p' /proc/cpuinfo | head -n 1)\""
echo "loadavg_before=\"$(cut -d' ' -f1-3 /proc/loadavg)\""
status=0
"$build/pbkdf2_bench" "${tool_args[@]}" || status=$?
echo "loadavg_after=\"$(cut -d' ' -f1-3 /proc/loadavg)\""
exit "$status"
