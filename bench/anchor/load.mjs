// A load client written the way a JavaScript application talks to a relay: Node.js and the `ws`
// package, every message its own `ws.send` (one write each), every message received parsed with
// JSON.parse in its own 'message' event. pairhub_load (C++) drives the same loads with its own
// client; this one shows what a server looks like to the clients most users write
// (bench/anchor.sh runs both against pairhubd and the anchors).
//
//   node load.mjs latency --url URL [--round-trips 10000 | --seconds S] [--warmup 1000]
//                                   [--timeout 60]
//   node load.mjs 1to1    --url URL [--in-flight 100] [--seconds 8] [--warmup-seconds 1]
//                                   [--payload 64]
//   node load.mjs 1toN    --url URL [--viewers 50] (and the options of 1to1)
//   node load.mjs idle    --url URL [--clients 1000] [--in-flight 64] [--hold 60]
//   every shape: [--server-pid PID] [--connect-timeout 120] [--close-timeout 5]
//
// URL is ws://127.x.y.z:PORT or wss://...: only 127.0.0.0/8, names are not resolved; wss://
// takes any certificate (the server under test made its own). Figures go to stdout as key=value
// lines with pairhub_load's keys and meanings where both have the figure, each written the
// moment it is known. Exit status as pairhub_load's: 0 the run went as expected, 1 it did not,
// 2 bad arguments, 3 it hit its overall time bound.
//
// latency: a publisher (lat-publisher) and a viewer (lat-viewer) join stream lat. The viewer
// sends an input directed to the publisher with a sequence number, the publisher answers with an
// input directed to the viewer carrying the same number, the viewer sends the next one from the
// handler of that answer: one round trip in flight. A hop is half a round trip as the viewer
// times it (process.hrtime), as pairhub_load's. The messages are pairhub_load's, byte for byte.
//
// 1to1 and 1toN: a publisher (tp-publisher) and 1 or --viewers viewers (tp-viewer-N) join stream
// tp. The publisher sends inputs without "to", each
//   {"type":"input","client_id":"tp-publisher","stream_id":"tp","data":"xxx..."}
// with --payload bytes in "data" (64: the text is 134 bytes), and keeps at most --in-flight of
// them that some viewer has not received yet: each time a message has reached every viewer, the
// next one goes out. After --warmup-seconds of that, --seconds are measured; deliveries are the
// inputs viewers received in that time.
//
// idle: --clients clients (idle-N, each to a stream of its own) connect and join, at most
// --in-flight under way at once; once all have their ack, clients_joined=N is written, and they
// stay, reading and sending nothing, for --hold seconds or until SIGINT or SIGTERM (how a script
// ends the hold once it has read the server), then close.

import { execFileSync } from 'node:child_process';
import { readFileSync } from 'node:fs';
import { WebSocket } from 'ws';

const EXIT_OK = 0;
const EXIT_FAILED = 1;
const EXIT_USAGE = 2;
const EXIT_TIMEOUT = 3;

const USAGE = `usage: node load.mjs SHAPE --url URL [options]   (targets: 127.0.0.0/8 only)
  latency --url URL [--round-trips 10000 | --seconds S] [--warmup 1000] [--timeout 60]
  1to1    --url URL [--in-flight 100] [--seconds 8] [--warmup-seconds 1] [--payload 64]
  1toN    --url URL [--viewers 50] [--in-flight 100] [--seconds 8] [--warmup-seconds 1]
                    [--payload 64]
  idle    --url URL [--clients 1000] [--in-flight 64] [--hold 60]
  every shape: [--server-pid PID] [--connect-timeout 120] [--close-timeout 5]
`;

// --- arguments ------------------------------------------------------------------------------

class UsageError extends Error {}

// name -> [default, lowest, highest, whole numbers only]
const COMMON = {
    '--server-pid': [0, 1, 4194304, true],
    '--connect-timeout': [120, 1, 3600, false],
    '--close-timeout': [5, 0.1, 120, false],
};
const THROUGHPUT = {
    '--in-flight': [100, 1, 100000, true],
    '--seconds': [8, 0.1, 3600, false],
    '--warmup-seconds': [1, 0, 3600, false],
    '--payload': [64, 0, 1000000, true],
};
const SHAPES = {
    latency: {
        '--round-trips': [10000, 1, 10000000, true],
        '--seconds': [0, 0.1, 3600, false],
        '--warmup': [1000, 0, 1000000, true],
        '--timeout': [60, 1, 3600, false],
    },
    '1to1': THROUGHPUT,
    '1toN': { ...THROUGHPUT, '--viewers': [50, 1, 10000, true] },
    idle: {
        '--clients': [1000, 1, 20000, true],
        '--in-flight': [64, 1, 10000, true],
        '--hold': [60, 0, 3600, false],
    },
};

function parseArguments(argv) {
    const shape = argv[0];
    if (!Object.hasOwn(SHAPES, shape)) {
        throw new UsageError(shape === undefined ? 'no shape given' : `unknown shape: ${shape}`);
    }
    const known = { ...COMMON, ...SHAPES[shape] };
    const given = new Map();
    let url;
    for (let i = 1; i < argv.length; i += 2) {
        const [name, value] = [argv[i], argv[i + 1]];
        if (value === undefined) {
            throw new UsageError(`${name} needs a value`);
        }
        if (name === '--url') {
            url = value;
            continue;
        }
        if (!Object.hasOwn(known, name)) {
            throw new UsageError(`unknown option for ${shape}: ${name}`);
        }
        const [, lowest, highest, whole] = known[name];
        const number = Number(value);
        if (!/^\d+(\.\d+)?$/.test(value) || number < lowest || number > highest ||
            (whole && !Number.isInteger(number))) {
            throw new UsageError(`${name} takes ${whole ? 'a whole number' : 'a number'} from ` +
                `${lowest} to ${highest}, not ${value}`);
        }
        given.set(name, number);
    }
    if (url === undefined) {
        throw new UsageError('--url is required');
    }
    if (shape === 'latency' && given.has('--round-trips') && given.has('--seconds')) {
        throw new UsageError('--round-trips and --seconds go one at a time');
    }
    const options = { shape, target: parseTarget(url) };
    for (const [name, [fallback]] of Object.entries(known)) {
        const key = name.slice(2).replace(/-(.)/g, (_, c) => c.toUpperCase());
        options[key] = given.get(name) ?? fallback;
    }
    return options;
}

// Load is only ever aimed at this machine.
function parseTarget(text) {
    let url;
    try {
        url = new URL(text);
    } catch {
        throw new UsageError(`not a URL: ${text}`);
    }
    if (url.protocol !== 'ws:' && url.protocol !== 'wss:') {
        throw new UsageError(`--url takes ws:// or wss://, not ${url.protocol}`);
    }
    const octets = url.hostname.split('.');
    if (octets.length !== 4 || !octets.every((o) => /^\d{1,3}$/.test(o) && Number(o) <= 255)) {
        throw new UsageError('--url must name an IPv4 address in 127.0.0.0/8 (names are not resolved)');
    }
    if (octets[0] !== '127') {
        throw new UsageError(`refusing ${url.hostname}: only loopback targets (127.0.0.0/8) are allowed`);
    }
    return { url: url.href, secure: url.protocol === 'wss:', host: url.host };
}

// --- report ---------------------------------------------------------------------------------

function report(key, value) {
    process.stdout.write(`${key}=${value}\n`);
}

const fixed = (value, decimals) => value.toFixed(decimals);

// Nearest-rank percentile of sorted values, as pairhub_load's.
function percentile(sorted, p) {
    const rank = Math.ceil((p / 100) * sorted.length);
    return sorted[Math.min(Math.max(rank, 1), sorted.length) - 1];
}

const nowUs = () => Number(process.hrtime.bigint()) / 1000;

function ownCpuUs() {
    const { user, system } = process.cpuUsage();
    return user + system;
}

// The server's utime + stime, in clock ticks, from /proc/PID/stat; -1 without --server-pid or
// once the process is gone.
class ServerProbe {
    constructor(pid) {
        this.pid = pid;
        this.usPerTick = pid > 0 ? 1e6 / Number(execFileSync('getconf', ['CLK_TCK'])) : 0;
    }

    cpuTicks() {
        if (this.pid <= 0) {
            return -1;
        }
        try {
            const stat = readFileSync(`/proc/${this.pid}/stat`, 'latin1');
            // The command name may hold spaces and parentheses; the fields after its last ')'
            // start with the state (field 3); utime and stime are fields 14 and 15.
            const fields = stat.slice(stat.lastIndexOf(')') + 2).split(' ');
            return Number(fields[11]) + Number(fields[12]);
        } catch {
            return -1;
        }
    }
}

// --- clients --------------------------------------------------------------------------------

const joinText = ({ client, stream, role }) =>
    JSON.stringify({ type: 'join', client_id: client, stream_id: stream, role });

function parse(data) {
    try {
        return JSON.parse(data.toString());
    } catch {
        return null;
    }
}

// One connection that joins one id. States: idle, connecting (handshake and join), joined,
// closing (our close sent), and then closed, failed (never joined) or lost (ended while joined,
// not by us). Messages after the ack go to onText.
class Member {
    constructor(join) {
        this.join = join;
        this.state = 'idle';
        this.socket = null;
        this.error = '';
        this.onText = null;
        this.onLost = null;
        this.onClosed = null;
    }

    // Calls settled(member, failure) once: failure is '' when the ack came.
    open(target, options, settled) {
        this.state = 'connecting';
        this.settled = settled;
        const socket = new WebSocket(target.url, {
            perMessageDeflate: false,
            rejectUnauthorized: false,
            handshakeTimeout: options.handshakeMs,
            maxPayload: 16 * 1024 * 1024,
        });
        this.socket = socket;
        socket.on('open', () => socket.send(joinText(this.join)));
        socket.on('message', (data) => this.received(data));
        socket.on('error', (error) => {
            this.error ||= error.message;
        });
        socket.on('close', (code) => this.closed(code));
    }

    received(data) {
        if (this.state === 'joined' || this.state === 'closing') {
            this.onText?.(data);
            return;
        }
        if (this.state !== 'connecting') {
            return;
        }
        const message = parse(data);
        if (message?.client_id !== this.join.client) {
            return;
        }
        if (message.type === 'ack') {
            this.state = 'joined';
            this.settled(this, '');
        } else if (message.type === 'auth_failed') {
            this.fail(`auth_failed ${message.reason}`);
        }
    }

    closed(code) {
        const state = this.state;
        if (state === 'connecting') {
            this.fail(this.error || `closed with ${code} before the ack`);
        } else if (state === 'joined') {
            this.state = 'lost';
            this.error ||= `closed by the server with ${code}`;
            this.onLost?.(this);
        } else if (state === 'closing') {
            this.state = 'closed';
            this.onClosed?.(this);
        }
    }

    fail(why) {
        this.state = 'failed';
        this.error = why;
        this.socket.terminate();
        this.settled(this, why);
    }

    send(text) {
        this.socket.send(text);
    }
}

// Opens and joins every member, at most inFlight under way at once, within limitMs. Resolves
// with the phase's figures; members that did not join are left failed.
function joinAll(target, joins, inFlight, limitMs, handshakeMs) {
    return new Promise((resolve) => {
        const members = joins.map((join) => new Member(join));
        const answersMs = [];
        const started = nowUs();
        let next = 0;
        let active = 0;
        let done = 0;
        let failed = 0;
        let firstFailure = '';
        let timer = null;
        let finished = false;
        const finish = () => {
            finished = true;
            clearTimeout(timer);
            // Those still under way fail here; their settling, which follows, changes nothing.
            for (const member of members) {
                if (member.state === 'connecting') {
                    member.fail('not joined in time');
                } else if (member.state === 'idle') {
                    member.state = 'failed';
                    member.error = 'not started in time';
                } else {
                    continue;
                }
                failed += 1;
                firstFailure ||= `${member.join.client}: ${member.error}`;
            }
            resolve({
                members,
                joined: members.filter((m) => m.state === 'joined').length,
                failed,
                firstFailure,
                ms: (nowUs() - started) / 1000,
                answersMs: answersMs.sort((a, b) => a - b),
            });
        };
        const settled = (member, failure) => {
            if (finished) {
                return;
            }
            active -= 1;
            done += 1;
            if (failure) {
                failed += 1;
                firstFailure ||= `${member.join.client}: ${failure}`;
            } else {
                answersMs.push((nowUs() - member.startedUs) / 1000);
            }
            if (done === members.length) {
                finish();
            } else {
                startMore();
            }
        };
        const startMore = () => {
            while (active < inFlight && next < members.length) {
                const member = members[next++];
                active += 1;
                member.startedUs = nowUs();
                member.open(target, { handshakeMs }, settled);
            }
        };
        timer = setTimeout(finish, limitMs);
        startMore();
    });
}

// Closes every joined member with a closing handshake; those not closed within limitMs are
// dropped. Resolves with the counts.
function closeAll(members, limitMs) {
    return new Promise((resolve) => {
        const closing = members.filter((m) => m.state === 'joined');
        let closed = 0;
        let timer = null;
        const finish = () => {
            clearTimeout(timer);
            let failed = 0;
            for (const member of closing) {
                if (member.state === 'closing') {
                    member.state = 'failed';
                    member.socket.terminate();
                    failed += 1;
                }
            }
            resolve({ clean: closed, failed, ms: (nowUs() - started) / 1000 });
        };
        const started = nowUs();
        if (closing.length === 0) {
            finish();
            return;
        }
        timer = setTimeout(finish, limitMs);
        for (const member of closing) {
            member.state = 'closing';
            member.onClosed = () => {
                closed += 1;
                if (closed === closing.length) {
                    finish();
                }
            };
            member.socket.close(1000);
        }
    });
}

// clients_joined comes last: the line a script waits for before it reads the server.
function reportJoin(phase) {
    report('clients_failed', phase.failed);
    report('connect_and_join_ms', fixed(phase.ms, 1));
    if (phase.answersMs.length > 0) {
        report('connect_and_join_p50_ms', fixed(percentile(phase.answersMs, 50), 1));
        report('connect_and_join_p99_ms', fixed(percentile(phase.answersMs, 99), 1));
    }
    report('clients_joined', phase.joined);
}

function reportClose(result, members) {
    const lost = members.filter((m) => m.state === 'lost');
    report('closed_clean', result.clean);
    report('close_failed', result.failed);
    report('lost', lost.length);
    if (lost.length > 0) {
        report('first_lost', `${lost[0].join.client}: ${lost[0].error}`);
    }
    return lost.length;
}

const delay = (ms) => new Promise((resolve) => setTimeout(resolve, ms));

// Resolves once on SIGINT or SIGTERM, or never.
let interrupted = false;
const interruption = new Promise((resolve) => {
    const stop = () => {
        interrupted = true;
        resolve();
    };
    process.on('SIGINT', stop);
    process.on('SIGTERM', stop);
});

// --- latency --------------------------------------------------------------------------------

async function runLatency(o, server) {
    const toPublisher = (seq) => JSON.stringify({
        type: 'input',
        client_id: 'lat-viewer',
        stream_id: 'lat',
        to: 'lat-publisher',
        event: { kind: 'pointer', x: 640, y: 360 },
        seq,
    });
    const toViewer = (seq) => JSON.stringify({
        type: 'input',
        client_id: 'lat-publisher',
        stream_id: 'lat',
        to: 'lat-viewer',
        event: { kind: 'pointer', x: 640, y: 360 },
        seq,
    });
    report('subcommand', 'latency');
    report('target', o.target.host);
    report('message_bytes', toPublisher(0).length);

    const phase = await joinAll(o.target, [
        { client: 'lat-publisher', stream: 'lat', role: 'publisher' },
        { client: 'lat-viewer', stream: 'lat', role: 'viewer' },
    ], 2, o.connectTimeout * 1000, o.connectTimeout * 1000);
    const [publisher, viewer] = phase.members;
    if (phase.joined !== 2) {
        report('failure', `the pair did not join: ${phase.firstFailure}`);
        return finishRun(phase.members, o, false);
    }

    const hopsUs = [];
    let sent = 0;
    let mismatches = 0;
    let sentAtUs = 0;
    let measureEndUs = Infinity;  // --seconds: when the measured round trips stop
    const measuredAll = await new Promise((resolve) => {
        const startedUs = nowUs();
        const cpuBefore = server.cpuTicks();
        const ownBefore = ownCpuUs();
        let timer = null;
        let finished = false;
        const finish = (how) => {
            if (finished) {
                return;
            }
            finished = true;
            clearTimeout(timer);
            publisher.onText = null;
            viewer.onText = null;
            const wallUs = nowUs() - startedUs;
            const ownUs = ownCpuUs() - ownBefore;
            const cpuAfter = server.cpuTicks();
            report('measure_end', how);
            report('warmup_round_trips', o.warmup);
            report('round_trips', hopsUs.length);
            report('echo_mismatches', mismatches);
            if (hopsUs.length > 0) {
                const sorted = hopsUs.sort((a, b) => a - b);
                const sum = sorted.reduce((a, b) => a + b, 0);
                report('hop_p50_us', fixed(percentile(sorted, 50), 1));
                report('hop_p90_us', fixed(percentile(sorted, 90), 1));
                report('hop_p99_us', fixed(percentile(sorted, 99), 1));
                report('hop_p999_us', fixed(percentile(sorted, 99.9), 1));
                report('hop_max_us', fixed(sorted[sorted.length - 1], 1));
                report('hop_mean_us', fixed(sum / sorted.length, 1));
                report('rtt_p50_us', fixed(2 * percentile(sorted, 50), 1));
                report('rtt_p99_us', fixed(2 * percentile(sorted, 99), 1));
            }
            report('measure_ms', fixed(wallUs / 1000, 1));
            report('tool_cpu_pct', fixed((100 * ownUs) / Math.max(wallUs, 1), 1));
            if (cpuBefore >= 0 && cpuAfter >= 0) {
                // Warm-up included, as pairhub_load's: two relays per round trip.
                const serverUs = (cpuAfter - cpuBefore) * server.usPerTick;
                report('server_cpu_pct', fixed((100 * serverUs) / Math.max(wallUs, 1), 1));
                report('server_cpu_us_per_relay', fixed(serverUs / Math.max(2 * sent, 1), 2));
            }
            resolve(how === 'done' && mismatches === 0);
        };
        const sendNext = () => {
            const seq = sent++;
            const text = toPublisher(seq);
            sentAtUs = nowUs();
            viewer.send(text);
        };
        publisher.onText = (data) => {
            const message = parse(data);
            if (message?.type === 'input') {
                publisher.send(toViewer(message.seq));
            }
        };
        viewer.onText = (data) => {
            const now = nowUs();
            const message = parse(data);
            if (message?.type !== 'input') {
                return;
            }
            if (message.seq !== sent - 1) {
                mismatches += 1;
                return;
            }
            if (message.seq === o.warmup && o.seconds > 0) {
                measureEndUs = now + o.seconds * 1e6;
            }
            if (message.seq >= o.warmup) {
                hopsUs.push((now - sentAtUs) / 2);
            }
            const more = o.seconds > 0 ? now < measureEndUs : sent < o.warmup + o.roundTrips;
            if (more) {
                sendNext();
            } else {
                finish('done');
            }
        };
        publisher.onLost = viewer.onLost = () => finish('lost');
        interruption.then(() => finish('interrupted'));
        timer = setTimeout(() => finish('timeout'), measureLimitMs(o));
        sendNext();
    });
    return finishRun(phase.members, o, measuredAll);
}

// Bound on the measured exchange: --timeout, after the --seconds when those are given.
function measureLimitMs(o) {
    return (o.seconds + o.timeout) * 1000;
}

// --- 1to1 and 1toN --------------------------------------------------------------------------

async function runThroughput(o, server) {
    const viewers = o.shape === '1to1' ? 1 : o.viewers;
    const payload = 'x'.repeat(o.payload);
    const input = () =>
        JSON.stringify({ type: 'input', client_id: 'tp-publisher', stream_id: 'tp', data: payload });
    report('subcommand', o.shape);
    report('target', o.target.host);
    report('viewers', viewers);
    report('in_flight', o.inFlight);
    report('payload_bytes', o.payload);
    report('message_bytes', input().length);

    const joins = [{ client: 'tp-publisher', stream: 'tp', role: 'publisher' }];
    for (let i = 1; i <= viewers; i++) {
        joins.push({ client: `tp-viewer-${i}`, stream: 'tp', role: 'viewer' });
    }
    const phase = await joinAll(o.target, joins, 64, o.connectTimeout * 1000,
        o.connectTimeout * 1000);
    if (phase.joined !== joins.length) {
        report('failure', `not every client joined: ${phase.firstFailure}`);
        return finishRun(phase.members, o, false);
    }
    const [publisher, ...crowd] = phase.members;

    // A viewer gets the publisher's messages in the order sent, so its k-th input is message k;
    // remaining[k % inFlight] counts the viewers that still have to receive message k.
    const remaining = new Array(o.inFlight).fill(0);
    const received = new Array(crowd.length).fill(0);
    let sent = 0;
    let delivered = 0;  // messages every viewer has received
    let deliveries = 0;  // inputs received by viewers, all of them
    let unexpected = 0;
    let sending = true;
    let onDrained = null;
    const pump = () => {
        while (sending && sent - delivered < o.inFlight) {
            remaining[sent % o.inFlight] = viewers;
            sent += 1;
            publisher.send(input());
        }
    };
    crowd.forEach((viewer, i) => {
        viewer.onText = (data) => {
            const message = parse(data);
            if (message?.type !== 'input') {
                return;
            }
            const k = received[i]++;
            if (k >= sent) {
                unexpected += 1;
                return;
            }
            deliveries += 1;
            if (--remaining[k % o.inFlight] !== 0) {
                return;
            }
            while (delivered < sent && remaining[delivered % o.inFlight] === 0) {
                delivered += 1;
            }
            pump();
            if (delivered === sent) {
                onDrained?.();
            }
        };
    });

    const measuredAll = await new Promise((resolve) => {
        let lost = false;
        let measuring = null;
        const timers = [];
        let finished = false;
        const finish = (how) => {
            if (finished) {
                return;
            }
            finished = true;
            timers.forEach(clearTimeout);
            sending = false;
            report('measure_end', how);
            if (measuring !== null) {
                const wallUs = nowUs() - measuring.startedUs;
                const ownUs = ownCpuUs() - measuring.ownBefore;
                const cpuAfter = server.cpuTicks();
                const count = deliveries - measuring.deliveriesBefore;
                report('deliveries', count);
                report('measure_ms', fixed(wallUs / 1000, 1));
                report('deliveries_per_s', Math.round((count / Math.max(wallUs, 1)) * 1e6));
                report('messages_per_s', Math.round((count / viewers / Math.max(wallUs, 1)) * 1e6));
                report('tool_cpu_pct', fixed((100 * ownUs) / Math.max(wallUs, 1), 1));
                report('tool_cpu_us_per_delivery', fixed(ownUs / Math.max(count, 1), 2));
                if (measuring.cpuBefore >= 0 && cpuAfter >= 0) {
                    const ticks = cpuAfter - measuring.cpuBefore;
                    const serverUs = ticks * server.usPerTick;
                    report('server_cpu_ticks', ticks);
                    report('server_cpu_ms', fixed(serverUs / 1000, 1));
                    report('server_cpu_pct', fixed((100 * serverUs) / Math.max(wallUs, 1), 1));
                    report('server_cpu_us_per_delivery', fixed(serverUs / Math.max(count, 1), 3));
                    report('server_cpu_us_per_message',
                        fixed((serverUs * viewers) / Math.max(count, 1), 2));
                }
            }
            measuring = null;
            // What is still on its way is let through before the close, so that the close
            // measures nothing of the load and an input lost on the way shows.
            let reported = false;
            const drained = () => {
                if (reported) {
                    return;
                }
                reported = true;
                clearTimeout(drainTimer);
                report('unexpected_messages', unexpected);
                report('undelivered', sent - delivered);
                resolve(how === 'done' && !lost && unexpected === 0 && sent === delivered);
            };
            const drainTimer = setTimeout(drained, o.closeTimeout * 1000);
            if (delivered === sent || lost) {
                drained();
            } else {
                onDrained = drained;
            }
        };
        for (const member of phase.members) {
            member.onLost = () => {
                lost = true;
                if (sending) {
                    finish('lost');
                }
            };
        }
        interruption.then(() => sending && finish('interrupted'));
        timers.push(setTimeout(() => {
            measuring = {
                startedUs: nowUs(),
                ownBefore: ownCpuUs(),
                cpuBefore: server.cpuTicks(),
                deliveriesBefore: deliveries,
            };
            report('warmup_messages', sent);
            timers.push(setTimeout(() => finish('done'), o.seconds * 1000));
        }, o.warmupSeconds * 1000));
        pump();
    });
    return finishRun(phase.members, o, measuredAll);
}

// --- idle -----------------------------------------------------------------------------------

async function runIdle(o) {
    report('subcommand', 'idle');
    report('target', o.target.host);
    report('clients', o.clients);
    const joins = [];
    for (let i = 0; i < o.clients; i++) {
        joins.push({ client: `idle-${i}`, stream: `idle-${i}`, role: 'viewer' });
    }
    const phase = await joinAll(o.target, joins, o.inFlight, o.connectTimeout * 1000,
        o.connectTimeout * 1000);
    let messages = 0;
    for (const member of phase.members) {
        member.onText = () => {
            messages += 1;
        };
    }
    if (phase.firstFailure) {
        report('first_failure', phase.firstFailure);
    }
    report('client_rss_kib', Math.round(process.memoryUsage().rss / 1024));
    reportJoin(phase);
    if (phase.joined !== o.clients) {
        return finishRun(phase.members, o, false);
    }

    const holdStarted = nowUs();
    let holdEnd = 'hold_elapsed';
    let anyLost = null;
    const lostOne = new Promise((resolve) => {
        anyLost = resolve;
    });
    for (const member of phase.members) {
        member.onLost = () => anyLost();
    }
    await Promise.race([
        delay(o.hold * 1000),
        interruption.then(() => {
            holdEnd = 'signal';
        }),
        lostOne.then(() => {
            holdEnd = 'lost';
        }),
    ]);
    report('hold_ms', fixed((nowUs() - holdStarted) / 1000, 1));
    report('hold_end', holdEnd);
    report('messages_received', messages);
    // A signal is how a script ends the hold: the run still went as expected.
    interrupted = false;
    return finishRun(phase.members, o, holdEnd !== 'lost');
}

// --- running --------------------------------------------------------------------------------

async function finishRun(members, o, measuredAll) {
    const result = await closeAll(members, o.closeTimeout * 1000);
    report('close_all_ms', fixed(result.ms, 1));
    const lost = reportClose(result, members);
    const ok = measuredAll && lost === 0 && result.failed === 0 && !interrupted;
    report('result', ok ? 'ok' : 'fail');
    return ok ? EXIT_OK : EXIT_FAILED;
}

// The backstop over every phase of a run; each phase has its own, tighter deadline.
function overallBoundMs(o) {
    let measure = o.hold;
    if (o.shape === 'latency') {
        measure = measureLimitMs(o) / 1000;
    } else if (o.shape !== 'idle') {
        measure = o.warmupSeconds + o.seconds + o.closeTimeout;
    }
    return (o.connectTimeout + measure + 2 * o.closeTimeout + 10) * 1000;
}

async function main() {
    let o;
    try {
        o = parseArguments(process.argv.slice(2));
    } catch (error) {
        if (!(error instanceof UsageError)) {
            throw error;
        }
        process.stderr.write(`${error.message}\n${USAGE}`);
        return EXIT_USAGE;
    }
    const server = new ServerProbe(o.serverPid);
    if (o.serverPid > 0 && server.cpuTicks() < 0) {
        process.stderr.write(`no process ${o.serverPid} to read\n`);
        return EXIT_USAGE;
    }
    setTimeout(() => {
        report('result', 'timeout');
        process.exit(EXIT_TIMEOUT);
    }, overallBoundMs(o)).unref();
    report('scheme', o.target.secure ? 'wss' : 'ws');
    switch (o.shape) {
        case 'latency':
            return runLatency(o, server);
        case 'idle':
            return runIdle(o);
        default:
            return runThroughput(o, server);
    }
}

// Writes to a file or a pipe are synchronous on Linux, so every line is out by now.
process.exit(await main());
