package main

import (
	"strconv"
	"strings"
)

// The texts the relay writes itself, byte for byte those of pairhubd: same keys in the same
// order, and strings escaped as pairhubd escapes them (only what JSON requires, no \u003c and
// the like that encoding/json would add).

var pingText = []byte(`{"type":"ping"}`)

func ackText(client, stream, role string, publisherOnline bool) []byte {
	var b strings.Builder
	b.WriteString(`{"type":"ack","client_id":`)
	writeString(&b, client)
	b.WriteString(`,"message":`)
	writeString(&b, "joined stream "+stream)
	b.WriteString(`,"stream_id":`)
	writeString(&b, stream)
	b.WriteString(`,"role":`)
	writeString(&b, role)
	b.WriteString(`,"protected":false,"publisher_online":`)
	b.WriteString(strconv.FormatBool(publisherOnline))
	b.WriteString("}")
	return []byte(b.String())
}

func authFailedText(client, stream, role, reason string) []byte {
	var b strings.Builder
	b.WriteString(`{"type":"auth_failed","client_id":`)
	writeString(&b, client)
	b.WriteString(`,"stream_id":`)
	writeString(&b, stream)
	b.WriteString(`,"role":`)
	writeString(&b, role)
	b.WriteString(`,"reason":`)
	writeString(&b, reason)
	b.WriteString("}")
	return []byte(b.String())
}

func clientLeftText(client, stream string) []byte {
	var b strings.Builder
	b.WriteString(`{"type":"client-left","client_id":`)
	writeString(&b, client)
	b.WriteString(`,"stream_id":`)
	writeString(&b, stream)
	b.WriteString("}")
	return []byte(b.String())
}

// writeString writes s as a JSON string. The strings come out of encoding/json, which has
// already made them valid UTF-8, so only quotes, backslashes and control bytes need escaping.
func writeString(b *strings.Builder, s string) {
	const hex = "0123456789abcdef"
	b.WriteByte('"')
	for i := 0; i < len(s); i++ {
		c := s[i]
		switch c {
		case '\b':
			b.WriteString(`\b`)
		case '\t':
			b.WriteString(`\t`)
		case '\n':
			b.WriteString(`\n`)
		case '\f':
			b.WriteString(`\f`)
		case '\r':
			b.WriteString(`\r`)
		case '"':
			b.WriteString(`\"`)
		case '\\':
			b.WriteString(`\\`)
		default:
			if c < 0x20 {
				b.WriteString(`\u00`)
				b.WriteByte(hex[c>>4])
				b.WriteByte(hex[c&0x0f])
			} else {
				b.WriteByte(c)
			}
		}
	}
	b.WriteByte('"')
}
