#pragma once

#include <chrono>
#include <cstddef>

namespace pairhub {

// The hub thread runs a pass at least this often, even without input.
inline constexpr std::chrono::milliseconds kHubPassInterval{20};

// After a failed accept for lack of descriptors or memory, wait this long before the next one
// instead of spinning on the same failure.
inline constexpr std::chrono::milliseconds kAcceptRetryDelay{100};

// At stop, how long open WebSocket clients get to answer the server's close frame ("going away")
// before every socket is closed anyway. On a local network an answering client needs a few
// milliseconds; a client that does not read, or never answers, must not hold the stop up for
// longer than this. Stop waits only while some closing handshake is still under way.
inline constexpr std::chrono::milliseconds kGoingAwayGrace{300};

// At stop, how long the network threads get to finish what the closed sockets cancelled before
// their loop is stopped outright. Taken after kGoingAwayGrace, so the two together are what a
// stop can take at worst; they stay at 1.5 s to leave room under the two seconds stop promises.
inline constexpr std::chrono::milliseconds kStopGrace{1200};

// Every bound that keeps one client from holding up or exhausting the server. The defaults are
// what the server runs with; tests shrink them to watch each bound act.
struct ServerLimits {
    // A new connection has this long to deliver its first request, and again this long to take
    // the answer or the WebSocket handshake; then it is dropped in silence.
    std::chrono::milliseconds intake_timeout{10'000};

    // A client that takes no byte of a pending write for this long is dropped.
    std::chrono::milliseconds write_stall_timeout{10'000};

    // After the closing handshake, the time the client has to close its side.
    std::chrono::milliseconds close_timeout{5'000};

    // Unsent data queued for one client. A client that does not read is dropped when its queue
    // passes either bound (messages count their payload; 16 MiB is the largest a client can send,
    // so one relayed message of any legal size always fits).
    std::size_t max_queued_bytes = 32u << 20;
    std::size_t max_queued_messages = 16384;

    // Received messages of one client not yet taken by the hub thread. A client that sends faster
    // than the hub dispatches is dropped when either bound is passed.
    std::size_t max_inbox_bytes = 32u << 20;
    std::size_t max_inbox_messages = 4096;

    // Keep-alive message to every open connection.
    std::chrono::milliseconds ping_interval{15'000};

    // Threads that run every socket operation. Decisions stay on the hub thread whatever this is.
    int network_threads = 2;

    // Threads that check passwords and derive keys; 0: what the machine's cores leave once the
    // hub and network threads have theirs (at least one).
    int derivation_workers = 0;

    // One connection's share of a hub pass: it gets its next messages up to this many, or until
    // they add up to this many bytes (one message at least), then the others get theirs.
    std::size_t turn_messages = 16;
    std::size_t turn_bytes = 64u << 10;

    // Client ids joined through one connection at once. A console watching several devices over
    // one connection uses one id per device; past this, joins under new ids are refused, so one
    // connection cannot grow the hub's records without end.
    std::size_t max_client_ids_per_connection = 64;

    // Devices the credential table protects at most. Every change rewrites the whole file, and
    // anyone may protect a fresh stream: the file and the cost of each save stay bounded.
    std::size_t max_protected_streams = 10'000;

    // New protections (a stream that was open becoming protected) from one client address within
    // the window, attempts that fail to save included. Each one is a key derivation and a synced
    // rewrite of the table, and it takes a place in the table for good.
    std::size_t max_new_protections_per_address = 10;
    double new_protection_window_seconds = 600;

    // How often the hub forgets password failures and protection counts that have aged out.
    std::chrono::milliseconds housekeeping_interval{15'000};
};

// Longest client id or stream id a join takes, in bytes after decoding. Ids are keys of the
// hub's maps and of the credential table, and appear in every reply and log line about them; a
// log line shows at most this much of any id or type a client sent.
inline constexpr std::size_t kMaxIdBytes = 256;

// Longest "ready" message kept while its stream has no publisher online. A viewer's "ready" is a
// few dozen bytes; larger ones are relayed when a publisher is online and otherwise dropped.
inline constexpr std::size_t kMaxQueuedReadyBytes = 4096;

// A log line quotes at most this much of a client's message, then gives its full length: a
// client that sends large messages cannot fill the disk through the log.
inline constexpr std::size_t kMaxLoggedMessageBytes = 4096;

}  // namespace pairhub
