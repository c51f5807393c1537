// The on-screen keyboard of a touch device, for the remote screen. A phone shows its keyboard
// only for a text field, so a field of our own takes the focus; what is typed into it is sent as
// key presses and the field is set back as it was. Characters come from its input events (virtual
// keyboards often report their keys as "Unidentified"); keys that type nothing (Enter, Backspace,
// arrows) come from its key events.

import { comboEvents, typedEvents } from './key_sequences.js';

function isTouchDevice() {
  return navigator.maxTouchPoints > 0 || matchMedia('(any-pointer: coarse)').matches;
}

const NON_TEXT_KEYS = new Set([
  'Enter', 'Backspace', 'Delete', 'Tab', 'Escape',
  'ArrowLeft', 'ArrowRight', 'ArrowUp', 'ArrowDown', 'Home', 'End', 'PageUp', 'PageDown',
]);

// The field always holds one character, with the caret after it, so a virtual keyboard's
// Backspace has something to delete and reports it (on an empty field it reports nothing at all).
const KEPT = ' ';

function reset(field) {
  field.value = KEPT;
  field.setSelectionRange(KEPT.length, KEPT.length);
}

// send(events) delivers a list of "key" input fields.
export function attachTouchKeyboard({ button, field, send }) {
  if (!isTouchDevice()) {
    return;
  }
  button.hidden = false;
  button.addEventListener('click', () => {
    field.focus({ preventScroll: true });
    reset(field);
  });
  field.addEventListener('keydown', (event) => {
    if (NON_TEXT_KEYS.has(event.key)) {
      event.preventDefault();
      send(comboEvents([[event.key, event.code || event.key]]));
    }
  });
  field.addEventListener('input', (event) => {
    if (event.inputType === 'deleteContentBackward') {
      send(comboEvents([['Backspace', 'Backspace']]));
    } else if (typeof event.data === 'string' && event.data !== '') {
      send(typedEvents(event.data));
    }
    reset(field);
  });
}
