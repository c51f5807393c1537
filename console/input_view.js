// One received "input" message as a list entry. Every value comes from another client, so each
// is checked for its type and shown only as text.
import { el } from './ui.js';

function text(value) {
  return typeof value === 'string' ? value : '';
}

function number(value) {
  return typeof value === 'number' && Number.isFinite(value) ? String(value) : '?';
}

function heldModifiers(message) {
  return ['ctrl', 'alt', 'shift', 'meta'].filter((name) => message[name] === true);
}

export function describeInput(message) {
  const item = el('li', 'input');
  item.dataset.kind = text(message.kind);
  item.append(el('span', 'from', text(message.client_id) || '?'), ' ');
  switch (message.kind) {
    case 'key': {
      item.append(el('span', 'what', `key ${text(message.action)}`), ' ', el('kbd', 'key', text(message.key)));
      const details = [text(message.code), ...heldModifiers(message)];
      if (message.repeat === true) {
        details.push('repeat');
      }
      item.append(' ', el('span', 'detail', details.filter(Boolean).join(' ')));
      break;
    }
    case 'pointer': {
      item.append(
        el('span', 'what', `pointer ${text(message.action)}`),
        ' ',
        el('span', 'where', `x=${number(message.x)} y=${number(message.y)}`),
      );
      if (message.action === 'move') {
        // A stream of moves takes one line, kept up to date, not the whole list.
        item.dataset.merge = `move ${text(message.client_id)}`;
      } else {
        item.append(' ', el('span', 'detail', `button ${number(message.button)}`));
      }
      break;
    }
    case 'clipboard': {
      // The text for the remote clipboard, cut short here; the whole of it is in the message.
      const pasted = text(message.text);
      const shown = pasted.length > 200 ? pasted.slice(0, 200) + '…' : pasted;
      item.append(el('span', 'what', 'clipboard'), ' ', el('q', 'detail', shown));
      break;
    }
    case 'wheel':
      item.append(el('span', 'what', 'wheel'), ' ', el('span', 'where', `dx=${number(message.dx)} dy=${number(message.dy)}`));
      break;
    default: {
      // Another client's own kind of input: shown raw, cut short.
      const raw = JSON.stringify(message);
      item.append(el('span', 'what', 'other'), ' ', el('code', 'detail', raw.length > 200 ? raw.slice(0, 200) + '…' : raw));
      break;
    }
  }
  return item;
}
