// The WebSocket to the signaling server, kept open: when it drops it is opened again after a
// growing delay, and the page joins again from its `onopen`. Messages are JSON objects; the
// server's keep-alive pings never reach the page.

const FIRST_RETRY_MS = 500;
const LONGEST_RETRY_MS = 30_000;
// A socket still not open after this long is given up and retried.
const OPEN_TIMEOUT_MS = 10_000;

export class SignalingClient {
  // handlers: onopen(), onmessage(message), onstate(state, detail); states are 'connecting',
  // 'open', 'retrying' (detail: { delayMs, retryAt, attempt }: the next attempt is due at retryAt,
  // in Date.now() time; attempt counts from 1 since the server last admitted the page),
  // 'stopped' and 'error' (detail: text).
  constructor(url, handlers) {
    this.url = url;
    this.handlers = handlers;
    this.socket = null;
    this.attempt = 0;
    this.retryTimer = 0;
    this.openTimer = 0;
    this.stopped = false;
  }

  start() {
    this.stopped = false;
    this.connect();
  }

  // The backoff starts over only once the server has admitted us, not on every open socket: a
  // server that accepts and then drops at once must not be hammered.
  resetBackoff() {
    this.attempt = 0;
  }

  get isOpen() {
    return this.socket !== null && this.socket.readyState === WebSocket.OPEN;
  }

  send(message) {
    if (!this.isOpen) {
      return false;
    }
    this.socket.send(JSON.stringify(message));
    return true;
  }

  // Makes the attempt that is waiting for its delay now.
  retryNow() {
    if (!this.stopped && this.socket === null) {
      this.connect();
    }
  }

  stop() {
    this.stopped = true;
    clearTimeout(this.retryTimer);
    clearTimeout(this.openTimer);
    const socket = this.socket;
    this.socket = null;
    if (socket) {
      socket.onopen = socket.onmessage = socket.onclose = socket.onerror = null;
      socket.close();
    }
    this.emitState('stopped');
  }

  connect() {
    clearTimeout(this.retryTimer);
    let socket;
    try {
      socket = new WebSocket(this.url);
    } catch (error) {
      // Only a malformed address throws here; retrying would not help.
      this.stopped = true;
      this.emitState('error', `The server address "${this.url}" is not valid (${error.message}).`);
      return;
    }
    this.socket = socket;
    this.emitState('connecting');
    this.openTimer = setTimeout(() => {
      if (socket.readyState === WebSocket.CONNECTING) {
        socket.close();
      }
    }, OPEN_TIMEOUT_MS);

    socket.onopen = () => {
      clearTimeout(this.openTimer);
      this.emitState('open');
      this.handlers.onopen?.();
    };
    socket.onmessage = (event) => {
      if (typeof event.data !== 'string') {
        return;
      }
      let message;
      try {
        message = JSON.parse(event.data);
      } catch {
        console.warn('signaling: not JSON, ignored:', event.data.slice(0, 200));
        return;
      }
      if (message === null || typeof message !== 'object' || typeof message.type !== 'string') {
        return;
      }
      if (message.type === 'ping') {
        return;
      }
      this.handlers.onmessage?.(message);
    };
    socket.onclose = () => {
      clearTimeout(this.openTimer);
      if (this.socket !== socket) {
        return;
      }
      this.socket = null;
      if (!this.stopped) {
        this.scheduleRetry();
      }
    };
    // Every error is followed by a close, which does the work.
    socket.onerror = () => {};
  }

  scheduleRetry() {
    const ceiling = Math.min(LONGEST_RETRY_MS, FIRST_RETRY_MS * 2 ** this.attempt);
    // Jitter keeps a room full of consoles from coming back in step after a server restart.
    const delayMs = Math.round(ceiling / 2 + Math.random() * (ceiling / 2));
    this.attempt += 1;
    this.emitState('retrying', { delayMs, retryAt: Date.now() + delayMs, attempt: this.attempt });
    this.retryTimer = setTimeout(() => this.connect(), delayMs);
  }

  emitState(state, detail) {
    this.handlers.onstate?.(state, detail);
  }
}
