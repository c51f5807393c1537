package main

import (
	"net"
	"sync"
)

// batchConn lets the writer goroutine gather the frames of one batch and write them together.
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

// batchListener wraps every accepted connection in a batchConn.
type batchListener struct {
	net.Listener
}

func (l batchListener) Accept() (net.Conn, error) {
	conn, err := l.Listener.Accept()
	if err != nil {
		return nil, err
	}
	return &batchConn{Conn: conn}, nil
}
