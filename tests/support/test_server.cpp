/*
 * Runs a signaling server inside the test process and records the messages its hub hands to the
 * message tap. The tap runs on the hub thread while tests look from their own, so the record and
 * the waiting probe share one mutex, and a condition variable wakes tests that wait for a count.
 * The hub's hooks are all set before the server starts. Further helpers count the process's
 * descriptors and threads.
 */
#include "support/test_server.h"

#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>

#include "conn/client_connection.h"
#include "support/test_certificate.h"

namespace pairhub::test {

TestServer::TestServer(ServerLimits limits, Reaction on_message, std::string web_root)
    : TestServer([&] {
          Config config;
          config.limits = limits;
          config.on_message = std::move(on_message);
          config.web_root = std::move(web_root);
          return config;
      }()) {}

TestServer::TestServer(Config config) {
    std::string credentials = std::move(config.credentials_path);
    if (credentials.empty()) {
        credentials =
            (std::filesystem::temp_directory_path() / "pairhubd-test-missing" / "credentials.json")
                .string();
    }
    server_ = std::make_unique<SignalingServer>(credentials, config.limits);
    server_->set_web_root(std::move(config.web_root));
    if (config.tls) {
        tls_ = true;
        server_->set_tls(test_certificate().context, config.tls_only);
    }
    SignalingHub& hub = server_->hub();
    hub.clock = std::move(config.clock);
    hub.protection().random_source = std::move(config.random_source);
    hub.protection().before_derivation = std::move(config.before_derivation);
    hub.protection().before_table_save = std::move(config.before_table_save);
    // The lambda keeps `this` and uses the mutex, the record and the server through it, so the
    // server must have stopped calling it before those members go; the destructor calls stop()
    // first for that.
    hub.message_tap = [this, on_message = std::move(config.on_message)](
                          ClientConnection& connection, const std::string& message) {
        std::function<void(SignalingHub&)> probe;
        {
            // The probe is taken out under the lock but run without it, so it may call received()
            // or set another probe without a deadlock. The swap leaves `probe_` empty, so a probe
            // runs once.
            std::lock_guard<std::mutex> lock(mutex_);
            probe.swap(probe_);
        }
        if (probe) {
            probe(server_->hub());
        }
        {
            // Recording and notifying come before the reaction, so a reaction that holds up the
            // hub thread does not hide its own message from wait_received().
            std::lock_guard<std::mutex> lock(mutex_);
            received_.push_back({connection.serial, message});
        }
        changed_.notify_all();
        if (on_message) {
            on_message(server_->hub(), connection, message);
        }
    };
    if (!server_->start(0)) {
        ADD_FAILURE() << "the test server did not start";
    }
    port_ = server_->bound_port();
    log_.clear();
}

TestServer::~TestServer() {
    stop();
}

void TestServer::stop() {
    // A test may stop the server early and the destructor calls this again; the flag lets only the
    // first call through.
    if (!stopped_) {
        stopped_ = true;
        server_->stop();
    }
}

void TestServer::probe_on_next_message(std::function<void(SignalingHub& hub)> probe) {
    std::lock_guard<std::mutex> lock(mutex_);
    probe_ = std::move(probe);
}

std::string transport_name(const ::testing::TestParamInfo<Transport>& info) {
    return info.param == Transport::tls ? "tls" : "plain";
}

void PrintTo(const HubSizes& sizes, std::ostream* out) {
    *out << "{clients " << sizes.clients << ", stream_members " << sizes.stream_members
         << ", stream_publishers " << sizes.stream_publishers << ", join_failures "
         << sizes.join_failures << ", pending_ready " << sizes.pending_ready << ", new_protections "
         << sizes.new_protections << "}";
}

std::vector<TestServer::Received> TestServer::received() const {
    std::lock_guard<std::mutex> lock(mutex_);
    return received_;
}

std::vector<std::string> TestServer::received_texts() const {
    std::vector<std::string> texts;
    for (const Received& entry : received()) {
        texts.push_back(entry.text);
    }
    return texts;
}

bool TestServer::wait_received(std::size_t count, std::chrono::milliseconds timeout) const {
    std::unique_lock<std::mutex> lock(mutex_);
    // The condition is tested before any waiting and counts from the server's start: with three
    // messages already recorded, waiting for 3 returns at once.
    return changed_.wait_for(lock, timeout, [&] { return received_.size() >= count; });
}

std::size_t open_descriptor_count() {
    std::size_t count = 0;
    // Walking the directory needs a descriptor of its own, which can be among the entries, so
    // compare two counts taken this way rather than rely on one.
    for ([[maybe_unused]] const auto& entry :
         std::filesystem::directory_iterator("/proc/self/fd")) {
        ++count;
    }
    return count;
}

std::size_t thread_count() {
    std::ifstream status("/proc/self/status");
    std::string line;
    while (std::getline(status, line)) {
        if (line.rfind("Threads:", 0) == 0) {
            // "Threads:" is eight characters long and stoul skips the white space after it, so
            // "Threads:\t7" gives 7.
            return std::stoul(line.substr(8));
        }
    }
    return 0;
}

}  // namespace pairhub::test
