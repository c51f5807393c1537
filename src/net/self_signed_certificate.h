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
};

// The two files' places: the credential table's folder.
SelfSignedFiles self_signed_files(const std::string& credentials_path);

enum class SelfSignedOutcome {
    kept,  // both files were there and the certificate has a while to run
    made,  // new files were written
    failed,
};

// Makes a new key and certificate when either file is missing or the certificate expires within
// 30 days; otherwise leaves them as they are (whether they are usable is for the loader to say).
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
