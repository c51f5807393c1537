#pragma once

// The one socket option that means different things on different systems, behind the platform
// layer like every other system call.

#include <boost/asio/ip/tcp.hpp>

namespace pairhub::platform {

// Called between open and bind. The port must be this server's alone while it listens, yet free
// for a restarted server at once, while connections of the previous run still linger. The result
// is ignored: without the option the server still runs.
void prepare_listening_socket(boost::asio::ip::tcp::acceptor& acceptor);

// A descriptor kept in reserve for when the process has none left: given up, it lets the server
// accept a waiting connection and close it at once, a clear refusal where the client would
// otherwise wait until it gave up; then it is taken again. On systems without such a limit there
// is nothing to keep, and taking always succeeds. Used by one thread at a time.
class SpareDescriptor {
  public:
    SpareDescriptor() = default;
    ~SpareDescriptor() { give_up(); }
    SpareDescriptor(const SpareDescriptor&) = delete;
    SpareDescriptor& operator=(const SpareDescriptor&) = delete;

    // False when it cannot be taken now (no descriptor left).
    bool take();
    void give_up();

  private:
    long long handle_ = -1;
};

}  // namespace pairhub::platform
