package main

import (
	"encoding/json"
	"errors"
	"sync"
)

const (
	maxIDsPerSocket  = 64
	maxIDBytes       = 256
	maxPasswordBytes = 256
)

var relayedTypes = map[string]bool{
	"offer": true, "answer": true, "ice-candidate": true, "set_quality": true, "input": true,
}

// envelope holds the fields the relay reads. A field of another JSON type than a string is left
// at its zero value, as if it were absent.
type envelope struct {
	Type     *string `json:"type"`
	ClientID string  `json:"client_id"`
	StreamID *string `json:"stream_id"`
	Role     string  `json:"role"`
	Password string  `json:"password"`
	To       string  `json:"to"`
}

// member is a client id: the connection it last joined through, and its stream while it has
// one.
type member struct {
	conn   *client
	stream string
	joined bool
}

type stream struct {
	members      map[string]*member
	publisher    string
	hasPublisher bool
}

func (s *stream) publisherOnline() bool {
	if s == nil || !s.hasPublisher {
		return false
	}
	_, ok := s.members[s.publisher]
	return ok
}

// hub is every connection, client id and stream; one mutex guards all of it, and each
// connection's ids set. Messages are queued to their connections under the lock, so a recipient
// sees them in the order the hub decided on them.
type hub struct {
	mu      sync.Mutex
	conns   map[*client]struct{}
	members map[string]*member
	streams map[string]*stream
}

func newHub() *hub {
	return &hub{
		conns:   make(map[*client]struct{}),
		members: make(map[string]*member),
		streams: make(map[string]*stream),
	}
}

func (h *hub) add(c *client) {
	h.mu.Lock()
	h.conns[c] = struct{}{}
	h.mu.Unlock()
}

// closeAll ends every connection; their readers then leave the hub as on any close.
func (h *hub) closeAll() {
	h.mu.Lock()
	defer h.mu.Unlock()
	for c := range h.conns {
		c.conn.Close()
	}
}

func (h *hub) handle(c *client, data []byte) {
	var msg envelope
	if err := json.Unmarshal(data, &msg); err != nil {
		var wrongType *json.UnmarshalTypeError
		if !errors.As(err, &wrongType) {
			return
		}
	}
	if msg.Type == nil {
		return
	}
	id := msg.ClientID
	if id == "" {
		id = "unknown"
	}
	streamID := "default"
	if msg.StreamID != nil {
		streamID = *msg.StreamID
	}

	h.mu.Lock()
	defer h.mu.Unlock()
	if *msg.Type == "join" {
		h.join(c, &msg, id, streamID)
		return
	}
	// Anything else counts only from the connection the id joined through.
	m := h.members[id]
	if m == nil || m.conn != c {
		return
	}
	switch t := *msg.Type; {
	case relayedTypes[t]:
		h.relay(data, &msg, id, streamID)
	case t == "ready":
		if h.streams[streamID].publisherOnline() {
			h.relay(data, &msg, id, streamID)
		}
	case t == "leave":
		if m.joined && m.stream == streamID {
			h.leaveStream(c, id, m)
		}
	}
}

func (h *hub) join(c *client, msg *envelope, id, streamID string) {
	role := msg.Role
	if role == "" {
		role = "viewer"
	}
	if len(id) > maxIDBytes || len(streamID) > maxIDBytes || len(role) > maxIDBytes ||
		len(msg.Password) > maxPasswordBytes {
		c.queue(authFailedText(id, streamID, role, "bad_request"))
		return
	}
	m := h.members[id]
	var former *client
	if m != nil {
		former = m.conn
	}
	if former != c && len(c.ids) >= maxIDsPerSocket {
		c.queue(authFailedText(id, streamID, role, "too_many_ids"))
		return
	}
	if m == nil {
		m = &member{conn: c}
		h.members[id] = m
	} else if m.joined && m.stream != streamID {
		h.leaveStream(former, id, m)
	}
	if former != c {
		if former != nil {
			delete(former.ids, id)
		}
		c.ids[id] = struct{}{}
		m.conn = c
	}
	s := h.streams[streamID]
	if s == nil {
		s = &stream{members: make(map[string]*member)}
		h.streams[streamID] = s
	}
	s.members[id] = m
	m.stream = streamID
	m.joined = true
	if role == "publisher" {
		s.publisher = id
		s.hasPublisher = true
	}
	c.queue(ackText(id, streamID, role, s.publisherOnline()))
}

// relay queues the received bytes, unchanged, to the member named in "to", or else to every
// other member of the stream.
func (h *hub) relay(data []byte, msg *envelope, sender, streamID string) {
	s := h.streams[streamID]
	if s == nil {
		return
	}
	if _, ok := s.members[sender]; !ok {
		return
	}
	if msg.To != "" {
		if to := s.members[msg.To]; to != nil {
			to.conn.queue(data)
		}
		return
	}
	for id, m := range s.members {
		if id != sender {
			m.conn.queue(data)
		}
	}
}

// leaveStream takes the id out of its stream; members on other connections than boundTo are
// told.
func (h *hub) leaveStream(boundTo *client, id string, m *member) {
	streamID := m.stream
	m.joined = false
	m.stream = ""
	s := h.streams[streamID]
	if s == nil {
		return
	}
	delete(s.members, id)
	if s.hasPublisher && s.publisher == id {
		s.hasPublisher = false
		s.publisher = ""
	}
	if len(s.members) == 0 {
		delete(h.streams, streamID)
		return
	}
	var notice []byte
	for _, other := range s.members {
		if other.conn != boundTo {
			if notice == nil {
				notice = clientLeftText(id, streamID)
			}
			other.conn.queue(notice)
		}
	}
}

// remove is a closed connection's departure: each id still bound to it leaves its stream and is
// forgotten.
func (h *hub) remove(c *client) {
	h.mu.Lock()
	defer h.mu.Unlock()
	delete(h.conns, c)
	for id := range c.ids {
		m := h.members[id]
		if m == nil || m.conn != c {
			continue
		}
		if m.joined {
			h.leaveStream(c, id, m)
		}
		delete(h.members, id)
	}
	c.ids = nil
}
