#include "support/test_certificate.h"

#include <gtest/gtest.h>

#include "net/self_signed_certificate.h"
#include "net/tls_context.h"
#include "support/temporary_directory.h"

namespace pairhub::test {

const TestCertificate& test_certificate() {
    static const TestCertificate made = [] {
        TestCertificate certificate;
        if (!make_self_signed_certificate({"localhost", "127.0.0.1"}, certificate.certificate_pem,
                                          certificate.key_pem)) {
            ADD_FAILURE() << "no test certificate";
            return certificate;
        }
        TemporaryDirectory folder;
        folder.write_file("cert.pem", certificate.certificate_pem);
        folder.write_file("key.pem", certificate.key_pem);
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

}  // namespace pairhub::test
