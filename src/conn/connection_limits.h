#pragma once

#include <chrono>
#include <cstddef>

namespace pairhub {

// The bounds that keep one WebSocket client from holding up or exhausting the server through its
// connection. The defaults are what the server runs with; tests shrink them to watch each act.
struct ConnectionLimits {
    // A client that takes no byte of what is queued for it for this long is dropped.
    std::chrono::milliseconds write_stall_timeout{10'000};

    // After the closing handshake, the time the client has to close its side.
    std::chrono::milliseconds close_timeout{5'000};

    // Unsent data queued for one client. A client that does not read is dropped when its queue
    // passes either bound (messages count their frames; 16 MiB is the largest a client can send,
    // so one relayed message of any legal size always fits).
    std::size_t max_queued_bytes = 32u << 20;
    std::size_t max_queued_messages = 16384;

    // Received messages of one client not yet taken by the hub. A client that sends faster than
    // the hub dispatches is dropped when either bound is passed.
    std::size_t max_inbox_bytes = 32u << 20;
    std::size_t max_inbox_messages = 4096;
};

}  // namespace pairhub
