#pragma once

#include <boost/asio/ssl/context.hpp>
#include <memory>
#include <string>
#include <vector>

namespace pairhub::test {

// One certificate and key for every TLS test in the process, made by the server's own
// self-signed maker for "localhost" and 127.0.0.1.
struct TestCertificate {
    std::string certificate_pem;
    std::string key_pem;
    // The server's context for them, loaded through the server's own loader.
    std::shared_ptr<boost::asio::ssl::context> context;
};
const TestCertificate& test_certificate();

// The SHA-256 fingerprint of a PEM certificate as the server logs it ("AB:CD:..."); empty when
// the text holds none.
std::string fingerprint_of(const std::string& certificate_pem);
// The names a PEM certificate is for: "DNS:name" and "IP:a.b.c.d" entries.
std::vector<std::string> names_of(const std::string& certificate_pem);

}  // namespace pairhub::test
