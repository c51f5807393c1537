package main

import (
	"bufio"
	"errors"
	"net"
	"net/http"
	"sync"
)

// batchConn sits between gorilla and the connection (TLS included, when there is one) and lets
// the writer goroutine gather the frames of one batch and write them together: one system call,
// and under TLS one encryption (records of up to 16 KiB) instead of one record per frame.
// Outside a batch, writes go straight through: gorilla writes its own control frames (pongs,
// the answer to a close) from the reader goroutine, and those must not wait for a batch.
type batchConn struct {
	net.Conn
	mu      sync.Mutex
	holding bool
	pending []byte
}

// A batch buffer bigger than this is not kept for the next one.
const keptBatchBytes = 64 << 10

func (b *batchConn) Write(p []byte) (int, error) {
	b.mu.Lock()
	defer b.mu.Unlock()
	if b.holding {
		b.pending = append(b.pending, p...)
		return len(p), nil
	}
	return b.Conn.Write(p)
}

func (b *batchConn) hold() {
	b.mu.Lock()
	b.holding = true
	b.mu.Unlock()
}

// release writes what the batch gathered and ends it.
func (b *batchConn) release() error {
	b.mu.Lock()
	defer b.mu.Unlock()
	b.holding = false
	if len(b.pending) == 0 {
		return nil
	}
	_, err := b.Conn.Write(b.pending)
	if cap(b.pending) > keptBatchBytes {
		b.pending = nil
	} else {
		b.pending = b.pending[:0]
	}
	return err
}

// batchingWriter hands gorilla a batchConn when it takes the connection over from the HTTP
// server; conn is that batchConn once Upgrade has succeeded.
type batchingWriter struct {
	http.ResponseWriter
	conn *batchConn
}

func (w *batchingWriter) Hijack() (net.Conn, *bufio.ReadWriter, error) {
	hijacker, ok := w.ResponseWriter.(http.Hijacker)
	if !ok {
		return nil, nil, errors.New("the connection cannot be taken over")
	}
	conn, rw, err := hijacker.Hijack()
	if err != nil {
		return nil, nil, err
	}
	w.conn = &batchConn{Conn: conn}
	return w.conn, rw, nil
}
