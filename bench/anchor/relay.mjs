// A plain relay on the `ws` package, one Node.js thread, as a yardstick for pairhubd: what an
// ordinary implementation of the same joins and relays costs on the same machine, measured by
// the same load tool (bench/anchor.sh). It does what the load tool exercises the way pairhubd
// does it, and nothing more:
//
// - join {"type":"join","client_id":C,"stream_id":S,"role":R}: C becomes a member of S (and of
//   S alone: joining another stream leaves the earlier one), bound to this socket; answered with
//   the same "ack" text pairhubd sends. One socket may join up to 64 ids. A join of an id bound
//   to another socket moves the id here.
// - offer, answer, ice-candidate, set_quality, input and ready from a member: the received bytes
//   to the member named in "to", or else to every other member of the stream.
// - leave, and a closed socket: the id leaves its stream; members on other sockets get a
//   "client-left" notice.
// - {"type":"ping"} to every socket every 15 s.
//
// Left out: passwords (every stream is open, acks say "protected":false; set_password is
// dropped), the queue of "ready" messages waiting for a publisher (dropped instead), "path",
// the bounds on what a slow reader may have queued, and all logging but the start line.
//
//   node relay.mjs [--port 9090] [--host 127.0.0.1] [--tls-cert FILE --tls-key FILE]
//
// With a certificate and its key (PEM), it serves wss:// instead of ws://: an https server
// (node:https, its defaults) under the same WebSocket server. Prints "anchor relay listening on
// ws://HOST:PORT" (wss:// with a certificate) on stderr once it accepts connections (with --port
// 0, the port the system picked). SIGINT or SIGTERM stops it.

import { readFileSync } from 'node:fs';
import { createServer } from 'node:https';
import { WebSocketServer } from 'ws';

const MAX_IDS_PER_SOCKET = 64;
const MAX_ID_BYTES = 256;
const MAX_PASSWORD_BYTES = 256;
const PING_INTERVAL_MS = 15_000;
const RELAYED_TYPES = new Set(['offer', 'answer', 'ice-candidate', 'set_quality', 'input']);
const TEXT = { binary: false };

function usage() {
    process.stderr.write(
        'usage: node relay.mjs [--port 9090] [--host 127.0.0.1] [--tls-cert FILE --tls-key FILE]\n');
    process.exit(2);
}

function parseArguments(argv) {
    const options = { port: 9090, host: '127.0.0.1', certificate: '', key: '' };
    for (let i = 0; i < argv.length; i += 2) {
        const [name, value] = [argv[i], argv[i + 1]];
        if (name === '--port' && /^\d{1,5}$/.test(value ?? '') && Number(value) <= 65535) {
            options.port = Number(value);
        } else if (name === '--host' && value) {
            options.host = value;
        } else if (name === '--tls-cert' && value) {
            options.certificate = value;
        } else if (name === '--tls-key' && value) {
            options.key = value;
        } else {
            usage();
        }
    }
    if ((options.certificate === '') !== (options.key === '')) {
        usage();
    }
    return options;
}

// client id -> { socket, stream }: the socket the id last joined through, and its stream (null
// after a leave).
const clients = new Map();
// stream id -> { members: Map(client id -> record of `clients`), publisher: client id or null }
const streams = new Map();

const ackText = (client, stream, role, publisherOnline) =>
    JSON.stringify({
        type: 'ack',
        client_id: client,
        message: `joined stream ${stream}`,
        stream_id: stream,
        role,
        protected: false,
        publisher_online: publisherOnline,
    });

const authFailedText = (client, stream, role, reason) =>
    JSON.stringify({ type: 'auth_failed', client_id: client, stream_id: stream, role, reason });

function publisherOnline(entry) {
    return entry !== undefined && entry.publisher !== null && entry.members.has(entry.publisher);
}

// The id leaves its stream; members on other sockets than `boundTo` are told.
function leaveStream(boundTo, client, record) {
    const stream = record.stream;
    record.stream = null;
    const entry = streams.get(stream);
    if (entry === undefined) {
        return;
    }
    entry.members.delete(client);
    if (entry.publisher === client) {
        entry.publisher = null;
    }
    if (entry.members.size === 0) {
        streams.delete(stream);
        return;
    }
    let notice;
    for (const member of entry.members.values()) {
        if (member.socket !== boundTo) {
            notice ??= JSON.stringify({ type: 'client-left', client_id: client, stream_id: stream });
            member.socket.send(notice);
        }
    }
}

function join(socket, message, client, stream) {
    let role = typeof message.role === 'string' ? message.role : '';
    if (role === '') {
        role = 'viewer';
    }
    const password = typeof message.password === 'string' ? message.password : '';
    if (Buffer.byteLength(client) > MAX_ID_BYTES || Buffer.byteLength(stream) > MAX_ID_BYTES ||
        Buffer.byteLength(role) > MAX_ID_BYTES || Buffer.byteLength(password) > MAX_PASSWORD_BYTES) {
        socket.send(authFailedText(client, stream, role, 'bad_request'));
        return;
    }
    let record = clients.get(client);
    const former = record?.socket;
    if (former !== socket && socket.ids.size >= MAX_IDS_PER_SOCKET) {
        socket.send(authFailedText(client, stream, role, 'too_many_ids'));
        return;
    }
    if (record === undefined) {
        record = { socket, stream: null };
        clients.set(client, record);
    } else if (record.stream !== null && record.stream !== stream) {
        leaveStream(former, client, record);
    }
    if (former !== socket) {
        former?.ids.delete(client);
        socket.ids.add(client);
        record.socket = socket;
    }
    let entry = streams.get(stream);
    if (entry === undefined) {
        entry = { members: new Map(), publisher: null };
        streams.set(stream, entry);
    }
    entry.members.set(client, record);
    record.stream = stream;
    if (role === 'publisher') {
        entry.publisher = client;
    }
    socket.send(ackText(client, stream, role, publisherOnline(entry)));
}

// The received bytes, unchanged, to `to` alone when it names one, else to every other member.
function relay(data, message, sender, stream) {
    const entry = streams.get(stream);
    if (entry === undefined || !entry.members.has(sender)) {
        return;
    }
    const to = typeof message.to === 'string' ? message.to : '';
    if (to !== '') {
        entry.members.get(to)?.socket.send(data, TEXT);
        return;
    }
    for (const [member, record] of entry.members) {
        if (member !== sender) {
            record.socket.send(data, TEXT);
        }
    }
}

function onMessage(socket, data) {
    let message;
    try {
        message = JSON.parse(data.toString());
    } catch {
        return;
    }
    if (message === null || typeof message !== 'object' || typeof message.type !== 'string') {
        return;
    }
    const { type } = message;
    const client = typeof message.client_id === 'string' && message.client_id !== ''
        ? message.client_id : 'unknown';
    const stream = typeof message.stream_id === 'string' ? message.stream_id : 'default';
    if (type === 'join') {
        join(socket, message, client, stream);
        return;
    }
    // Anything else counts only from the socket the id joined through.
    const record = clients.get(client);
    if (record === undefined || record.socket !== socket) {
        return;
    }
    if (RELAYED_TYPES.has(type)) {
        relay(data, message, client, stream);
    } else if (type === 'ready') {
        if (publisherOnline(streams.get(stream))) {
            relay(data, message, client, stream);
        }
    } else if (type === 'leave') {
        if (record.stream === stream) {
            leaveStream(socket, client, record);
        }
    }
}

function onClose(socket) {
    for (const client of socket.ids) {
        const record = clients.get(client);
        if (record === undefined || record.socket !== socket) {
            continue;
        }
        if (record.stream !== null) {
            leaveStream(socket, client, record);
        }
        clients.delete(client);
    }
    socket.ids.clear();
}

const options = parseArguments(process.argv.slice(2));
const secure = options.certificate !== '';
let https = null;
if (secure) {
    try {
        https = createServer({
            cert: readFileSync(options.certificate),
            key: readFileSync(options.key),
        });
    } catch (error) {
        process.stderr.write(`anchor relay: ${error.message}\n`);
        process.exit(1);
    }
}
// No permessage-deflate and at most 16 MiB per message, as pairhubd; every other setting is
// the package's default.
const server = new WebSocketServer({
    ...(secure ? { server: https } : { host: options.host, port: options.port }),
    perMessageDeflate: false,
    maxPayload: 16 * 1024 * 1024,
});

server.on('connection', (socket) => {
    socket.ids = new Set();
    socket.on('message', (data) => onMessage(socket, data));
    socket.on('close', () => onClose(socket));
    socket.on('error', () => {});
});

// The WebSocket server passes on the https server's 'listening' and 'error'.
server.on('listening', () => {
    const { address, port } = server.address();
    process.stderr.write(`anchor relay listening on ${secure ? 'wss' : 'ws'}://${address}:${port}\n`);
});

server.on('error', (error) => {
    process.stderr.write(`anchor relay: ${error.message}\n`);
    process.exit(1);
});
if (secure) {
    https.listen(options.port, options.host);
}

const ping = JSON.stringify({ type: 'ping' });
const pinger = setInterval(() => {
    for (const socket of server.clients) {
        socket.send(ping);
    }
}, PING_INTERVAL_MS);

function stop() {
    clearInterval(pinger);
    for (const socket of server.clients) {
        socket.terminate();
    }
    server.close(() => (secure ? https.close(() => process.exit(0)) : process.exit(0)));
    // Bounded like pairhubd's own stop.
    setTimeout(() => process.exit(0), 1500).unref();
}
process.on('SIGINT', stop);
process.on('SIGTERM', stop);
