#pragma once

#include <string>
#include <vector>

namespace pairhub {

// The certificate the server makes for itself when TLS is asked for without one: kept beside the
// credential table and used again on later starts, so a browser told to trust it once keeps
// trusting it.
struct SelfSignedFiles {
    std::string certificate_path;
    std::string key_path;
    // Held while the pair is looked at and made, so that two starts at once cannot leave the key
    // of one beside the certificate of the other. Never deleted.
    std::string lock_path;
};

// The files' places: the credential table's folder.
SelfSignedFiles self_signed_files(const std::string& credentials_path);

enum class SelfSignedOutcome {
    kept,  // both files were there, the key fits the certificate and it has a while to run
    made,  // new files were written
    failed,
};

// Under the lock (waiting for it up to 30 s), keeps the two files when both can be read, the key
// belongs to the certificate and the certificate runs for more than 30 days yet; otherwise makes a
// new key and certificate, since these are the server's own files at its own place and nobody else
// is to mend them. A key file that others may read stops it (see key_file_is_private): the
// operator opened it up, and a new key would hide that the old one may be known.
// The certificate names this machine's host name, "localhost" and every local IPv4 address, is
// valid for 825 days (the most some browsers accept for a certificate a user trusts) and says it
// is no authority. The key (ECDSA P-256) is written first, readable by the owner only; each file
// goes to a temporary file, is flushed to the disk and renamed into place, like the table.
// On failure `error` is one line saying why.
SelfSignedOutcome ensure_self_signed_certificate(const SelfSignedFiles& files, std::string& error);

// Makes the PEM texts of a new key and its self-signed certificate for the given names (host
// names and IPv4 addresses); false when the library fails. `shift_seconds` moves the validity
// window from now (for certificates that have expired or are not yet valid).
bool make_self_signed_certificate(const std::vector<std::string>& names,
                                  std::string& certificate_pem, std::string& key_pem,
                                  long shift_seconds = 0);

}  // namespace pairhub
