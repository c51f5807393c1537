// Words for the codes the server and the other side send, for people to read.

const JOIN_REFUSALS = {
  wrong_password: 'The password is wrong for this stream.',
  password_required: 'This stream is protected: enter its password.',
  too_many_failures:
    'Too many wrong passwords were tried for this stream recently. Wait a minute and try again.',
  bad_request:
    'The server did not accept the request (the password, the stream name, the id or the role is too long: at most 256 bytes each).',
  id_in_use:
    'This client id is in use by a device in a protected stream; another id, or that stream\'s password, is needed.',
  too_many_ids: 'This connection already uses as many client ids as the server allows.',
  server_error: 'The server could not handle the request. Try again.',
};

const PASSWORD_REFUSALS = {
  not_publisher: 'Only the stream\'s publisher can change its password.',
  bad_request: 'The password is too long (at most 256 bytes).',
  storage_failed: 'The server could not save it; the stream keeps its former protection.',
  limit_reached:
    'The server protects no more new streams for now (too many new ones from this machine, or its table is full).',
  server_error: 'The server could not handle the request. Try again.',
};

function describe(table, code) {
  if (typeof code === 'string' && Object.hasOwn(table, code)) {
    return table[code];
  }
  return `The server refused: ${typeof code === 'string' && code ? code : 'no reason given'}.`;
}

export function describeJoinRefusal(code) {
  return describe(JOIN_REFUSALS, code);
}

export function describePasswordRefusal(code) {
  return describe(PASSWORD_REFUSALS, code);
}

export function yesNo(value) {
  if (value === true) {
    return 'yes';
  }
  if (value === false) {
    return 'no';
  }
  return 'unknown';
}
