module pairhub.local/anchor

go 1.19

require github.com/gorilla/websocket v1.5.0

// Debian's golang-github-gorilla-websocket-dev: built offline, never from the module proxy.
replace github.com/gorilla/websocket => /usr/share/gocode/src/github.com/gorilla/websocket
