/*
 * Makes one self-signed certificate on first use, passes it through files on disk into a TLS
 * context and gives later callers the same object. The other functions parse PEM text into an X509
 * object, read its digest or its subject alternative names, and free it before they return text.
 */
#include "support/test_certificate.h"

#include <gtest/gtest.h>
#include <openssl/pem.h>
#include <openssl/x509.h>
#include <openssl/x509v3.h>

#include <cstdio>

#include "net/self_signed_certificate.h"
#include "net/tls_context.h"
#include "support/temporary_directory.h"

namespace pairhub::test {

const TestCertificate& test_certificate() {
    // A function-local static is initialised once, even when several threads arrive together. A
    // failed attempt is kept too, with a null context: only the first caller's test records the
    // failure.
    static const TestCertificate made = [] {
        TestCertificate certificate;
        if (!make_self_signed_certificate({"localhost", "127.0.0.1"}, certificate.certificate_pem,
                                          certificate.key_pem)) {
            ADD_FAILURE() << "no test certificate";
            return certificate;
        }
        // The loader takes paths, not text, so both PEM strings go through a directory that is
        // deleted when this lambda returns.
        TemporaryDirectory folder;
        folder.write_file("cert.pem", certificate.certificate_pem);
        folder.write_private_file("key.pem", certificate.key_pem);
        std::string error;
        certificate.context =
            load_tls_certificate(folder.path() + "/cert.pem", folder.path() + "/key.pem", error)
                .context;
        if (certificate.context == nullptr) {
            ADD_FAILURE() << "the test certificate does not load: " << error;
        }
        return certificate;
    }();
    return made;
}

namespace {

// The caller owns the result and must free it; it is null when the text holds no readable
// certificate. The BIO reads the string's own memory, so `pem` has to outlive it.
X509* read_certificate(const std::string& pem) {
    BIO* bio = BIO_new_mem_buf(pem.data(), static_cast<int>(pem.size()));
    X509* certificate = PEM_read_bio_X509(bio, nullptr, nullptr, nullptr);
    BIO_free(bio);
    return certificate;
}

}  // namespace

std::string fingerprint_of(const std::string& certificate_pem) {
    X509* certificate = read_certificate(certificate_pem);
    if (certificate == nullptr) {
        return {};
    }
    unsigned char digest[EVP_MAX_MD_SIZE];
    unsigned int size = 0;
    X509_digest(certificate, EVP_sha256(), digest, &size);
    X509_free(certificate);
    std::string text;
    for (unsigned int i = 0; i < size; ++i) {
        char pair[4];
        std::snprintf(pair, sizeof pair, "%02X", digest[i]);
        // The separator goes before every byte but the first: 0xAB, 0x0C become "AB:0C".
        text += (i == 0 ? "" : ":") + std::string(pair);
    }
    return text;
}

std::vector<std::string> names_of(const std::string& certificate_pem) {
    std::vector<std::string> names;
    X509* certificate = read_certificate(certificate_pem);
    if (certificate == nullptr) {
        return names;
    }
    // A certificate without this extension gives null, which the loop condition checks before it
    // asks for a count.
    auto* entries = static_cast<GENERAL_NAMES*>(
        X509_get_ext_d2i(certificate, NID_subject_alt_name, nullptr, nullptr));
    for (int i = 0; entries != nullptr && i < sk_GENERAL_NAME_num(entries); ++i) {
        const GENERAL_NAME* entry = sk_GENERAL_NAME_value(entries, i);
        if (entry->type == GEN_DNS) {
            const ASN1_IA5STRING* dns = entry->d.dNSName;
            names.push_back("DNS:" + std::string(reinterpret_cast<const char*>(dns->data),
                                                 static_cast<std::size_t>(dns->length)));
        } else if (entry->type == GEN_IPADD && entry->d.iPAddress->length == 4) {
            const unsigned char* b = entry->d.iPAddress->data;
            names.push_back("IP:" + std::to_string(b[0]) + "." + std::to_string(b[1]) + "." +
                            std::to_string(b[2]) + "." + std::to_string(b[3]));
        }
    }
    GENERAL_NAMES_free(entries);
    X509_free(certificate);
    return names;
}

}  // namespace pairhub::test
