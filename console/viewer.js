// The viewer page: joins a stream as a viewer, shows the publisher's picture and sends it the
// pointer and keyboard. The signaling flow is described in README.md beside this file.

import { SignalingClient } from './signaling.js';
import { PeerSession } from './peer.js';
import { captureInput } from './input_capture.js';
import { describeJoinRefusal, yesNo } from './messages.js';
import { defaultServerUrl, normaliseServerUrl, prefillFromQuery, randomId, readForm } from './settings.js';
import { RetryNotice } from './retry_notice.js';
import { BoundedList, byId, setStatus } from './ui.js';

// After a failed connection the publisher is asked again, but not at once: a path that just
// failed usually needs a moment (a network change, the publisher restarting).
const RENEGOTIATE_DELAY_MS = 2000;
// On a LAN a peer connection is up within a second or two; one that is not after this long has
// no path between the two browsers and never will.
const CONNECT_TIMEOUT_MS = 15000;

const form = byId('join-form');
const status = byId('status');
const video = byId('video');
const remote = byId('remote');
const overlay = byId('overlay');
const quality = byId('quality');
const disconnectButton = byId('disconnect');
const facts = { protected: byId('fact-protected'), publisher: byId('fact-publisher') };
const events = new BoundedList(byId('events'), 50);
const retryNotice = new RetryNotice({
  status,
  button: byId('retry-now'),
  events,
  text: (seconds, attempt) =>
    `The connection to the server was lost or refused. Trying again in ${seconds} s (attempt ${attempt})…`,
  onRetryNow: () => session?.signaling.retryNow(),
});

class ViewerSession {
  constructor({ server, stream, client, password }) {
    this.stream = stream;
    this.client = client;
    this.password = password;
    this.publisherId = null;
    // The publishers that offered a picture and have not left (a few at most).
    this.publishers = new Set();
    this.peer = null;
    this.retryTimer = 0;
    this.connectTimer = 0;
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
    clearTimeout(this.retryTimer);
    clearTimeout(this.connectTimer);
    this.closePeer();
    this.signaling.stop();
  }

  // The hub takes the sender from client_id and the stream from stream_id of every message.
  send(type, fields = {}) {
    return this.signaling.send({ type, client_id: this.client, stream_id: this.stream, ...fields });
  }

  get canSendInput() {
    return this.publisherId !== null && this.signaling.isOpen;
  }

  sendInput(fields) {
    this.send('input', { to: this.publisherId, ...fields });
  }

  join() {
    const join = { role: 'viewer' };
    if (this.password !== '') {
      join.password = this.password;
    }
    this.send('join', join);
  }

  // Undirected: the hub passes it to the stream's publisher, or keeps it until one joins.
  // Other viewers get it too and ignore it.
  // The quality chosen so far goes with it, so the picture starts at that quality whenever it
  // (re)starts: before the first Connect, and after a publisher's restart, alike.
  askForPicture() {
    clearTimeout(this.retryTimer);
    this.send('ready', { quality: quality.value });
  }

  receive(message) {
    switch (message.type) {
      case 'ack':
        this.onAck(message);
        break;
      case 'auth_failed':
        this.onRefused(message);
        break;
      case 'offer':
        this.onOffer(message);
        break;
      case 'ice-candidate':
        if (this.isCurrentPeer(message)) {
          this.peer.addCandidate(message).catch((error) => console.warn('candidate:', error));
        }
        break;
      case 'client-left':
        this.onClientLeft(message);
        break;
      default:
        // "ready", "input" and "set_quality" from other viewers are not for us.
        break;
    }
  }

  onAck(message) {
    this.signaling.resetBackoff();
    facts.protected.textContent = yesNo(message.protected);
    facts.publisher.textContent = yesNo(message.publisher_online);
    setStatus(
      status,
      message.publisher_online
        ? `Joined stream "${this.stream}". Waiting for the publisher's picture…`
        : `Joined stream "${this.stream}". The publisher is not online yet; the picture starts when it connects.`,
      'ok',
    );
    events.addText(`Joined stream "${this.stream}" as ${this.client}.`);
    this.askForPicture();
  }

  onRefused(message) {
    // Retrying with the same password would only count as more failures. A refused rejoin
    // (the password changed while we were away) ends the picture too.
    this.signaling.stop();
    this.closePeer();
    this.publisherId = null;
    disconnectButton.disabled = true;
    const reason =
      message.reason === 'wrong_password' && this.password === ''
        ? describeJoinRefusal('password_required')
        : describeJoinRefusal(message.reason);
    const askPassword = message.reason === 'wrong_password' || message.reason === 'password_required';
    setStatus(
      status,
      `Could not join stream "${this.stream}": ${reason}` +
        (askPassword && this.password !== '' ? ' Enter the stream\'s password above and Connect again.' : ''),
      'error',
    );
    events.addText(`Join refused: ${reason}`, 'error');
    if (askPassword) {
      // The stream is protected now, whatever an earlier join said (its publisher may have set
      // a password while this page was away).
      facts.protected.textContent = 'yes';
      const field = form.elements.namedItem('password');
      field.focus();
      field.select();
    }
  }

  async onOffer(message) {
    if (typeof message.client_id !== 'string' || typeof message.sdp !== 'string') {
      return;
    }
    this.closePeer();
    this.publisherId = message.client_id;
    this.notePublisher(message.client_id);
    const peer = new PeerSession({
      remoteId: message.client_id,
      session: message.session,
      send: (type, fields) => this.send(type, { to: peer.remoteId, ...fields }),
      onstate: (state) => this.onPeerState(peer, state),
      ontrack: (event) => {
        video.srcObject = event.streams[0] ?? new MediaStream([event.track]);
        video.play().catch(() => {});
      },
    });
    this.peer = peer;
    clearTimeout(this.connectTimer);
    this.connectTimer = setTimeout(() => this.onConnectTimeout(peer), CONNECT_TIMEOUT_MS);
    try {
      await peer.acceptOffer(message.sdp);
    } catch (error) {
      if (this.peer === peer) {
        setStatus(status, `The publisher's offer could not be used: ${error.message}`, 'error');
      }
    }
  }

  isCurrentPeer(message) {
    return (
      this.peer !== null &&
      message.client_id === this.peer.remoteId &&
      message.session === this.peer.session
    );
  }

  onPeerState(peer, state) {
    if (this.peer !== peer) {
      return;
    }
    if (state === 'connected') {
      clearTimeout(this.connectTimer);
      // Back after an interruption: the picture was playing all along.
      if (video.readyState >= 2 && !video.paused) {
        overlay.hidden = true;
      }
      setStatus(status, `Connected to the publisher ${peer.remoteId}.`, 'ok');
      events.addText(`Picture connected from ${peer.remoteId}.`);
      // A "ready" the hub kept while no publisher was online says what was chosen then; the
      // choice may have changed since.
      if (quality.value !== 'high') {
        this.send('set_quality', { to: peer.remoteId, quality: quality.value });
      }
    } else if (state === 'disconnected') {
      setStatus(status, 'The connection to the publisher is interrupted; waiting for it to recover…', 'warn');
      overlay.hidden = false;
    } else if (state === 'failed') {
      setStatus(status, 'The connection to the publisher failed. Asking for a new one…', 'error');
      events.addText('Picture connection failed.', 'error');
      this.closePeer();
      this.retryTimer = setTimeout(() => this.askForPicture(), RENEGOTIATE_DELAY_MS);
    }
  }

  onConnectTimeout(peer) {
    if (this.peer !== peer || peer.state === 'connected') {
      return;
    }
    const seconds = CONNECT_TIMEOUT_MS / 1000;
    setStatus(
      status,
      `The picture did not connect within ${seconds} s: this browser and the publisher found no ` +
        'network path to each other (they may be on different networks, or a page opened over ' +
        'plain http from another machine may offer no address). Asking again…',
      'error',
    );
    events.addText(`No picture connection within ${seconds} s.`, 'error');
    this.closePeer();
    this.retryTimer = setTimeout(() => this.askForPicture(), RENEGOTIATE_DELAY_MS);
  }

  // The hub lets a second publisher join a stream, and both answer a viewer's "ready": the
  // viewer takes whichever offer came last. Say so instead of switching pictures in silence.
  notePublisher(id) {
    if (!this.publishers.has(id) && this.publishers.size < 8) {
      this.publishers.add(id);
      const count = this.publishers.size;
      if (count > 1) {
        const others = [...this.publishers].filter((other) => other !== id);
        events.addText(
          `${count === 2 ? 'Two' : count} publishers are on stream "${this.stream}" ` +
            `(${others.join(', ')} and ${id}). The picture and your input are with ${id}, ` +
            'whose offer came last.',
          'warn',
        );
      }
    }
    const count = this.publishers.size;
    facts.publisher.textContent = count > 1 ? `yes (${id}; ${count} publishers on this stream)` : `yes (${id})`;
  }

  onClientLeft(message) {
    this.publishers.delete(message.client_id);
    if (message.client_id === this.publisherId) {
      this.closePeer();
      this.publisherId = null;
      facts.publisher.textContent = 'no';
      setStatus(status, 'The publisher left. The picture comes back when it returns.', 'warn');
      events.addText(`Publisher ${message.client_id} left.`, 'warn');
      // Kept by the hub until a publisher joins again.
      this.askForPicture();
    } else {
      events.addText(`${message.client_id} left the stream.`);
    }
  }

  closePeer() {
    clearTimeout(this.connectTimer);
    if (this.peer) {
      this.peer.close();
      this.peer = null;
    }
    video.srcObject = null;
    overlay.hidden = false;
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

let session = null;

function connect() {
  const settings = readForm(form);
  if (settings.stream === '') {
    setStatus(status, 'Enter the stream to watch.', 'error');
    return;
  }
  if (settings.client === '') {
    settings.client = randomId('viewer');
    form.elements.namedItem('client').value = settings.client;
  }
  settings.server = normaliseServerUrl(settings.server);
  session?.stop();
  facts.protected.textContent = facts.publisher.textContent = '—';
  session = new ViewerSession(settings);
  disconnectButton.disabled = false;
  session.start();
}

form.elements.namedItem('server').value = defaultServerUrl();
form.elements.namedItem('client').value = randomId('viewer');
const autoJoin = prefillFromQuery(form, ['server', 'stream', 'client', 'password'], 'autojoin');

form.addEventListener('submit', (event) => {
  event.preventDefault();
  connect();
});
disconnectButton.addEventListener('click', () => {
  session?.stop();
  session = null;
  disconnectButton.disabled = true;
  facts.protected.textContent = facts.publisher.textContent = '—';
  setStatus(status, 'Disconnected.');
});
quality.addEventListener('change', () => {
  if (session?.canSendInput) {
    session.send('set_quality', { to: session.publisherId, quality: quality.value });
  }
});
video.addEventListener('playing', () => {
  overlay.hidden = true;
});
// Whatever the status line says is shown on the picture too, where the eye is while there is no
// picture (or it froze): at a laptop's height the status line is out of sight once the picture is
// in view. The status line stays the one that screen readers announce.
new MutationObserver(() => {
  overlay.textContent = status.textContent;
  overlay.dataset.kind = status.dataset.kind ?? 'info';
}).observe(status, { childList: true, characterData: true, subtree: true, attributes: true, attributeFilter: ['data-kind'] });
captureInput(remote, video, (fields) => session.sendInput(fields), () => session?.canSendInput === true);
window.addEventListener('pagehide', () => session?.stop());

if (autoJoin) {
  connect();
}
