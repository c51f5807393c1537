// Small page helpers. Text from the server or from other clients only ever reaches the page
// through textContent, never as markup.

export function byId(id) {
  const element = document.getElementById(id);
  if (!element) {
    throw new Error(`page element #${id} is missing`);
  }
  return element;
}

// kind: 'info', 'ok', 'warn' or 'error'; it only changes the look.
export function setStatus(element, text, kind = 'info') {
  element.textContent = text;
  element.dataset.kind = kind;
}

// An element with optional class and text; children may be elements or strings.
export function el(tag, className, ...children) {
  const element = document.createElement(tag);
  if (className) {
    element.className = className;
  }
  for (const child of children) {
    element.append(child instanceof Node ? child : String(child));
  }
  return element;
}

// A list that shows the newest entries first and keeps only the last `limit`, so a busy
// session cannot grow the page without end.
export class BoundedList {
  constructor(listElement, limit) {
    this.list = listElement;
    this.limit = limit;
  }

  add(item) {
    this.list.prepend(item);
    while (this.list.childElementCount > this.limit) {
      this.list.lastElementChild.remove();
    }
  }

  addText(text, className) {
    const item = el('li', className);
    const time = el('time', 'when', new Date().toLocaleTimeString());
    item.append(time, ' ', String(text));
    this.add(item);
  }

  clear() {
    this.list.replaceChildren();
  }
}
