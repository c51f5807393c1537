#include "net/tls_context.h"

#include <openssl/bio.h>
#include <openssl/err.h>
#include <openssl/evp.h>
#include <openssl/pem.h>
#include <openssl/ssl.h>
#include <openssl/x509.h>

#include <cstdio>

#include "app/platform.h"
#include "app/platform_file_exposure.h"

namespace pairhub {

namespace ssl = boost::asio::ssl;

namespace {

// Forward-secret key exchange with authenticated encryption, for TLS 1.2 clients; the TLS 1.3
// suites all qualify and keep OpenSSL's defaults.
constexpr char kTls12Ciphers[] = "ECDHE+AESGCM:ECDHE+CHACHA20";

struct BioFree {
    void operator()(BIO* bio) const { BIO_free(bio); }
};
struct X509Free {
    void operator()(X509* certificate) const { X509_free(certificate); }
};
using BioPtr = std::unique_ptr<BIO, BioFree>;
using X509Ptr = std::unique_ptr<X509, X509Free>;
struct KeyFree {
    void operator()(EVP_PKEY* key) const { EVP_PKEY_free(key); }
};
using KeyPtr = std::unique_ptr<EVP_PKEY, KeyFree>;

// The last error OpenSSL queued, in its own words, and the queue emptied.
std::string openssl_reason() {
    unsigned long code = 0;
    unsigned long last = 0;
    while ((code = ERR_get_error()) != 0) {
        last = code;
    }
    if (last == 0) {
        return "no detail";
    }
    const char* reason = ERR_reason_error_string(last);
    return reason != nullptr ? reason : "code " + std::to_string(last);
}

BioPtr memory_bio(const std::string& text) {
    return BioPtr(BIO_new_mem_buf(text.data(), static_cast<int>(text.size())));
}

std::string hex_fingerprint(X509* certificate) {
    unsigned char digest[EVP_MAX_MD_SIZE];
    unsigned int size = 0;
    if (X509_digest(certificate, EVP_sha256(), digest, &size) != 1) {
        return {};
    }
    std::string text;
    for (unsigned int i = 0; i < size; ++i) {
        char pair[4];
        std::snprintf(pair, sizeof pair, i + 1 < size ? "%02X:" : "%02X", digest[i]);
        text += pair;
    }
    return text;
}

std::string day_of(const ASN1_TIME* time) {
    std::tm parts{};
    if (ASN1_TIME_to_tm(time, &parts) != 1) {
        return "an unreadable date";
    }
    // Room for any three ints, so no date the library hands back can be cut short.
    char text[40];
    std::snprintf(text, sizeof text, "%04d-%02d-%02d", parts.tm_year + 1900, parts.tm_mon + 1,
                  parts.tm_mday);
    return text;
}

// The contents of a file named on the command line; false with `error` set when it cannot be
// had. Read through the platform layer, so names that are not ASCII work on every system.
bool read_pem(const std::string& what, const std::string& path, std::string& contents,
              std::string& error) {
    switch (platform::read_file(path, contents)) {
        case platform::ReadOutcome::read:
            return true;
        case platform::ReadOutcome::absent:
            error = "TLS " + what + " not found: " + path;
            return false;
        case platform::ReadOutcome::failed:
            break;
    }
    error = "TLS " + what + " cannot be read: " + path;
    return false;
}

}  // namespace

bool key_file_is_private(const std::string& key_path, std::string& error) {
    switch (platform::file_exposure(key_path)) {
        case platform::FileExposure::private_enough:
        case platform::FileExposure::unknown:
            return true;
        case platform::FileExposure::own_file_shared:
            error = "TLS key readable by group or others: " + key_path +
                    " (allow its owner only: chmod 600 " + key_path + ")";
            return false;
        case platform::FileExposure::readable_by_everyone:
            break;
    }
    // Another user's file, readable by the server's group perhaps: only the others' access goes.
    error = "TLS key readable by others: " + key_path + " (keep others out: chmod o-rwx " +
            key_path + ")";
    return false;
}

bool key_fits_certificate(const std::string& certificate_pem, const std::string& key_pem) {
    BioPtr certificate_bio = memory_bio(certificate_pem);
    X509Ptr certificate(PEM_read_bio_X509(certificate_bio.get(), nullptr, nullptr, nullptr));
    BioPtr key_bio = memory_bio(key_pem);
    KeyPtr key(PEM_read_bio_PrivateKey(key_bio.get(), nullptr, nullptr, nullptr));
    const bool fits = certificate != nullptr && key != nullptr &&
                      X509_check_private_key(certificate.get(), key.get()) == 1;
    ERR_clear_error();
    return fits;
}

bool certificate_seconds_left(const std::string& certificate_pem, long long& seconds) {
    BioPtr bio = memory_bio(certificate_pem);
    X509Ptr certificate(PEM_read_bio_X509(bio.get(), nullptr, nullptr, nullptr));
    ERR_clear_error();
    if (certificate == nullptr) {
        return false;
    }
    int days = 0;
    int rest = 0;
    if (ASN1_TIME_diff(&days, &rest, nullptr, X509_get0_notAfter(certificate.get())) != 1) {
        return false;
    }
    seconds = static_cast<long long>(days) * 86400 + rest;
    return true;
}

TlsSetup load_tls_certificate(const std::string& certificate_path, const std::string& key_path,
                              std::string& error) {
    TlsSetup setup;
    std::string certificate_pem;
    std::string key_pem;
    // A key that others could read is refused whatever it holds: it may be no secret any more.
    if (!read_pem("certificate", certificate_path, certificate_pem, error) ||
        !key_file_is_private(key_path, error) || !read_pem("key", key_path, key_pem, error)) {
        return setup;
    }
    ERR_clear_error();

    auto context = std::make_shared<ssl::context>(ssl::context::tls_server);
    SSL_CTX* native = context->native_handle();
    SSL_CTX_set_min_proto_version(native, TLS1_2_VERSION);
    SSL_CTX_set_options(
        native, SSL_OP_NO_COMPRESSION | SSL_OP_NO_RENEGOTIATION | SSL_OP_CIPHER_SERVER_PREFERENCE);
    // An idle client keeps no read or write buffer inside the library.
    SSL_CTX_set_mode(native, SSL_MODE_RELEASE_BUFFERS);
    if (SSL_CTX_set_cipher_list(native, kTls12Ciphers) != 1) {
        error = "TLS setup failed: " + openssl_reason();
        return setup;
    }

    boost::system::error_code ec;
    context->use_certificate_chain(boost::asio::buffer(certificate_pem), ec);
    if (ec) {
        error = "TLS certificate unusable (" + ec.message() + "): " + certificate_path;
        return setup;
    }
    // The key is read on its own first, so that a key that is not one and a key of another
    // certificate are told apart.
    BioPtr key_bio = memory_bio(key_pem);
    KeyPtr key(PEM_read_bio_PrivateKey(key_bio.get(), nullptr, nullptr, nullptr));
    OPENSSL_cleanse(key_pem.data(), key_pem.size());
    if (key == nullptr) {
        error = "TLS key unusable (" + openssl_reason() + "): " + key_path;
        return setup;
    }
    if (X509_check_private_key(SSL_CTX_get0_certificate(native), key.get()) != 1) {
        ERR_clear_error();
        error = "TLS key does not match the certificate: " + key_path + " and " + certificate_path;
        return setup;
    }
    if (SSL_CTX_use_PrivateKey(native, key.get()) != 1) {
        error = "TLS key unusable (" + openssl_reason() + "): " + key_path;
        return setup;
    }

    X509* certificate = SSL_CTX_get0_certificate(native);
    if (certificate == nullptr) {
        error = "TLS certificate unusable (no certificate): " + certificate_path;
        return setup;
    }
    if (X509_cmp_current_time(X509_get0_notBefore(certificate)) >= 0) {
        error = "TLS certificate not valid before " + day_of(X509_get0_notBefore(certificate)) +
                ": " + certificate_path;
        return setup;
    }
    if (X509_cmp_current_time(X509_get0_notAfter(certificate)) <= 0) {
        error = "TLS certificate expired on " + day_of(X509_get0_notAfter(certificate)) + ": " +
                certificate_path;
        return setup;
    }

    // Lets a returning browser resume its session instead of a full handshake per request.
    static const unsigned char kSessionContext[] = "pairhubd";
    SSL_CTX_set_session_id_context(native, kSessionContext, sizeof kSessionContext - 1);

    setup.fingerprint = hex_fingerprint(certificate);
    setup.valid_until = day_of(X509_get0_notAfter(certificate));
    setup.context = std::move(context);
    return setup;
}

}  // namespace pairhub
