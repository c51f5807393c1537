// The streams this browser watched last, newest first, so an operator who watches the same few
// devices all day picks one instead of typing its exact name again. Only the server address and
// the stream name are kept, never a password. A browser that keeps no storage (a private window
// with storage off) simply has no list.

const KEY = 'pairhub.recentStreams';
const LIMIT = 8;

export function loadRecent() {
  try {
    const list = JSON.parse(localStorage.getItem(KEY) ?? '[]');
    if (!Array.isArray(list)) {
      return [];
    }
    return list
      .filter((entry) => typeof entry?.server === 'string' && typeof entry?.stream === 'string' && entry.stream !== '')
      .slice(0, LIMIT);
  } catch {
    return [];
  }
}

export function rememberStream(server, stream) {
  const list = loadRecent().filter((entry) => !(entry.server === server && entry.stream === stream));
  list.unshift({ server, stream });
  try {
    localStorage.setItem(KEY, JSON.stringify(list.slice(0, LIMIT)));
  } catch {
    // Storage full or refused: the list is a convenience.
  }
}

export function forgetRecent() {
  try {
    localStorage.removeItem(KEY);
  } catch {
    // As above.
  }
}
