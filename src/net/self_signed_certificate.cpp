/*
 * Keeps a TLS key and its self-signed certificate on disk, and makes a new pair when the stored
 * one cannot be used. A start first derives the three paths from the credential table's path, then
 * takes the lock, checks the key file's access, and tests the stored pair. If that test fails,
 * names are collected, both PEM texts are built in memory, and the key is written before the
 * certificate. Failures come back as an outcome with a line of text, and the library's error queue
 * is cleared on the way out of the making step.
 */
#include "net/self_signed_certificate.h"

#include <openssl/bio.h>
#include <openssl/bn.h>
#include <openssl/crypto.h>
#include <openssl/err.h>
#include <openssl/evp.h>
#include <openssl/pem.h>
#include <openssl/rand.h>
#include <openssl/x509.h>
#include <openssl/x509v3.h>

#include <algorithm>
#include <chrono>
#include <memory>

#include "app/platform.h"
#include "app/platform_file_lock.h"
#include "net/tls_context.h"

namespace pairhub {

namespace {

// 825 * 86,400 = 71,280,000 seconds, which fits a 32-bit long, the type the validity calls take.
constexpr long kValidSeconds = 825L * 24 * 3600;
// 2,592,000 seconds. The comparison is strict, so a certificate with exactly this much left is
// replaced.
constexpr long long kRenewSeconds = 30LL * 24 * 3600;
// Another start makes its pair in well under a second; one that holds the lock longer is stuck.
constexpr std::chrono::seconds kLockWait{30};

// One deleter for all the library's types used here: the pointer's type picks the overload, so
// Owned<T> frees with the matching call on every early return. A type without an overload does not
// compile.
struct Free {
    void operator()(BIO* bio) const { BIO_free(bio); }
    void operator()(X509* certificate) const { X509_free(certificate); }
    void operator()(EVP_PKEY* key) const { EVP_PKEY_free(key); }
    void operator()(BIGNUM* number) const { BN_free(number); }
    void operator()(X509_EXTENSION* extension) const { X509_EXTENSION_free(extension); }
};
template <class T>
using Owned = std::unique_ptr<T, Free>;

bool is_ipv4(const std::string& name) {
    unsigned char bytes[4];
    // Parsed by the library's own IP address reader, the one that reads the extension.
    ASN1_OCTET_STRING* parsed = a2i_IPADDRESS(name.c_str());
    // A failed parse leaves an entry in this thread's error queue, which a later library call
    // could be blamed for. A host name is expected to fail here, so the entry is dropped.
    if (parsed == nullptr) {
        ERR_clear_error();
        return false;
    }
    // The reader also takes IPv6 and then gives 16 bytes: "::1" is therefore no IPv4 address, and
    // its colons keep it from passing as a DNS name, so it ends up in neither form.
    const bool four = ASN1_STRING_length(parsed) == sizeof bytes;
    ASN1_OCTET_STRING_free(parsed);
    return four;
}

// Only names a certificate can carry as they are: no commas (the extension's separator) and
// nothing a browser would not match against.
bool is_dns_name(const std::string& name) {
    // Emptiness is tested first because front() on an empty string is undefined. 253 characters is
    // the longest a DNS name can be in text form.
    if (name.empty() || name.size() > 253 || name.front() == '.' || name.front() == '-') {
        return false;
    }
    return std::all_of(name.begin(), name.end(), [](char c) {
        return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') ||
               c == '-' || c == '.';
    });
}

// The library adds a copy of the extension to the certificate, so the one made here is still freed
// on return. Position -1 appends, which keeps the extensions in the order of the calls.
bool add_extension(X509* certificate, X509V3_CTX& context, int nid, const std::string& value) {
    Owned<X509_EXTENSION> extension(X509V3_EXT_conf_nid(nullptr, &context, nid, value.c_str()));
    return extension != nullptr && X509_add_ext(certificate, extension.get(), -1) == 1;
}

std::string bio_text(BIO* bio) {
    char* data = nullptr;
    // The pointer leads into the BIO's own buffer, with no terminating zero promised, so the text
    // is copied by length while the BIO is alive.
    const long size = BIO_get_mem_data(bio, &data);
    return size > 0 ? std::string(data, static_cast<std::size_t>(size)) : std::string();
}

// The separator stays on, so a file name can be appended directly: "/srv/hub/table" gives
// "/srv/hub/", and a bare "table" gives an empty string, meaning the current directory.
std::string folder_of(const std::string& path) {
    const std::size_t slash = path.find_last_of("/\\");
    return slash == std::string::npos ? std::string() : path.substr(0, slash + 1);
}

// Called for outcomes other than replaced; whatever is not one of the two named cases is reported
// as a failed rename.
std::string file_error(const std::string& path, platform::ReplaceOutcome outcome) {
    switch (outcome) {
        case platform::ReplaceOutcome::cannot_open:
            return "cannot write the TLS files (cannot open temp file): " + path + ".tmp";
        case platform::ReplaceOutcome::write_failed:
            return "cannot write the TLS files (write): " + path + ".tmp";
        default:
            return "cannot write the TLS files (rename): " + path + ".tmp";
    }
}

}  // namespace

SelfSignedFiles self_signed_files(const std::string& credentials_path) {
    const std::string folder = folder_of(credentials_path);
    return {folder + "tls-certificate.pem", folder + "tls-key.pem",
            folder + "tls-certificate.pem.lock"};
}

// Both output strings are assigned at the very end, so a false return leaves them as the caller
// passed them.
bool make_self_signed_certificate(const std::vector<std::string>& names,
                                  std::string& certificate_pem, std::string& key_pem,
                                  long shift_seconds) {
    Owned<EVP_PKEY> key(EVP_EC_gen("P-256"));
    Owned<X509> certificate(X509_new());
    if (key == nullptr || certificate == nullptr) {
        ERR_clear_error();
        return false;
    }
    X509* x = certificate.get();
    unsigned char serial[16];
    if (RAND_bytes(serial, sizeof serial) != 1) {
        ERR_clear_error();
        return false;
    }
    serial[0] &= 0x7f;  // a positive number
    Owned<BIGNUM> serial_number(BN_bin2bn(serial, sizeof serial, nullptr));
    std::string alternative_names;
    for (const std::string& name : names) {
        const std::string entry = is_ipv4(name)       ? "IP:" + name
                                  : is_dns_name(name) ? "DNS:" + name
                                                      : "";
        if (entry.empty() ||
            ("," + alternative_names + ",").find("," + entry + ",") != std::string::npos) {
            continue;
        }
        alternative_names += (alternative_names.empty() ? "" : ",") + entry;
    }
    const std::string common_name = "pairhubd self-signed";
    // The chain stops at the first failure. Version value 2 stands for X.509 v3, which extensions
    // need. The subject is filled before it is copied as the issuer, since equal names are what
    // mark the certificate as self-issued. With no usable name at all the result is false.
    bool ok = serial_number != nullptr && X509_set_version(x, 2) == 1 &&
              BN_to_ASN1_INTEGER(serial_number.get(), X509_get_serialNumber(x)) != nullptr &&
              // An hour back: a client whose clock is a little behind still accepts it.
              X509_gmtime_adj(X509_getm_notBefore(x), shift_seconds - 3600) != nullptr &&
              X509_gmtime_adj(X509_getm_notAfter(x), shift_seconds + kValidSeconds) != nullptr &&
              X509_set_pubkey(x, key.get()) == 1 &&
              X509_NAME_add_entry_by_txt(
                  X509_get_subject_name(x), "CN", MBSTRING_UTF8,
                  reinterpret_cast<const unsigned char*>(common_name.c_str()), -1, -1, 0) == 1 &&
              X509_set_issuer_name(x, X509_get_subject_name(x)) == 1 && !alternative_names.empty();
    if (ok) {
        X509V3_CTX context;
        X509V3_set_ctx_nodb(&context);
        // The certificate is both issuer and subject of its extensions. The "hash" identifier is
        // computed from the subject's public key, so the key has to be set by now. Signing comes
        // last because the signature covers all the extensions.
        X509V3_set_ctx(&context, x, x, nullptr, nullptr, 0);
        // A certificate that calls itself an authority is refused as a server's by some
        // browsers, trusted or not.
        ok = add_extension(x, context, NID_basic_constraints, "critical,CA:FALSE") &&
             add_extension(x, context, NID_key_usage, "critical,digitalSignature") &&
             add_extension(x, context, NID_ext_key_usage, "serverAuth") &&
             add_extension(x, context, NID_subject_key_identifier, "hash") &&
             add_extension(x, context, NID_subject_alt_name, alternative_names) &&
             X509_sign(x, key.get(), EVP_sha256()) > 0;
    }
    Owned<BIO> certificate_bio(BIO_new(BIO_s_mem()));
    Owned<BIO> key_bio(BIO_new(BIO_s_mem()));
    // No cipher and no password callback are given, so the key's PEM text is unencrypted and a
    // start can load it without asking for a password.
    ok = ok && certificate_bio != nullptr && key_bio != nullptr &&
         PEM_write_bio_X509(certificate_bio.get(), x) == 1 &&
         PEM_write_bio_PrivateKey(key_bio.get(), key.get(), nullptr, nullptr, 0, nullptr,
                                  nullptr) == 1;
    ERR_clear_error();
    if (!ok) {
        return false;
    }
    certificate_pem = bio_text(certificate_bio.get());
    key_pem = bio_text(key_bio.get());
    return true;
}

SelfSignedOutcome ensure_self_signed_certificate(const SelfSignedFiles& files, std::string& error) {
    // Without the lock two starts at once would each find no files and each write a pair, and the
    // key of one could end up beside the certificate of the other: a pair no later start can use.
    platform::FileLock lock(files.lock_path);
    const platform::LockResult locked = lock.acquire(kLockWait);
    // Both failing outcomes return from here, so everything below runs with the lock acquired. The
    // lock object lives until the function returns, which spans the test of the old pair and both
    // writes.
    switch (locked.outcome) {
        case platform::LockOutcome::acquired:
            break;
        case platform::LockOutcome::held:
            error = "cannot lock the TLS files (held by another process for " +
                    std::to_string(kLockWait.count()) + " s): " + files.lock_path;
            return SelfSignedOutcome::failed;
        case platform::LockOutcome::cannot_open:
            error = "cannot lock the TLS files (" + locked.reason + "): " + files.lock_path;
            return SelfSignedOutcome::failed;
    }
    if (!key_file_is_private(files.key_path, error)) {
        return SelfSignedOutcome::failed;
    }
    std::string certificate_pem;
    std::string key_pem;
    long long seconds_left = 0;
    // The order matters: the key is read after the certificate has parsed and has enough time
    // left, so a missing or ageing certificate never brings the old key into memory. The fit is
    // tested last, as it needs both texts.
    const bool usable =
        platform::read_file(files.certificate_path, certificate_pem) ==
            platform::ReadOutcome::read &&
        certificate_seconds_left(certificate_pem, seconds_left) && seconds_left > kRenewSeconds &&
        platform::read_file(files.key_path, key_pem) == platform::ReadOutcome::read &&
        key_fits_certificate(certificate_pem, key_pem);
    // Wiped before the branch so that both paths are covered. A kept pair is reported by outcome
    // alone, and a new pair overwrites the string.
    OPENSSL_cleanse(key_pem.data(), key_pem.size());
    if (usable) {
        return SelfSignedOutcome::kept;
    }

    // "localhost" always yields an entry, so a host name with, say, an underscore is left out
    // without making the whole certificate fail. Duplicates need no care here, since they are
    // dropped when the entries are built.
    std::vector<std::string> names{platform::host_name(), "localhost"};
    for (const std::string& address : platform::local_ipv4_addresses()) {
        names.push_back(address);
    }
    if (!make_self_signed_certificate(names, certificate_pem, key_pem)) {
        error = "cannot make a self-signed TLS certificate";
        return SelfSignedOutcome::failed;
    }
    // The key first. Should the certificate's write fail, the old certificate (missing, near its
    // end, or of the old key) makes the next start write both again.
    const auto key_outcome =
        platform::replace_file(files.key_path, files.key_path + ".tmp", key_pem);
    // Wiped before the outcome is looked at, so a failed write does not leave the key's text in
    // this string either.
    OPENSSL_cleanse(key_pem.data(), key_pem.size());
    if (key_outcome != platform::ReplaceOutcome::replaced) {
        error = file_error(files.key_path, key_outcome);
        return SelfSignedOutcome::failed;
    }
    const auto certificate_outcome = platform::replace_file(
        files.certificate_path, files.certificate_path + ".tmp", certificate_pem);
    if (certificate_outcome != platform::ReplaceOutcome::replaced) {
        error = file_error(files.certificate_path, certificate_outcome);
        return SelfSignedOutcome::failed;
    }
    return SelfSignedOutcome::made;
}

}  // namespace pairhub
