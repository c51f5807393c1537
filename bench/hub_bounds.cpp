// What one client can make the hub hold, measured inside the server's process: a SignalingServer on
// a port of loopback, driven by one WebSocket client of this tool, with the process's heap read
// through mallinfo2 once everything has settled.
//
//   hub_bounds ids [--count 100000]   one connection joins COUNT ids, each to a stream of its own
//                                     (the bound on ids per connection raised to COUNT), then
//                                     leaves: the heap before, while joined and after.
//   hub_bounds pin                    under the default bounds, one connection holds all it can:
//                                     the most ids, each 256 bytes in a stream of 256 bytes with
//                                     a queued "ready" of the largest size kept.
//   hub_bounds log                    the log bytes that single messages cost at most: large
//                                     messages full of control bytes, long ids and types.
//
// Prints key=value lines; exit status 1 when a run does not go as expected, 2 on bad arguments.

#include <malloc.h>

#include <boost/asio/connect.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/beast/core/buffers_to_string.hpp>
#include <boost/beast/core/flat_buffer.hpp>
#include <boost/beast/websocket.hpp>
#include <charconv>
#include <chrono>
#include <cstdio>
#include <cstring>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <thread>
#include <vector>

#include "app/log_writer.h"
#include "net/server_limits.h"
#include "net/signaling_server.h"

namespace {

namespace net = boost::asio;
namespace websocket = boost::beast::websocket;
using tcp = net::ip::tcp;
using namespace std::chrono_literals;

// Bytes the heap has handed out and not taken back, every arena and mapping included.
std::size_t heap_in_use() {
    malloc_trim(0);
    const struct mallinfo2 info = mallinfo2();
    return info.uordblks + info.hblkhd;
}

// Counts what the server logs, instead of writing it.
struct LogCounter {
    std::mutex mutex;
    std::size_t bytes = 0;
    std::size_t lines = 0;
    std::size_t longest_line = 0;

    static void write(void* context, std::string_view line) {
        auto* self = static_cast<LogCounter*>(context);
        std::lock_guard<std::mutex> lock(self->mutex);
        self->bytes += line.size();
        ++self->lines;
        self->longest_line = std::max(self->longest_line, line.size());
    }
    std::size_t total() {
        std::lock_guard<std::mutex> lock(mutex);
        return bytes;
    }
};

// The server under measurement: a hub on a loopback port, its log counted instead of written.
class InProcessServer {
  public:
    explicit InProcessServer(const pairhub::ServerLimits& limits = {})
        : sink_{&LogCounter::write, &log} {
        pairhub::set_log_sink(&sink_);
        server_.emplace("/nonexistent/credentials.json", limits);
        started_ = server_->start(0);
    }
    ~InProcessServer() {
        server_.reset();
        pairhub::set_log_sink(nullptr);
    }
    InProcessServer(const InProcessServer&) = delete;
    InProcessServer& operator=(const InProcessServer&) = delete;

    bool started() const { return started_; }
    pairhub::SignalingServer& server() { return *server_; }

    LogCounter log;

  private:
    const pairhub::LogSink sink_;
    std::optional<pairhub::SignalingServer> server_;
    bool started_ = false;
};

class Client {
  public:
    explicit Client(unsigned short port) : ws_(io_) {
        ws_.next_layer().connect(tcp::endpoint(net::ip::address_v4::loopback(), port));
        ws_.next_layer().set_option(tcp::no_delay(true));
        ws_.read_message_max(64u << 20);
        ws_.handshake("127.0.0.1", "/");
    }
    void send(const std::string& text) { ws_.write(net::buffer(text)); }
    // The next message that is not a ping.
    std::string next() {
        for (;;) {
            buffer_.clear();
            ws_.read(buffer_);
            std::string text = boost::beast::buffers_to_string(buffer_.data());
            if (text != R"({"type":"ping"})") {
                return text;
            }
        }
    }
    void close() { ws_.close(websocket::close_code::normal); }

  private:
    net::io_context io_;
    websocket::stream<tcp::socket> ws_;
    boost::beast::flat_buffer buffer_;
};

std::string join(const std::string& client, const std::string& stream) {
    return R"({"type":"join","client_id":")" + client + R"(","stream_id":")" + stream + R"("})";
}

bool starts_with(const std::string& text, std::string_view prefix) {
    return text.compare(0, prefix.size(), prefix) == 0;
}

// Waits until the hub has released every connection, then a little for the network threads
// to drop their last references.
bool wait_released(pairhub::SignalingServer& hub) {
    const auto deadline = std::chrono::steady_clock::now() + 60s;
    while (hub.registered_connections() != 0) {
        if (std::chrono::steady_clock::now() > deadline) {
            return false;
        }
        std::this_thread::sleep_for(10ms);
    }
    std::this_thread::sleep_for(200ms);
    return true;
}

// Joins every id, a window of them in flight at a time (the acks must be read before the
// server's queue towards this client fills).
bool join_all(Client& client, const std::vector<std::pair<std::string, std::string>>& joins) {
    constexpr std::size_t kWindow = 512;
    std::size_t sent = 0;
    std::size_t acked = 0;
    while (acked < joins.size()) {
        while (sent < joins.size() && sent - acked < kWindow) {
            client.send(join(joins[sent].first, joins[sent].second));
            ++sent;
        }
        if (!starts_with(client.next(), R"({"type":"ack")")) {
            return false;
        }
        ++acked;
    }
    return true;
}

int run_ids(long count) {
    pairhub::ServerLimits limits;
    limits.hub.max_client_ids_per_connection = static_cast<std::size_t>(count);
    InProcessServer server(limits);
    if (!server.started()) {
        return 1;
    }
    pairhub::SignalingServer& hub = server.server();
    int status = 0;
    {
        const std::size_t before = heap_in_use();
        std::vector<std::pair<std::string, std::string>> joins;
        for (long i = 0; i < count; ++i) {
            joins.emplace_back("client-" + std::to_string(i), "stream-" + std::to_string(i));
        }
        auto client = std::make_unique<Client>(hub.bound_port());
        const auto start = std::chrono::steady_clock::now();
        if (!join_all(*client, joins)) {
            status = 1;
        }
        const double join_s =
            std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
        joins.clear();
        joins.shrink_to_fit();
        const std::size_t joined = heap_in_use();
        const auto leave_start = std::chrono::steady_clock::now();
        client->close();
        client.reset();
        if (!wait_released(hub)) {
            status = 1;
        }
        const double leave_s =
            std::chrono::duration<double>(std::chrono::steady_clock::now() - leave_start).count() -
            0.2;
        const std::size_t after = heap_in_use();
        std::printf("ids=%ld\njoin_all_s=%.2f\ndeparture_s=%.2f\n", count, join_s, leave_s);
        std::printf("heap_before_bytes=%zu\nheap_joined_bytes=%zu\nheap_after_bytes=%zu\n", before,
                    joined, after);
        std::printf("held_per_id_bytes=%.0f\nleft_behind_bytes=%lld\n",
                    static_cast<double>(joined - before) / static_cast<double>(count),
                    static_cast<long long>(after) - static_cast<long long>(before));
    }
    return status;
}

int run_pin() {
    const pairhub::ServerLimits limits;
    InProcessServer server(limits);
    if (!server.started()) {
        return 1;
    }
    pairhub::SignalingServer& hub = server.server();
    int status = 0;
    {
        const std::size_t before = heap_in_use();
        auto client = std::make_unique<Client>(hub.bound_port());
        const std::size_t connected = heap_in_use();
        std::vector<std::pair<std::string, std::string>> joins;
        for (std::size_t i = 0; i < limits.hub.max_client_ids_per_connection; ++i) {
            // Built by appending: gcc 12 warns, wrongly, about a literal plus a temporary here.
            std::string id = "c";
            id += std::to_string(i);
            std::string stream = "s";
            stream += std::to_string(i);
            id.resize(pairhub::kMaxIdBytes, 'x');
            stream.resize(pairhub::kMaxIdBytes, 'y');
            joins.emplace_back(id, stream);
        }
        if (!join_all(*client, joins)) {
            status = 1;
        }
        // One id more is refused.
        client->send(join("one-more", "s"));
        if (client->next().find("too_many_ids") == std::string::npos) {
            status = 1;
        }
        for (const auto& [id, stream] : joins) {
            std::string ready = R"({"type":"ready","client_id":")" + id + R"(","stream_id":")" +
                                stream + R"(","pad":")";
            ready.resize(pairhub::kMaxQueuedReadyBytes - 2, 'z');
            ready += "\"}";
            client->send(ready);
        }
        // A join answered: everything sent before it has been handled.
        client->send(join(joins.front().first, joins.front().second));
        if (!starts_with(client->next(), R"({"type":"ack")")) {
            status = 1;
        }
        joins.clear();
        joins.shrink_to_fit();
        const std::size_t pinned = heap_in_use();
        client->close();
        client.reset();
        if (!wait_released(hub)) {
            status = 1;
        }
        const std::size_t after = heap_in_use();
        std::printf("ids=%zu\nid_bytes=%zu\nqueued_ready_bytes=%zu\n",
                    limits.hub.max_client_ids_per_connection, pairhub::kMaxIdBytes,
                    pairhub::kMaxQueuedReadyBytes);
        std::printf("heap_connection_bytes=%lld\nheap_pinned_bytes=%lld\nleft_behind_bytes=%lld\n",
                    static_cast<long long>(connected) - static_cast<long long>(before),
                    static_cast<long long>(pinned) - static_cast<long long>(before),
                    static_cast<long long>(after) - static_cast<long long>(before));
    }
    return status;
}

int run_log() {
    InProcessServer server;
    if (!server.started()) {
        return 1;
    }
    pairhub::SignalingServer& hub = server.server();
    LogCounter& log = server.log;
    int status = 0;
    {
        Client client(hub.bound_port());
        client.send(join("member", "s"));
        client.next();
        // Control bytes take four bytes each in the log (\xHH).
        const std::string controls(1u << 20, '\x01');
        const std::string big_controls((15u << 20), '\x01');
        const struct {
            const char* name;
            std::string text;
        } messages[] = {
            {"offer_15MiB_from_member",
             R"({"type":"offer","client_id":"member","stream_id":"s","sdp":")" + big_controls +
                 R"("})"},
            {"offer_long_ids_non_member", R"({"type":"offer","client_id":")" + controls +
                                              R"(","stream_id":")" + controls + R"(","to":")" +
                                              controls + R"("})"},
            {"input_to_long_target",
             R"({"type":"input","client_id":"member","stream_id":"s","to":")" + controls + R"("})"},
            {"unknown_long_type",
             R"({"type":")" + controls + R"(","client_id":")" + controls + R"("})"},
            {"set_password_long_ids", R"({"type":"set_password","client_id":")" + controls +
                                          R"(","stream_id":")" + controls + R"(","password":")" +
                                          controls + R"("})"},
            {"ready_long_ids", R"({"type":"ready","client_id":")" + controls +
                                   R"(","stream_id":")" + controls + R"("})"},
            {"path_long_ids", R"({"type":"path","client_id":")" + controls + R"(","stream_id":")" +
                                  controls + R"("})"},
            {"join_long_ids", R"({"type":"join","client_id":")" + controls + R"(","stream_id":")" +
                                  controls + R"("})"},
        };
        // A join answered: whatever was sent before it has been handled and logged.
        const auto barrier = [&] {
            client.send(join("member", "s"));
            std::string reply = client.next();
            while (!starts_with(reply, R"({"type":"ack","client_id":"member")")) {
                reply = client.next();
            }
        };
        std::size_t before = log.total();
        barrier();
        const std::size_t barrier_bytes = log.total() - before;
        std::size_t most = 0;
        for (const auto& message : messages) {
            before = log.total();
            client.send(message.text);
            barrier();
            const std::size_t logged = log.total() - before - barrier_bytes;
            std::printf("%s_message_bytes=%zu\n%s_log_bytes=%zu\n", message.name,
                        message.text.size(), message.name, logged);
            most = std::max(most, logged);
        }
        std::printf("most_log_bytes_for_one_message=%zu\n", most);
        std::printf("longest_log_line_bytes=%zu\n", log.longest_line);
        client.close();
    }
    return status;
}

bool parse_count(const char* text, long low, long high, long& value) {
    const char* end = text + std::strlen(text);
    const auto [ptr, ec] = std::from_chars(text, end, value);
    return ec == std::errc() && ptr == end && value >= low && value <= high;
}

}  // namespace

int main(int argc, char** argv) {
    const std::string_view mode = argc > 1 ? argv[1] : "";
    long count = 100000;
    bool ok = mode == "ids" || mode == "pin" || mode == "log";
    for (int i = 2; ok && i < argc; ++i) {
        const std::string_view arg = argv[i];
        if (mode == "ids" && arg == "--count" && i + 1 < argc &&
            parse_count(argv[i + 1], 1, 1'000'000, count)) {
            ++i;
        } else {
            ok = false;
        }
    }
    if (!ok) {
        std::fprintf(stderr, "usage: hub_bounds ids [--count 1..1000000] | pin | log\n");
        return 2;
    }
    try {
        if (mode == "ids") {
            return run_ids(count);
        }
        return mode == "pin" ? run_pin() : run_log();
    } catch (const std::exception& error) {
        std::fprintf(stderr, "hub_bounds: %s\n", error.what());
        return 1;
    }
}
