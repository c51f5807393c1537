#pragma once

#include <boost/asio/ssl/context.hpp>
#include <memory>
#include <string>

namespace pairhub {

// What the server needs to speak TLS: the context every encrypted connection shares, and what
// the operator is told about the certificate.
struct TlsSetup {
    std::shared_ptr<boost::asio::ssl::context> context;  // null when loading failed
    // SHA-256 of the server's certificate (the first in the chain), as browsers show it:
    // upper-case hex pairs joined by colons.
    std::string fingerprint;
    // The certificate's last day of validity, "YYYY-MM-DD" (UTC).
    std::string valid_until;
};

// Loads a PEM certificate (with the chain behind it, sent whole) and its private key, and makes a
// server context with sound settings: TLS 1.2 and later, forward-secret ciphers only, no
// compression, no renegotiation. Everything an operator can get wrong is found here, before the
// server listens: a file missing or unreadable, no certificate or key in it, a key that does
// not match, a key file that others may read (see key_file_is_private), a certificate not yet or
// no longer valid. On failure `error` is one line saying which, and the context is null.
TlsSetup load_tls_certificate(const std::string& certificate_path, const std::string& key_path,
                              std::string& error);

// False, with `error` one line saying which file and how to put it right, when others than the
// server's user may read the key file: group or others have any access to a file of its own, or
// anyone may read a file of another user's (one that root keeps and lets the server's group read
// is fine). What cannot be told (no such file) passes here, for the read to report.
bool key_file_is_private(const std::string& key_path, std::string& error);

// True when the PEM texts hold a certificate (the first, for a chain) and a private key that
// belongs to it, by the check the loader makes.
bool key_fits_certificate(const std::string& certificate_pem, const std::string& key_pem);

// Sets `seconds` to the time left until the PEM certificate stops being valid (negative once it
// has); false when the text holds no certificate.
bool certificate_seconds_left(const std::string& certificate_pem, long long& seconds);

}  // namespace pairhub
