#pragma once

#include <boost/asio/ssl/context.hpp>
#include <memory>
#include <string>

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

}  // namespace pairhub::test
