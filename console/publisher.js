// The publisher page: shares a picture on a stream, offers it to every viewer that says it is
// ready, and shows the input the viewers send. The signaling flow is described in README.md
// beside this file.

import { SignalingClient } from './signaling.js';
import { PeerSession } from './peer.js';
import { describeJoinRefusal, describePasswordRefusal, yesNo } from './messages.js';
import {
  defaultServerUrl,
  normaliseServerUrl,
  prefillFromQuery,
  randomId,
  readForm,
  warnOfClearText,
} from './settings.js';
import { describeSourceError, openSource } from './sources.js';
import { describeInput } from './input_view.js';
import { RetryNotice } from './retry_notice.js';
import { BoundedList, byId, el, setStatus } from './ui.js';

// What a viewer may ask for with "set_quality": caps on what is sent to that viewer alone.
const QUALITY = {
  high: { maxBitrate: undefined, scaleResolutionDownBy: 1 },
  medium: { maxBitrate: 1_500_000, scaleResolutionDownBy: 1 },
  low: { maxBitrate: 300_000, scaleResolutionDownBy: 2 },
};

// Every viewer costs an encoder; past this many, further viewers are turned away rather than
// letting a crowd of made-up ids exhaust the machine that shares its screen.
const MAX_VIEWERS = 32;
// A viewer whose connection is not up after this long, or has failed, leaves the list: it asks
// again by itself, and a list of stale entries hides who is really watching.
const CONNECT_TIMEOUT_MS = 15000;
// The most other publishers of the stream this page keeps track of: made-up ids cannot grow it
// without end.
const MAX_NAMED_PUBLISHERS = 8;

const form = byId('publish-form');
const status = byId('status');
const preview = byId('preview');
const startButton = byId('start');
const stopButton = byId('stop');
const protectedFact = byId('fact-protected');
const otherPublishersFact = byId('fact-other-publishers');
const viewerList = byId('viewers');
const noViewers = byId('no-viewers');
const passwordForm = byId('password-form');
const passwordStatus = byId('password-status');
const inputs = new BoundedList(byId('inputs'), 50);
const events = new BoundedList(byId('events'), 50);
const retryNotice = new RetryNotice({
  status,
  button: byId('retry-now'),
  events,
  text: (seconds, attempt) =>
    `The connection to the server was lost or refused. Trying again in ${seconds} s (attempt ${attempt})… Viewers already connected keep the picture.`,
  onRetryNow: () => session?.signaling.retryNow(),
});

function sessionId() {
  const bytes = new Uint8Array(4);
  crypto.getRandomValues(bytes);
  return Array.from(bytes, (b) => b.toString(16).padStart(2, '0')).join('');
}

function encodingFor(quality) {
  const preset = QUALITY[quality] ?? QUALITY.high;
  const encoding = { scaleResolutionDownBy: preset.scaleResolutionDownBy };
  if (preset.maxBitrate !== undefined) {
    encoding.maxBitrate = preset.maxBitrate;
  }
  return encoding;
}

class PublisherSession {
  constructor({ server, stream, client, password }, source) {
    this.stream = stream;
    this.client = client;
    this.password = password;
    this.source = source;
    // viewer id -> { peer, quality, item }
    this.viewers = new Map();
    // The other publishers of this stream that said so and have not left.
    this.otherPublishers = new Set();
    // Passwords sent with "set_password" and not answered yet, oldest first: the hub answers
    // in order, and the one it confirms is what later joins must carry.
    this.pendingPasswords = [];
    this.signaling = new SignalingClient(server, {
      onopen: () => this.join(),
      onmessage: (message) => this.receive(message),
      onstate: (state, detail) => this.showConnection(state, detail),
    });
  }

  start() {
    this.signaling.start();
  }

  stop() {
    for (const id of [...this.viewers.keys()]) {
      this.dropViewer(id);
    }
    this.signaling.stop();
    this.source.stop();
  }

  send(type, fields = {}) {
    return this.signaling.send({ type, client_id: this.client, stream_id: this.stream, ...fields });
  }

  join() {
    // Answers to requests sent on a socket that has gone will never come.
    if (this.pendingPasswords.length > 0) {
      this.pendingPasswords = [];
      setStatus(passwordStatus, 'The connection dropped before the password change was confirmed; check it and set it again.', 'warn');
    }
    const join = { role: 'publisher' };
    if (this.password !== '') {
      join.password = this.password;
    }
    this.send('join', join);
  }

  setPassword(password) {
    if (!this.send('set_password', { password })) {
      setStatus(passwordStatus, 'Not connected to the server; the password was not changed.', 'error');
      return;
    }
    this.pendingPasswords.push(password);
    setStatus(passwordStatus, 'Changing the password…');
  }

  receive(message) {
    const from = message.client_id;
    switch (message.type) {
      case 'ack':
        this.signaling.resetBackoff();
        protectedFact.textContent = yesNo(message.protected);
        // A publisher's own join makes "publisher_online" true, so the ack cannot tell whether
        // another publisher is there: each one says so when it joins (undirected "publishing")
        // and answers another's with a directed one. The list starts over with every join:
        // after a lost connection, the others still there answer again.
        this.otherPublishers.clear();
        this.showPublishing();
        events.addText(`Joined stream "${this.stream}".`);
        if (this.password !== '' && message.protected === false) {
          // The server admits the publisher but says when it could not store the password.
          events.addText('The password could not be set (see the server\'s log): anyone on the network can join this stream.', 'warn');
        }
        this.send('publishing');
        break;
      case 'publishing':
        if (typeof from === 'string' && from !== this.client) {
          this.notePublisher(from);
          // Only an announcement is answered, never an answer: two pages cannot keep each
          // other talking.
          if (message.to === undefined) {
            this.send('publishing', { to: from });
          }
        }
        break;
      case 'auth_failed': {
        const reason = describeJoinRefusal(message.reason === 'wrong_password' && this.password === '' ? 'password_required' : message.reason);
        stopPublishing();
        setStatus(status, `Could not publish on stream "${this.stream}": ${reason}`, 'error');
        events.addText(`Join refused: ${reason}`, 'error');
        break;
      }
      case 'ready':
        if (typeof from === 'string' && from !== this.client) {
          this.offerTo(from, message.quality);
        }
        break;
      case 'answer': {
        const viewer = this.currentViewerPeer(message);
        if (viewer && typeof message.sdp === 'string') {
          viewer.peer.acceptAnswer(message.sdp).catch((error) => {
            events.addText(`The answer of ${from} could not be used: ${error.message}`, 'error');
          });
        }
        break;
      }
      case 'ice-candidate': {
        const viewer = this.currentViewerPeer(message);
        if (viewer) {
          viewer.peer.addCandidate(message).catch((error) => console.warn('candidate:', error));
        }
        break;
      }
      case 'input':
        showInput(describeInput(message));
        break;
      case 'set_quality':
        this.setQuality(from, message.quality);
        break;
      case 'client-left':
        if (this.viewers.has(from)) {
          events.addText(`Viewer ${from} left.`);
          this.dropViewer(from);
        }
        if (this.otherPublishers.delete(from)) {
          events.addText(`Publisher ${from} left stream "${this.stream}".`);
          this.showPublishing();
        }
        break;
      case 'password_set': {
        const password = this.pendingPasswords.shift();
        if (password !== undefined) {
          // The stream's password is now this one: the next Start joins with it.
          this.password = password;
          form.elements.namedItem('password').value = password;
        }
        protectedFact.textContent = yesNo(message.protected);
        setStatus(
          passwordStatus,
          message.protected
            ? 'Password set: viewers need it to join from now on.'
            : 'Password removed: anyone on the network can join the stream.',
          'ok',
        );
        break;
      }
      case 'password_failed':
        this.pendingPasswords.shift();
        setStatus(passwordStatus, `The password was not changed: ${describePasswordRefusal(message.reason)}`, 'error');
        break;
      default:
        break;
    }
  }

  // Two publishers of one stream both offer to every viewer that is ready, and each viewer keeps
  // whichever offer came last: neither publisher knows which viewers see its picture.
  notePublisher(id) {
    if (this.otherPublishers.has(id) || this.otherPublishers.size >= MAX_NAMED_PUBLISHERS) {
      return;
    }
    this.otherPublishers.add(id);
    events.addText(
      `Another publisher, ${id}, is on stream "${this.stream}": each viewer shows the picture of ` +
        'whichever publisher offered to it last, and sends its input there.',
      'warn',
    );
    this.showPublishing();
  }

  showPublishing() {
    const others = [...this.otherPublishers];
    otherPublishersFact.textContent = others.length > 0 ? others.join(', ') : 'none';
    if (others.length === 0) {
      setStatus(status, `Publishing on stream "${this.stream}" as ${this.client}. Viewers can connect now.`, 'ok');
    } else {
      setStatus(
        status,
        `Publishing on stream "${this.stream}" as ${this.client}, beside ${others.join(', ')}: ` +
          'a viewer may be shown another publisher\'s picture.',
        'warn',
      );
    }
  }

  currentViewerPeer(message) {
    const viewer = this.viewers.get(message.client_id);
    return viewer && viewer.peer && viewer.peer.session === message.session ? viewer : null;
  }

  // Every "ready" gets a fresh connection: the viewer sends one when it joins or rejoins, or
  // when its connection failed, and in each case an old connection is of no use to it.
  // A quality in the "ready" is the viewer's choice for the connection it asks for.
  offerTo(viewerId, askedQuality) {
    let viewer = this.viewers.get(viewerId);
    if (viewer) {
      viewer.peer?.close();
    } else {
      if (this.viewers.size >= MAX_VIEWERS) {
        events.addText(`Viewer ${viewerId} is ready, but ${MAX_VIEWERS} viewers are already connected; not offered.`, 'warn');
        return;
      }
      viewer = { peer: null, quality: 'high', item: this.addViewerItem(viewerId) };
      this.viewers.set(viewerId, viewer);
      events.addText(`Viewer ${viewerId} is ready.`);
    }
    if (typeof askedQuality === 'string' && Object.hasOwn(QUALITY, askedQuality)) {
      viewer.quality = askedQuality;
      viewer.item.querySelector('.quality').textContent = askedQuality;
    }
    const peer = new PeerSession({
      remoteId: viewerId,
      session: sessionId(),
      send: (type, fields) => this.send(type, { to: viewerId, ...fields }),
      // A replaced connection has nothing more to say about the viewer.
      onstate: (state) => {
        if (viewer.peer === peer) {
          this.showViewerState(viewerId, state);
        }
      },
    });
    viewer.peer = peer;
    clearTimeout(viewer.connectTimer);
    viewer.connectTimer = setTimeout(() => {
      if (viewer.peer === peer && peer.state !== 'connected') {
        events.addText(`Viewer ${viewerId} did not connect within ${CONNECT_TIMEOUT_MS / 1000} s; removed from the list.`, 'warn');
        this.dropViewer(viewerId);
      }
    }, CONNECT_TIMEOUT_MS);
    const stream = this.source.stream;
    for (const track of stream.getVideoTracks()) {
      peer.pc.addTransceiver(track, {
        direction: 'sendonly',
        streams: [stream],
        sendEncodings: [encodingFor(viewer.quality)],
      });
    }
    this.showViewerState(viewerId, 'offering');
    peer.offer().catch((error) => {
      events.addText(`Could not offer the picture to ${viewerId}: ${error.message}`, 'error');
    });
  }

  async setQuality(viewerId, quality) {
    const viewer = this.viewers.get(viewerId);
    if (!viewer) {
      return;
    }
    if (typeof quality !== 'string' || !Object.hasOwn(QUALITY, quality)) {
      events.addText(`Viewer ${viewerId} asked for an unknown quality: ${String(quality)}`, 'warn');
      return;
    }
    viewer.quality = quality;
    viewer.item.querySelector('.quality').textContent = quality;
    for (const sender of viewer.peer?.pc.getSenders() ?? []) {
      const parameters = sender.getParameters();
      if (!parameters.encodings?.length) {
        continue;
      }
      const encoding = encodingFor(quality);
      delete parameters.encodings[0].maxBitrate;
      Object.assign(parameters.encodings[0], encoding);
      try {
        await sender.setParameters(parameters);
      } catch (error) {
        events.addText(`Could not change the quality for ${viewerId}: ${error.message}`, 'warn');
      }
    }
    events.addText(`Viewer ${viewerId} asked for ${quality} quality.`);
  }

  addViewerItem(viewerId) {
    const item = el('li', 'viewer', el('strong', 'id', viewerId), ' ', el('span', 'state', ''), ' · quality ', el('span', 'quality', 'high'));
    viewerList.append(item);
    noViewers.hidden = true;
    return item;
  }

  showViewerState(viewerId, state) {
    const viewer = this.viewers.get(viewerId);
    if (!viewer) {
      return;
    }
    if (state === 'failed') {
      events.addText(`The connection to viewer ${viewerId} failed; removed from the list.`, 'warn');
      this.dropViewer(viewerId);
      return;
    }
    if (state === 'connected') {
      clearTimeout(viewer.connectTimer);
    }
    const label = viewer.item.querySelector('.state');
    label.textContent = state;
    label.dataset.state = state;
  }

  dropViewer(viewerId) {
    const viewer = this.viewers.get(viewerId);
    if (!viewer) {
      return;
    }
    clearTimeout(viewer.connectTimer);
    viewer.peer?.close();
    viewer.item.remove();
    this.viewers.delete(viewerId);
    noViewers.hidden = this.viewers.size > 0;
  }

  showConnection(state, detail) {
    if (state === 'connecting') {
      setStatus(status, 'Connecting to the server…');
    } else if (state === 'open') {
      setStatus(status, 'Connected to the server; joining…');
    } else if (state === 'error') {
      setStatus(status, detail, 'error');
    }
    retryNotice.show(state, detail);
  }
}

function showInput(item) {
  const newest = inputs.list.firstElementChild;
  if (item.dataset.merge && newest?.dataset.merge === item.dataset.merge) {
    newest.replaceWith(item);
  } else {
    inputs.add(item);
  }
}

let session = null;

function setRunning(running) {
  startButton.disabled = running;
  stopButton.disabled = !running;
  for (const name of ['server', 'stream', 'client', 'password', 'source']) {
    form.elements.namedItem(name).disabled = running;
  }
}

function stopPublishing() {
  session?.stop();
  session = null;
  // Who else publishes is known only while this page is on the stream.
  otherPublishersFact.textContent = '—';
  preview.srcObject = null;
  setRunning(false);
}

async function startPublishing() {
  const settings = readForm(form);
  if (settings.stream === '') {
    setStatus(status, 'Enter the stream to publish on.', 'error');
    return;
  }
  if (settings.client === '') {
    settings.client = randomId('publisher');
    form.elements.namedItem('client').value = settings.client;
  }
  settings.server = normaliseServerUrl(settings.server);
  warnOfClearText(settings.server, byId('clear-text-warning'), events);
  const kind = form.elements.namedItem('source').value;
  stopPublishing();
  setRunning(true);
  setStatus(status, 'Opening the picture source…');
  let source;
  try {
    source = await openSource(kind, `${settings.stream} / ${settings.client}`);
  } catch (error) {
    setRunning(false);
    setStatus(status, `Could not open the ${kind} source: ${describeSourceError(error)}`, 'error');
    return;
  }
  protectedFact.textContent = otherPublishersFact.textContent = '—';
  preview.srcObject = source.stream;
  preview.play().catch(() => {});
  session = new PublisherSession(settings, source);
  const current = session;
  // Sharing stopped from the browser's own controls ends publishing.
  for (const track of source.stream.getTracks()) {
    track.addEventListener('ended', () => {
      if (session === current) {
        stopPublishing();
        setStatus(status, 'The picture source ended; publishing stopped.', 'warn');
      }
    });
  }
  session.start();
}

// Screen and camera are offered only where the browser lets the page capture them; elsewhere the
// page says so before anyone picks one and finds out at Start.
function markCaptureUnavailable() {
  if (window.isSecureContext && navigator.mediaDevices) {
    return;
  }
  for (const option of form.elements.namedItem('source').options) {
    option.disabled = option.value !== 'pattern';
  }
  const link = byId('secure-link');
  link.href = `https://${location.host}${location.pathname}${location.search}`;
  byId('secure-notice').hidden = false;
}

form.elements.namedItem('server').value = defaultServerUrl();
form.elements.namedItem('client').value = randomId('publisher');
markCaptureUnavailable();
const autoStart = prefillFromQuery(form, ['server', 'stream', 'client', 'password', 'source'], 'autostart');

form.addEventListener('submit', (event) => {
  event.preventDefault();
  startPublishing();
});
stopButton.addEventListener('click', () => {
  stopPublishing();
  setStatus(status, 'Stopped.');
});
passwordForm.addEventListener('submit', (event) => {
  event.preventDefault();
  const field = passwordForm.elements.namedItem('new-password');
  const remove = event.submitter?.value === 'remove';
  if (!session) {
    setStatus(passwordStatus, 'Start publishing first.', 'error');
    return;
  }
  if (!remove && field.value === '') {
    setStatus(passwordStatus, 'Enter the new password, or use "Remove password".', 'error');
    return;
  }
  session.setPassword(remove ? '' : field.value);
  field.value = '';
});
byId('clear-inputs').addEventListener('click', () => inputs.clear());
window.addEventListener('pagehide', () => session?.stop());

if (autoStart) {
  startPublishing();
}
