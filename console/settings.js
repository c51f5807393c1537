// Connection settings shared by both pages: defaults, query-parameter prefill, and the form that
// holds them.

// The signaling server normally serves these pages too, so its address is the page's own.
export function defaultServerUrl() {
  if (!location.host) {
    return 'ws://127.0.0.1:9090/';
  }
  return `${location.protocol === 'https:' ? 'wss' : 'ws'}://${location.host}/`;
}

// Ids only need to be unique within a stream; 48 random bits are plenty for that.
export function randomId(prefix) {
  const bytes = new Uint8Array(6);
  crypto.getRandomValues(bytes);
  return prefix + '-' + Array.from(bytes, (b) => b.toString(16).padStart(2, '0')).join('');
}

// Fills the named inputs of `form` from the query string (only the keys in `fields`) and tells
// whether `autoKey` asks to start at once. A password given in the address is taken out of it
// again, so it does not stay in the history or get shared along with the link.
export function prefillFromQuery(form, fields, autoKey) {
  const params = new URLSearchParams(location.search);
  for (const name of fields) {
    const value = params.get(name);
    const input = form.elements.namedItem(name);
    if (value !== null && input) {
      input.value = value;
    }
  }
  if (params.has('password')) {
    params.delete('password');
    const rest = params.toString();
    history.replaceState(null, '', location.pathname + (rest ? '?' + rest : '') + location.hash);
  }
  const auto = params.get(autoKey);
  return auto !== null && auto !== '0' && auto !== 'false';
}

export function readForm(form) {
  const value = (name) => {
    const input = form.elements.namedItem(name);
    return input ? input.value.trim() : '';
  };
  return {
    server: value('server'),
    stream: value('stream'),
    client: value('client'),
    // Passwords are taken exactly as typed: spaces at either end are part of them.
    password: form.elements.namedItem('password')?.value ?? '',
  };
}

// A server field left as host:port is taken as a ws:// address, or wss:// on a page loaded over
// https: a page that arrived encrypted must not send its passwords in clear text by default.
export function normaliseServerUrl(text) {
  const trimmed = text.trim();
  if (trimmed === '') {
    return defaultServerUrl();
  }
  if (/^wss?:\/\//i.test(trimmed)) {
    return trimmed;
  }
  if (/^https?:\/\//i.test(trimmed)) {
    return trimmed.replace(/^http/i, 'ws');
  }
  return (location.protocol === 'https:' ? 'wss://' : 'ws://') + trimmed;
}

// A page that came over https and is told to use an unencrypted server address: browsers still
// allow it, so the page says what it means, in `notice` and in its events, before anything is
// sent. The notice is hidden again for an address that is fine.
export function warnOfClearText(serverUrl, notice, events) {
  const clear = location.protocol === 'https:' && /^ws:\/\//i.test(serverUrl);
  notice.hidden = !clear;
  notice.textContent = '';
  if (clear) {
    notice.textContent =
      `This page came over https, but the server address ${serverUrl} is not encrypted: the ` +
      'password, the stream name and everything you send cross the network in clear text. ' +
      'Use a wss:// address.';
    events.addText(notice.textContent, 'warn');
  }
}
