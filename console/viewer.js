// The viewer page: joins a stream as a viewer, shows the publisher's picture and sends it the
// pointer and keyboard. The signaling flow is described in README.md beside this file.

import { SignalingClient } from './signaling.js';
import { PeerSession } from './peer.js';
import { captureInput } from './input_capture.js';
import { SPECIAL_KEYS, comboEvents, typedEvents } from './key_sequences.js';
import { describeJoinRefusal, yesNo } from './messages.js';
import { PictureStats } from './picture_stats.js';
import { forgetRecent, loadRecent, rememberStream } from './recent_streams.js';
import {
  defaultServerUrl,
  normaliseServerUrl,
  prefillFromQuery,
  randomId,
  readForm,
  warnOfClearText,
} from './settings.js';
import { RetryNotice } from './retry_notice.js';
import { ScreenModes } from './screen_modes.js';
import { attachTouchKeyboard } from './touch_keyboard.js';
import { BoundedList, byId, el, setStatus } from './ui.js';

// After a failed connection the publisher is asked again, but not at once: a path that just
// failed usually needs a moment (a network change, the publisher restarting).
const RENEGOTIATE_DELAY_MS = 2000;
// On a LAN a peer connection is up within a second or two; one that is not after this long has
// no path between the two browsers and never will.
const CONNECT_TIMEOUT_MS = 15000;
// Text typed as keys goes in slices, so a long text neither floods the server's queue for this
// page nor holds up the pointer; each character is two messages (down and up).
const TYPED_SLICE_EVENTS = 40;
const TYPED_SLICE_MS = 20;
const TYPED_LIMIT_CHARACTERS = 2000;
// A clipboard message is one message; the server takes far larger ones, but a remote clipboard
// rarely needs more and the publisher shows what it got.
const CLIPBOARD_LIMIT_BYTES = 64 * 1024;

// What the picture shows while there is no picture to show: a title, the status line's words as
// the reason, and a way to try again where trying again can help.
const PICTURE_STATES = {
  idle: { title: 'Not connected', retry: false },
  connecting: { title: 'Connecting to the server', retry: false },
  reconnecting: { title: 'Reconnecting to the server', retry: true },
  waiting: { title: 'Waiting for the publisher', retry: false },
  negotiating: { title: 'Connecting to the publisher', retry: false },
  interrupted: { title: 'Picture interrupted', retry: false },
  gone: { title: 'Publisher gone', retry: false },
  refused: { title: 'Refused', retry: true },
  'no-route': { title: 'No route to the publisher', retry: true },
  failed: { title: 'Picture connection failed', retry: true },
  playing: { title: '', retry: false },
};

const form = byId('join-form');
const status = byId('status');
const video = byId('video');
const remote = byId('remote');
const overlay = byId('overlay');
const overlayTitle = byId('overlay-title');
const overlayText = byId('overlay-text');
const overlayRetry = byId('overlay-retry');
const quality = byId('quality');
const viewOnly = byId('view-only');
const controlHint = byId('control-hint');
const textToSend = byId('text-to-send');
const textStatus = byId('text-status');
const clearTextNotice = byId('clear-text-warning');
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

let pictureState = 'idle';

function showPicture(state) {
  pictureState = state;
  const shown = PICTURE_STATES[state];
  overlay.dataset.state = state;
  overlay.hidden = state === 'playing';
  overlayTitle.textContent = shown.title;
  overlayRetry.hidden = !shown.retry;
}

class ViewerSession {
  constructor({ server, stream, client, password }) {
    this.server = server;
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

  get hasPublisher() {
    return this.publisherId !== null && this.signaling.isOpen;
  }

  // View only stops the input, not what the viewer asks of the picture (its quality).
  get canSendInput() {
    return this.hasPublisher && !viewOnly.checked;
  }

  // What "Retry now" on the picture does depends on what stopped it.
  retryNow() {
    if (pictureState === 'reconnecting') {
      this.signaling.retryNow();
    } else if (pictureState === 'no-route' || pictureState === 'failed') {
      this.askForPicture();
    }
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
        : `Joined stream "${this.stream}". The publisher is not online yet; the picture starts when it connects. ` +
            '(Stream names are case-sensitive: check the spelling if it should be online.)',
      'ok',
    );
    if (pictureState !== 'playing') {
      showPicture('waiting');
    }
    events.addText(`Joined stream "${this.stream}" as ${this.client}.`);
    rememberStream(this.server, this.stream);
    showRecent();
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
    showPicture('refused');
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
    showPicture('negotiating');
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
        showPicture('playing');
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
      showPicture('interrupted');
    } else if (state === 'failed') {
      setStatus(status, 'The connection to the publisher failed. Asking for a new one…', 'error');
      events.addText('Picture connection failed.', 'error');
      this.closePeer();
      showPicture('failed');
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
    showPicture('no-route');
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
      showPicture('gone');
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
    if (pictureState === 'playing') {
      showPicture('negotiating');
    }
  }

  showConnection(state, detail) {
    if (state === 'connecting') {
      setStatus(status, 'Connecting to the server…');
    } else if (state === 'open') {
      setStatus(status, 'Connected to the server; joining…');
    } else if (state === 'error') {
      setStatus(status, detail, 'error');
      showPicture('refused');
    }
    retryNotice.show(state, detail);
    // A picture that is playing keeps playing while the server is away: it is not covered.
    if (pictureState !== 'playing') {
      if (state === 'retrying') {
        showPicture('reconnecting');
      } else if (state === 'connecting' && pictureState !== 'reconnecting') {
        showPicture('connecting');
      }
    }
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
  warnOfClearText(settings.server, clearTextNotice, events);
  session?.stop();
  facts.protected.textContent = facts.publisher.textContent = '—';
  showPicture('connecting');
  session = new ViewerSession(settings);
  disconnectButton.disabled = false;
  session.start();
}

// Keys and text sent from the toolbar and the touch keyboard go through one queue of input
// messages, a slice at a time and in the order they were asked for; a new session, a disconnect
// or view only drops what is left.
const keyQueue = [];
let keyQueueSession = null;
let keyPumpTimer = 0;
const KEY_QUEUE_LIMIT = 2 * TYPED_LIMIT_CHARACTERS + 200;

// Resolves to true once every message is sent, false when they were dropped.
function queueInput(messages) {
  if (keyQueueSession !== session) {
    dropQueuedKeys();
    keyQueueSession = session;
  }
  const queued = keyQueue.reduce((sum, entry) => sum + entry.messages.length - entry.next, 0);
  if (queued + messages.length > KEY_QUEUE_LIMIT) {
    return Promise.resolve(false);
  }
  return new Promise((resolve) => {
    keyQueue.push({ messages, next: 0, resolve });
    if (!keyPumpTimer) {
      pumpKeys();
    }
  });
}

function dropQueuedKeys() {
  clearTimeout(keyPumpTimer);
  keyPumpTimer = 0;
  for (const entry of keyQueue.splice(0)) {
    entry.resolve(false);
  }
}

function pumpKeys() {
  keyPumpTimer = 0;
  if (session !== keyQueueSession || !session?.canSendInput) {
    dropQueuedKeys();
    return;
  }
  let budget = TYPED_SLICE_EVENTS;
  while (budget > 0 && keyQueue.length > 0) {
    const entry = keyQueue[0];
    for (; budget > 0 && entry.next < entry.messages.length; budget--) {
      session.sendInput(entry.messages[entry.next++]);
    }
    if (entry.next === entry.messages.length) {
      keyQueue.shift();
      entry.resolve(true);
    }
  }
  if (keyQueue.length > 0) {
    keyPumpTimer = setTimeout(pumpKeys, TYPED_SLICE_MS);
  }
}

function notSendable() {
  if (viewOnly.checked) {
    return 'View only is on: nothing is sent.';
  }
  return session?.canSendInput ? null : 'Nothing sent: there is no publisher to send to yet.';
}

async function sendText(asClipboard) {
  const text = textToSend.value;
  const refusal = notSendable();
  if (refusal) {
    textStatus.textContent = refusal;
    return;
  }
  if (text === '') {
    textStatus.textContent = 'Nothing to send: the text is empty.';
    return;
  }
  const characters = [...text].length;
  if (asClipboard) {
    const bytes = new TextEncoder().encode(text).length;
    if (bytes > CLIPBOARD_LIMIT_BYTES) {
      textStatus.textContent = `Too long for the clipboard: ${bytes} bytes, at most ${CLIPBOARD_LIMIT_BYTES}.`;
      return;
    }
    // Queued, so it cannot overtake text still being typed.
    const sent = await queueInput([{ kind: 'clipboard', text }]);
    textStatus.textContent = sent
      ? `Sent ${characters} characters to the remote clipboard.`
      : 'Not sent: the connection changed, view only was turned on, or too much was waiting.';
    return;
  }
  if (characters > TYPED_LIMIT_CHARACTERS) {
    textStatus.textContent = `Too long to type: ${characters} characters, at most ${TYPED_LIMIT_CHARACTERS}. Paste it as clipboard instead.`;
    return;
  }
  textStatus.textContent = `Typing ${characters} characters…`;
  const done = await queueInput(typedEvents(text));
  textStatus.textContent = done
    ? `Typed ${characters} characters.`
    : 'Not all of it was typed: the connection changed, view only was turned on, or too much was waiting.';
}

function showRecent() {
  const recent = loadRecent();
  const list = byId('recent-list');
  const options = byId('recent-streams');
  list.replaceChildren();
  options.replaceChildren();
  const ownServer = defaultServerUrl();
  for (const entry of recent) {
    const button = el('button', 'small', entry.stream);
    button.type = 'button';
    if (entry.server !== ownServer) {
      button.append(el('span', 'server', ` on ${entry.server}`));
    }
    button.addEventListener('click', () => {
      form.elements.namedItem('server').value = entry.server;
      form.elements.namedItem('stream').value = entry.stream;
      connect();
    });
    list.append(el('li', null, button));
    const option = document.createElement('option');
    option.value = entry.stream;
    options.append(option);
  }
  byId('recent').hidden = recent.length === 0;
}

function setViewOnly(on) {
  viewOnly.checked = on;
  remote.dataset.viewOnly = String(on);
  for (const id of ['send-clipboard', 'send-typed']) {
    byId(id).disabled = on;
  }
  for (const button of byId('special-keys').querySelectorAll('button')) {
    button.disabled = on;
  }
  controlHint.textContent = on
    ? 'View only: nothing you do on the picture is sent to the remote screen.'
    : 'Click the picture to send the pointer and keyboard; click outside it to get the keyboard back.';
}

form.elements.namedItem('server').value = defaultServerUrl();
form.elements.namedItem('client').value = randomId('viewer');
const autoJoin = prefillFromQuery(form, ['server', 'stream', 'client', 'password'], 'autojoin');
const query = new URLSearchParams(location.search);

const modes = new ScreenModes({
  area: byId('screen-area'),
  remote,
  video,
  fullscreenButton: byId('fullscreen'),
  pictureOnlyButton: byId('picture-only'),
  scaleSelect: byId('scale'),
  notice: byId('fullscreen-notice'),
});
modes.setScale(query.get('scale') ?? 'fit');
const stats = new PictureStats(byId('stats'), () => session?.peer?.pc ?? null);
const statsToggle = byId('stats-toggle');
statsToggle.addEventListener('click', () => {
  const on = !stats.shown;
  stats.show(on);
  statsToggle.setAttribute('aria-pressed', String(on));
});

for (const { label, keys } of SPECIAL_KEYS) {
  const button = el('button', null, label);
  button.type = 'button';
  button.addEventListener('click', () => {
    const refusal = notSendable();
    if (refusal) {
      events.addText(`${label} not sent. ${refusal}`, 'warn');
      return;
    }
    queueInput(comboEvents(keys));
    events.addText(`Sent ${label}.`);
  });
  byId('special-keys').append(button);
}
byId('send-clipboard').addEventListener('click', () => sendText(true));
byId('send-typed').addEventListener('click', () => sendText(false));
attachTouchKeyboard({
  button: byId('touch-keyboard'),
  field: byId('touch-input'),
  send: (keys) => {
    if (session?.canSendInput) {
      queueInput(keys);
    }
  },
});
viewOnly.addEventListener('change', () => setViewOnly(viewOnly.checked));
setViewOnly(query.get('viewonly') === '1');
byId('forget-recent').addEventListener('click', () => {
  forgetRecent();
  showRecent();
});
showRecent();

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
  showPicture('idle');
});
overlayRetry.addEventListener('click', () => {
  if (pictureState === 'refused' || !session) {
    connect();
  } else {
    session.retryNow();
  }
});
quality.addEventListener('change', () => {
  if (session?.hasPublisher) {
    session.send('set_quality', { to: session.publisherId, quality: quality.value });
  }
});
video.addEventListener('playing', () => showPicture('playing'));
video.addEventListener('resize', () => modes.fitActualSize());
// Whatever the status line says is shown on the picture too, where the eye is while there is no
// picture (or it froze): at a laptop's height the status line is out of sight once the picture is
// in view. The status line stays the one that screen readers announce.
new MutationObserver(() => {
  overlayText.textContent = status.textContent;
  overlay.dataset.kind = status.dataset.kind ?? 'info';
}).observe(status, { childList: true, characterData: true, subtree: true, attributes: true, attributeFilter: ['data-kind'] });
captureInput(remote, video, (fields) => session.sendInput(fields), () => session?.canSendInput === true);
window.addEventListener('pagehide', () => session?.stop());

if (autoJoin) {
  connect();
}
