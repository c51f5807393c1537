// What a page shows while its connection to the server is down and being tried again: one line
// in its events when the connection is lost (not one per attempt), a status that counts down to
// the next attempt, and a button that tries at once.

import { setStatus } from './ui.js';

export class RetryNotice {
  // text(seconds, attempt) words the status; onRetryNow() starts the next attempt at once.
  constructor({ status, button, events, text, onRetryNow }) {
    this.status = status;
    this.button = button;
    this.events = events;
    this.text = text;
    this.retryAt = 0;
    this.attempt = 0;
    this.timer = 0;
    button.hidden = true;
    button.addEventListener('click', () => onRetryNow());
  }

  // The connection's state, as the signaling client reports it.
  show(state, detail) {
    clearInterval(this.timer);
    this.timer = 0;
    if (state !== 'retrying') {
      this.button.hidden = true;
      return;
    }
    // The first attempt after the server last admitted the page: the connection was just lost.
    if (detail.attempt === 1) {
      this.events.addText('Server connection lost.', 'warn');
    }
    this.retryAt = detail.retryAt;
    this.attempt = detail.attempt;
    this.button.hidden = false;
    this.tick();
    this.timer = setInterval(() => this.tick(), 250);
  }

  tick() {
    const seconds = Math.max(0, Math.ceil((this.retryAt - Date.now()) / 1000));
    setStatus(this.status, this.text(seconds, this.attempt), 'warn');
  }
}
