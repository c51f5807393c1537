#pragma once

#include <chrono>
#include <condition_variable>
#include <functional>
#include <memory>
#include <mutex>
#include <ostream>
#include <string>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

#include "net/signaling_server.h"
#include "support/log_capture.h"

namespace pairhub::test {

using namespace std::chrono_literals;

// A server in this process on a port the system picks, with its log captured from the end of
// its start-up on. Every message the
// hub thread takes is recorded; `on_message` may react to it on the hub thread (to send, or to
// hold the hub thread up).
class TestServer {
  public:
    struct Received {
        std::uint64_t connection_serial;
        std::string text;
    };
    using Reaction = std::function<void(SignalingHub& hub, ClientConnection& connection,
                                        const std::string& message)>;

    struct Config {
        ServerLimits limits;
        Reaction on_message;
        std::string web_root;
        // The credential table file; empty: one that does not exist (and cannot be created).
        std::string credentials_path;
        // The hub's clock and salt source; unset: the real ones.
        std::function<double()> clock;
        RandomSource random_source;
        // Run on a worker before each password check or key derivation, and on the table writer
        // before each save; unset: nothing.
        std::function<void()> before_derivation;
        std::function<void()> before_table_save;
        // TLS on the port, with the test certificate; plain connections refused too with
        // `tls_only`.
        bool tls = false;
        bool tls_only = false;
    };

    explicit TestServer(ServerLimits limits = {}, Reaction on_message = nullptr,
                        std::string web_root = {});
    explicit TestServer(Config config);
    ~TestServer();
    TestServer(const TestServer&) = delete;
    TestServer& operator=(const TestServer&) = delete;

    unsigned short port() const { return port_; }
    // Clients of this server speak TLS.
    bool tls() const { return tls_; }
    SignalingHub& hub() { return server_->hub(); }
    SignalingServer& server() { return *server_; }
    LogCapture& log() { return log_; }
    void stop();

    // Runs `probe` on the hub thread when it takes its next message, before that message is
    // recorded: once a client's send of it has returned, the probe has run.
    void probe_on_next_message(std::function<void(SignalingHub& hub)> probe);

    std::vector<Received> received() const;
    std::vector<std::string> received_texts() const;
    // Waits until at least `count` messages have been taken by the hub thread.
    bool wait_received(std::size_t count, std::chrono::milliseconds timeout = 2s) const;

  private:
    LogCapture log_;
    std::unique_ptr<SignalingServer> server_;
    unsigned short port_ = 0;
    bool tls_ = false;
    bool stopped_ = false;

    mutable std::mutex mutex_;
    mutable std::condition_variable changed_;
    std::vector<Received> received_;
    std::function<void(SignalingHub& hub)> probe_;
};

// What clients of a test server speak: tests that must hold for both run once for each.
enum class Transport { plain, tls };
std::string transport_name(const ::testing::TestParamInfo<Transport>& info);

// How many entries each of the hub's maps holds.
struct HubSizes {
    std::size_t clients = 0;
    std::size_t stream_members = 0;
    std::size_t stream_publishers = 0;
    std::size_t join_failures = 0;
    std::size_t pending_ready = 0;
    std::size_t new_protections = 0;
    bool operator==(const HubSizes&) const = default;
};
void PrintTo(const HubSizes& sizes, std::ostream* out);

// Polls until the condition holds or the timeout passes; the condition's last value.
template <class Condition>
bool eventually(Condition condition, std::chrono::milliseconds timeout = 2s) {
    const auto deadline = std::chrono::steady_clock::now() + timeout;
    while (!condition()) {
        if (std::chrono::steady_clock::now() >= deadline) {
            return condition();
        }
        std::this_thread::sleep_for(5ms);
    }
    return true;
}

// Open descriptors of this process (tests that look for leaks).
std::size_t open_descriptor_count();
// Threads of this process.
std::size_t thread_count();

}  // namespace pairhub::test
