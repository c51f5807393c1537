// Keys the viewer sends without pressing them here: the combinations a browser keeps for itself
// or the local machine acts on (Ctrl+Alt+Del, the Windows key, Alt+Tab), and text typed as key
// presses. Each becomes the "key" input messages a real keyboard would give, in order, with the
// modifier flags as a browser reports them (a modifier's own down has its flag set, its up not).

const MODIFIER_OF = { Control: 'ctrl', Alt: 'alt', Shift: 'shift', Meta: 'meta' };

// [key, code] pairs, pressed in order and released in reverse.
export const SPECIAL_KEYS = [
  { label: 'Ctrl+Alt+Del', keys: [['Control', 'ControlLeft'], ['Alt', 'AltLeft'], ['Delete', 'Delete']] },
  { label: 'Windows key', keys: [['Meta', 'MetaLeft']] },
  { label: 'Alt+Tab', keys: [['Alt', 'AltLeft'], ['Tab', 'Tab']] },
  { label: 'Alt+F4', keys: [['Alt', 'AltLeft'], ['F4', 'F4']] },
  { label: 'Ctrl+Esc', keys: [['Control', 'ControlLeft'], ['Escape', 'Escape']] },
  { label: 'Esc', keys: [['Escape', 'Escape']] },
  { label: 'Print Screen', keys: [['PrintScreen', 'PrintScreen']] },
];

function keyEvent(action, key, code, held) {
  return {
    kind: 'key',
    action,
    key,
    code,
    repeat: false,
    alt: held.has('alt'),
    ctrl: held.has('ctrl'),
    meta: held.has('meta'),
    shift: held.has('shift'),
  };
}

export function comboEvents(keys) {
  const held = new Set();
  const events = [];
  for (const [key, code] of keys) {
    if (MODIFIER_OF[key]) {
      held.add(MODIFIER_OF[key]);
    }
    events.push(keyEvent('down', key, code, held));
  }
  for (const [key, code] of [...keys].reverse()) {
    if (MODIFIER_OF[key]) {
      held.delete(MODIFIER_OF[key]);
    }
    events.push(keyEvent('up', key, code, held));
  }
  return events;
}

// Characters with a key of their own on every keyboard; the rest are sent as the character itself
// with no physical key (code ""), which the other side types as text.
const NAMED = { '\n': ['Enter', 'Enter'], '\t': ['Tab', 'Tab'], ' ': [' ', 'Space'] };

export function typedEvents(text) {
  const events = [];
  // A Windows line end is one Enter, not two.
  for (const character of text.replace(/\r\n?/g, '\n')) {
    const [key, code] = NAMED[character] ?? [character, ''];
    events.push(...comboEvents([[key, code]]));
  }
  return events;
}
