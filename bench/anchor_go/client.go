package main

import (
	"time"

	"github.com/gorilla/websocket"
)

const (
	maxMessageBytes = 16 << 20
	// Messages queued for one connection and not yet written. A reader this far behind is
	// dropped rather than allowed to hold the relay's memory.
	sendQueueLength = 256
	// A write that makes no progress for this long ends the connection.
	writeWait    = 10 * time.Second
	pingInterval = 15 * time.Second
)

// client is one WebSocket connection: its reader goroutine reads and hands each message to the
// hub, its writer goroutine writes what the hub queued in send. ids belongs to the hub (under
// its lock).
type client struct {
	conn *websocket.Conn
	out  *batchConn
	send chan []byte
	done chan struct{}
	ids  map[string]struct{}
}

func newClient(conn *websocket.Conn, out *batchConn) *client {
	conn.SetReadLimit(maxMessageBytes)
	return &client{
		conn: conn,
		out:  out,
		send: make(chan []byte, sendQueueLength),
		done: make(chan struct{}),
		ids:  make(map[string]struct{}),
	}
}

// queue hands a message to the writer without waiting: a full queue drops the connection.
// Called with the hub's lock held.
func (c *client) queue(message []byte) {
	select {
	case c.send <- message:
	default:
		c.conn.Close()
	}
}

func (c *client) readPump(h *hub) {
	defer func() {
		h.remove(c)
		close(c.done)
		c.conn.Close()
	}()
	for {
		_, data, err := c.conn.ReadMessage()
		if err != nil {
			return
		}
		h.handle(c, data)
	}
}

func (c *client) writePump() {
	ticker := time.NewTicker(pingInterval)
	defer ticker.Stop()
	for {
		var err error
		select {
		case message := <-c.send:
			err = c.writeBatch(message)
		case <-ticker.C:
			err = c.writeBatch(pingText)
		case <-c.done:
			return
		}
		if err != nil {
			c.conn.Close()
			return
		}
	}
}

// writeBatch writes the message and whatever else is queued by now, each as its own frame, and
// hands them to the kernel in one write: a busy connection costs one system call per batch
// rather than one per message.
func (c *client) writeBatch(first []byte) error {
	c.out.hold()
	c.conn.SetWriteDeadline(time.Now().Add(writeWait))
	err := c.conn.WriteMessage(websocket.TextMessage, first)
	for n := len(c.send); err == nil && n > 0; n-- {
		err = c.conn.WriteMessage(websocket.TextMessage, <-c.send)
	}
	if flushErr := c.out.release(); err == nil {
		err = flushErr
	}
	return err
}
