// A plain relay on gorilla/websocket, as a Go developer would write it, as a second yardstick
// for pairhubd beside the Node.js one (bench/anchor/relay.mjs), measured by the same load tools
// (bench/anchor.sh). It does what relay.mjs does, the way pairhubd does it, and nothing more:
//
//   - join {"type":"join","client_id":C,"stream_id":S,"role":R}: C becomes a member of S (and of
//     S alone: joining another stream leaves the earlier one), bound to this connection;
//     answered with the same "ack" text pairhubd sends. One connection may join up to 64 ids. A
//     join of an id bound to another connection moves the id here.
//   - offer, answer, ice-candidate, set_quality, input and ready from a member: the received
//     bytes to the member named in "to", or else to every other member of the stream.
//   - leave, and a closed connection: the id leaves its stream; members on other connections get
//     a "client-left" notice.
//   - {"type":"ping"} to every connection every 15 s (each connection on its own ticker).
//
// Left out, as in relay.mjs: passwords (every stream is open, acks say "protected":false;
// set_password is dropped), the queue of "ready" messages waiting for a publisher (dropped
// instead), "path", and all logging but the start line. Unlike relay.mjs, a connection whose
// 256 queued messages are not yet written is dropped, and a write that makes no progress for
// 10 s ends its connection. encoding/json matches keys without regard to case ("Type" is read
// as "type"), where pairhubd and relay.mjs do not.
//
// Per connection, one reader goroutine (which also runs the hub's work for what it read, under
// the hub's one lock) and one writer goroutine. The writer takes the next queued message and
// everything queued behind it, writes each as its own frame, and hands the batch on in one write
// (batchConn, under TLS if any): a busy connection costs one system call, and one encryption,
// per batch rather than per message.
//
//	relay [--port 9090] [--host 127.0.0.1] [--tls-cert FILE --tls-key FILE]
//
// Prints "anchor relay listening on ws://HOST:PORT" (wss:// with a certificate) on stderr once
// it accepts connections (with --port 0, the port the system picked). SIGINT or SIGTERM stops
// it.
package main

import (
	"crypto/tls"
	"flag"
	"fmt"
	"io"
	"log"
	"net"
	"net/http"
	"os"
	"os/signal"
	"strconv"
	"syscall"
	"time"

	"github.com/gorilla/websocket"
)

type options struct {
	port        int
	host        string
	certificate string
	key         string
}

func parseArguments() options {
	var o options
	flags := flag.NewFlagSet("relay", flag.ExitOnError)
	flags.IntVar(&o.port, "port", 9090, "port to listen on, 0 for any free one")
	flags.StringVar(&o.host, "host", "127.0.0.1", "address to listen on")
	flags.StringVar(&o.certificate, "tls-cert", "", "certificate (PEM): serve wss:// instead of ws://")
	flags.StringVar(&o.key, "tls-key", "", "its private key (PEM)")
	flags.Parse(os.Args[1:])
	if flags.NArg() != 0 || o.port < 0 || o.port > 65535 || o.host == "" ||
		(o.certificate == "") != (o.key == "") {
		fmt.Fprintln(os.Stderr,
			"usage: relay [--port 9090] [--host 127.0.0.1] [--tls-cert FILE --tls-key FILE]")
		os.Exit(2)
	}
	return o
}

func main() {
	o := parseArguments()
	h := newHub()
	upgrader := websocket.Upgrader{
		HandshakeTimeout: 10 * time.Second,
		// Any origin, as the ws package and pairhubd take it.
		CheckOrigin: func(*http.Request) bool { return true },
	}
	handler := http.HandlerFunc(func(w http.ResponseWriter, r *http.Request) {
		batching := &batchingWriter{ResponseWriter: w}
		conn, err := upgrader.Upgrade(batching, r, nil)
		if err != nil {
			return
		}
		c := newClient(conn, batching.conn)
		h.add(c)
		go c.writePump()
		c.readPump(h)
	})
	server := &http.Server{
		Handler:           handler,
		ReadHeaderTimeout: 10 * time.Second,
		ErrorLog:          log.New(io.Discard, "", 0),
	}

	listener, err := net.Listen("tcp", net.JoinHostPort(o.host, strconv.Itoa(o.port)))
	if err != nil {
		fmt.Fprintf(os.Stderr, "anchor relay: %v\n", err)
		os.Exit(1)
	}
	accepted := listener
	scheme := "ws"
	if o.certificate != "" {
		certificate, err := tls.LoadX509KeyPair(o.certificate, o.key)
		if err != nil {
			fmt.Fprintf(os.Stderr, "anchor relay: %v\n", err)
			os.Exit(1)
		}
		accepted = tls.NewListener(accepted, &tls.Config{
			Certificates: []tls.Certificate{certificate},
			MinVersion:   tls.VersionTLS12,
			NextProtos:   []string{"http/1.1"},
		})
		scheme = "wss"
	}

	signals := make(chan os.Signal, 1)
	signal.Notify(signals, syscall.SIGINT, syscall.SIGTERM)
	served := make(chan error, 1)
	go func() { served <- server.Serve(accepted) }()

	address := listener.Addr().(*net.TCPAddr)
	fmt.Fprintf(os.Stderr, "anchor relay listening on %s://%s:%d\n", scheme, address.IP, address.Port)
	select {
	case <-signals:
		listener.Close()
		h.closeAll()
	case err := <-served:
		fmt.Fprintf(os.Stderr, "anchor relay: %v\n", err)
		os.Exit(1)
	}
}
