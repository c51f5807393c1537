// Turns pointer, wheel and keyboard events on the remote picture into "input" fields for the
// publisher. Pointer positions are fractions (0..1) of the picture itself, not of the element,
// so letterbox bars and the viewer's window size do not matter to the publisher.

// Pointer moves are coalesced to about one per display frame; downs, ups and keys go at once,
// after any move still waiting, so the publisher sees them in the order they happened.
const MOVE_INTERVAL_MS = 16;

// The rectangle the video's picture fills inside the element: all of it when stretched
// (object-fit: fill), else the largest rectangle of the picture's shape that fits (contain; at 1:1
// the element has the picture's own shape, so that is the element too).
function pictureRect(video) {
  const box = video.getBoundingClientRect();
  if (getComputedStyle(video).objectFit === 'fill') {
    return box;
  }
  const vw = video.videoWidth;
  const vh = video.videoHeight;
  if (!vw || !vh || !box.width || !box.height) {
    return box;
  }
  const scale = Math.min(box.width / vw, box.height / vh);
  const width = vw * scale;
  const height = vh * scale;
  return {
    left: box.left + (box.width - width) / 2,
    top: box.top + (box.height - height) / 2,
    width,
    height,
  };
}

function round(value) {
  return Math.round(value * 10000) / 10000;
}

// Null when the point is outside the picture (unless clamping, for downs and ups that must not
// be lost: a drag may end outside).
function normalise(video, event, clamp) {
  const rect = pictureRect(video);
  let x = (event.clientX - rect.left) / rect.width;
  let y = (event.clientY - rect.top) / rect.height;
  if (!Number.isFinite(x) || !Number.isFinite(y)) {
    return null;
  }
  if (x < 0 || x > 1 || y < 0 || y > 1) {
    if (!clamp) {
      return null;
    }
    x = Math.min(1, Math.max(0, x));
    y = Math.min(1, Math.max(0, y));
  }
  return { x: round(x), y: round(y) };
}

function modifiers(event) {
  return { alt: event.altKey, ctrl: event.ctrlKey, meta: event.metaKey, shift: event.shiftKey };
}

// `send(fields)` delivers one input; it is called only while `isActive()` is true.
export function captureInput(area, video, send, isActive) {
  let pendingMove = null;
  let moveTimer = 0;
  const heldKeys = new Map();

  const emit = (fields) => {
    if (isActive()) {
      send(fields);
    }
  };
  const flushMove = () => {
    clearTimeout(moveTimer);
    moveTimer = 0;
    if (pendingMove) {
      const move = pendingMove;
      pendingMove = null;
      emit(move);
    }
  };

  area.addEventListener('pointermove', (event) => {
    const point = normalise(video, event, false);
    if (!point) {
      return;
    }
    pendingMove = { kind: 'pointer', action: 'move', ...point, buttons: event.buttons };
    if (!moveTimer) {
      moveTimer = setTimeout(flushMove, MOVE_INTERVAL_MS);
    }
  });
  area.addEventListener('pointerdown', (event) => {
    area.focus({ preventScroll: true });
    // Keeps the matching up coming to us even when released outside the picture.
    area.setPointerCapture?.(event.pointerId);
    flushMove();
    const point = normalise(video, event, true);
    if (point) {
      emit({ kind: 'pointer', action: 'down', ...point, button: event.button });
    }
    event.preventDefault();
  });
  area.addEventListener('pointerup', (event) => {
    flushMove();
    const point = normalise(video, event, true);
    if (point) {
      emit({ kind: 'pointer', action: 'up', ...point, button: event.button });
    }
  });
  // The right button belongs to the remote screen, not to the browser's menu.
  area.addEventListener('contextmenu', (event) => event.preventDefault());
  area.addEventListener(
    'wheel',
    (event) => {
      flushMove();
      // Lines and pages become pixels, roughly as browsers scroll them.
      const unit = event.deltaMode === 1 ? 40 : event.deltaMode === 2 ? 800 : 1;
      emit({ kind: 'wheel', dx: Math.round(event.deltaX * unit), dy: Math.round(event.deltaY * unit) });
      event.preventDefault();
    },
    { passive: false },
  );

  const onKey = (action) => (event) => {
    // While input goes to the remote screen and the picture has focus, every key belongs to the
    // remote screen; a click outside it gives the keyboard back to this page. With nothing to
    // send to (view only, no publisher) keys keep their usual meaning here.
    if (!isActive() && !heldKeys.has(event.code)) {
      return;
    }
    event.preventDefault();
    flushMove();
    if (action === 'down') {
      heldKeys.set(event.code, event.key);
    } else {
      heldKeys.delete(event.code);
    }
    emit({
      kind: 'key',
      action,
      key: event.key,
      code: event.code,
      repeat: event.repeat,
      ...modifiers(event),
    });
  };
  area.addEventListener('keydown', onKey('down'));
  area.addEventListener('keyup', onKey('up'));
  // Keys still down when focus leaves would stay pressed on the remote screen: release them.
  area.addEventListener('blur', () => {
    flushMove();
    for (const [code, key] of heldKeys) {
      emit({ kind: 'key', action: 'up', key, code, repeat: false, alt: false, ctrl: false, meta: false, shift: false });
    }
    heldKeys.clear();
  });
}
