// Words for the codes the server and the other side send, for people to read.

const JOIN_REFUSALS = {
  wrong_password: 'The password is wrong for this stream.',
  password_required: 'This stream is protected: enter its password.',
  too_many_failures:
    'Too many wrong passwords were tried for this stream recently. Wait a minute and try again.',
  bad_request: 'The server did not accept the request (the password is too long, at most 256 bytes).',
};

const PASSWORD_REFUSALS = {
  not_publisher: 'Only the stream\'s publisher can change its password.',
  bad_request: 'The password is too long (at most 256 bytes).',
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
