#!/bin/bash
# Builds the Go anchor (bench/anchor_go) with Debian's Go and Debian's gorilla/websocket source,
# without the network: go.mod points the module at /usr/share/gocode, and the module proxy is
# off. A binary built from the same sources with the same Go is kept, as npm ci's node_modules
# are for the Node anchor.
#
#   bench/anchor_go/build.sh [OUT_DIR]    (default: build/anchor_go in the repository)
#
# Leaves OUT_DIR/relay. When Go or the gorilla source is missing and this runs as root, installs
# Debian's golang-go and golang-github-gorilla-websocket-dev first.
set -euo pipefail
export LC_ALL=C

source_dir=$(cd "$(dirname "$0")" && pwd)
repo=$(cd "$source_dir/../.." && pwd)
out=${1:-$repo/build/anchor_go}
readonly gorilla=/usr/share/gocode/src/github.com/gorilla/websocket
readonly packages="golang-go golang-github-gorilla-websocket-dev"
readonly install_limit=600
readonly build_limit=600

if ! command -v go >/dev/null || [[ ! -f $gorilla/go.mod ]]; then
    if ((EUID == 0)) && command -v apt-get >/dev/null; then
        echo "installing $packages (apt-get)" >&2
        # shellcheck disable=SC2086 # the package names are words
        DEBIAN_FRONTEND=noninteractive timeout "$install_limit" \
            apt-get install -y -q --no-install-recommends $packages >&2 ||
            { echo "could not install $packages" >&2; exit 1; }
    else
        echo "needs Debian's $packages: apt-get install $packages" >&2
        exit 1
    fi
fi

mkdir -p "$out"
out=$(cd "$out" && pwd)
# What the binary depends on: its sources, the Go that builds it, the gorilla package's version.
stamp=$({
    cd "$source_dir" && sha256sum go.mod ./*.go
    go version
    dpkg-query -W -f '${Version}\n' golang-github-gorilla-websocket-dev 2>/dev/null || true
} | sha256sum | cut -d' ' -f1)
if [[ -x $out/relay && -f $out/stamp && $(<"$out/stamp") == "$stamp" ]]; then
    exit 0
fi

rm -f "$out/stamp" "$out/relay"
# Everything Go writes stays in OUT_DIR; nothing is fetched (a dependency that is not where go.mod
# says fails the build instead).
(cd "$source_dir" &&
    env GOPROXY=off GOSUMDB=off GOFLAGS=-mod=readonly GOTOOLCHAIN=local GOWORK=off \
        GOCACHE="$out/cache" GOPATH="$out/gopath" \
        timeout "$build_limit" go build -trimpath -o "$out/relay" .) ||
    { echo "go build failed in $source_dir" >&2; exit 1; }
echo "$stamp" >"$out/stamp"
echo "built $out/relay ($(go version | cut -d' ' -f3))" >&2
