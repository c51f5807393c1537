// How the remote picture fills the window: full screen (with the keyboard held for the remote
// machine where the browser can), picture only (the page's other parts hidden), and scaling.

// Said when full screen starts, then taken away: a way out must be stated before keys stop
// working the way the user knows.
const NOTICE_MS = 8000;

export class ScreenModes {
  // area: the element that goes full screen (picture and toolbar); remote: the focusable picture.
  constructor({ area, remote, video, fullscreenButton, pictureOnlyButton, scaleSelect, notice }) {
    this.area = area;
    this.remote = remote;
    this.video = video;
    this.fullscreenButton = fullscreenButton;
    this.pictureOnlyButton = pictureOnlyButton;
    this.scaleSelect = scaleSelect;
    this.notice = notice;
    this.noticeTimer = 0;
    this.keyboardLocked = false;

    fullscreenButton.addEventListener('click', () => this.toggleFullscreen());
    pictureOnlyButton.addEventListener('click', () => this.setPictureOnly(!document.body.classList.contains('picture-only')));
    scaleSelect.addEventListener('change', () => this.setScale(scaleSelect.value));
    document.addEventListener('fullscreenchange', () => this.onFullscreenChange());
    // Full screen needs a document that allows it (an iframe without allowfullscreen does not).
    if (!document.fullscreenEnabled) {
      fullscreenButton.disabled = true;
      fullscreenButton.title = 'This page may not go full screen here.';
    }
  }

  get isFullscreen() {
    return document.fullscreenElement === this.area;
  }

  async toggleFullscreen() {
    if (this.isFullscreen) {
      await document.exitFullscreen().catch(() => {});
      return;
    }
    try {
      await this.area.requestFullscreen({ navigationUI: 'hide' });
    } catch (error) {
      this.say(`Full screen was refused: ${error.message}`);
      return;
    }
    // With the keyboard locked, Escape, Ctrl+W, Alt+Tab and the like reach the page (and so the
    // remote machine) instead of the browser; the browser then leaves full screen only when
    // Escape is held down.
    this.keyboardLocked = false;
    if (navigator.keyboard?.lock) {
      try {
        await navigator.keyboard.lock();
        this.keyboardLocked = true;
      } catch {
        // Refused (not a secure context, or not allowed here): keys stay as the browser has them.
      }
    }
    this.say(
      this.keyboardLocked
        ? 'Full screen: every key goes to the remote screen, Esc and Ctrl+W included. ' +
            'To leave, hold Esc down for two seconds or use "Leave full screen".'
        : 'Full screen: press Esc to leave. Keys this browser keeps for itself (Alt+Tab, the ' +
            'Windows key, Ctrl+Alt+Del) do not reach the remote screen: use "Special keys".',
    );
    this.remote.focus({ preventScroll: true });
  }

  onFullscreenChange() {
    const on = this.isFullscreen;
    this.fullscreenButton.textContent = on ? 'Leave full screen' : 'Full screen';
    this.fullscreenButton.setAttribute('aria-pressed', String(on));
    if (!on) {
      if (this.keyboardLocked) {
        navigator.keyboard?.unlock?.();
        this.keyboardLocked = false;
      }
      this.hideNotice();
    }
    this.fitActualSize();
  }

  setPictureOnly(on) {
    document.body.classList.toggle('picture-only', on);
    this.pictureOnlyButton.textContent = on ? 'Show controls' : 'Picture only';
    this.pictureOnlyButton.setAttribute('aria-pressed', String(on));
    this.fitActualSize();
  }

  setScale(mode) {
    const known = ['fit', 'actual', 'stretch'].includes(mode) ? mode : 'fit';
    this.remote.dataset.scale = known;
    this.scaleSelect.value = known;
    this.fitActualSize();
  }

  // 1:1 means one picture pixel per screen pixel, whatever the page's zoom or the display's
  // density: the element's size in CSS pixels is the picture's divided by the pixel ratio.
  fitActualSize() {
    const video = this.video;
    if (this.remote.dataset.scale === 'actual' && video.videoWidth > 0) {
      const ratio = window.devicePixelRatio || 1;
      video.style.width = `${video.videoWidth / ratio}px`;
      video.style.height = `${video.videoHeight / ratio}px`;
    } else {
      video.style.width = '';
      video.style.height = '';
    }
  }

  say(text) {
    clearTimeout(this.noticeTimer);
    this.notice.textContent = text;
    this.notice.hidden = false;
    this.noticeTimer = setTimeout(() => this.hideNotice(), NOTICE_MS);
  }

  hideNotice() {
    clearTimeout(this.noticeTimer);
    this.notice.hidden = true;
  }
}
