#pragma once

#include <chrono>
#include <cstddef>

namespace pairhub {

// The bounds that keep one WebSocket client from holding up or exhausting the server through its
// connection. The defaults are what the server runs with; tests shrink them to watch each act.
// What all the connections of one address may hold together is in AddressLimits.
struct ConnectionLimits {
    // A client that takes no byte of what is queued for it for this long is dropped.
    std::chrono::milliseconds write_stall_timeout{10'000};

    // After the closing handshake, the time the client has to close its side; also the time a
    // client has to answer a close frame the server sends when it ends a connection itself.
    std::chrono::milliseconds close_timeout{5'000};

    // A message that has begun to arrive must be complete within this time, extended by a second
    // for every `message_min_bytes_per_second` of it received so far: a large message on a slow
    // link gets the time it needs, a client that stops part way (holding what it sent) is closed
    // (status 1008).
    std::chrono::milliseconds message_timeout{10'000};
    std::size_t message_min_bytes_per_second = 64u << 10;

    // A client from which nothing has arrived for `idle_ping_after` is sent a WebSocket ping,
    // which every client library answers by itself; one that has still sent nothing
    // `ping_timeout` later is gone (a machine switched off, a cable pulled) and is dropped. A
    // client that answers may stay as long as it likes.
    std::chrono::milliseconds idle_ping_after{30'000};
    std::chrono::milliseconds ping_timeout{30'000};

    // Unsent data queued for one client. A client that does not read is dropped when its queue
    // passes either bound (messages count their frames; 16 MiB is the largest a client can send,
    // so one relayed message of any legal size always fits).
    std::size_t max_queued_bytes = 32u << 20;
    std::size_t max_queued_messages = 16384;

    // Relayed messages from one sending address waiting in one client's queue. A message that
    // would pass it is not queued for that client (the hub logs it): a client that reads steadily
    // keeps up with any one sender that keeps to a reader's pace, and a sender that floods it
    // loses its own messages instead of getting the reader dropped. One message of the largest
    // size always fits.
    std::size_t max_queued_bytes_per_sender = (16u << 20) + (64u << 10);

    // Received messages of one client not yet taken by the hub. A client that sends faster than
    // the hub dispatches is dropped when either bound is passed.
    std::size_t max_inbox_bytes = 32u << 20;
    std::size_t max_inbox_messages = 4096;

    // While more of a client's input is already there to read, the hub is told of its messages
    // only once it is read too, so that a burst is taken in one hub turn and each recipient's
    // copies leave in one write; after this many bytes the hub is told anyway, so that a client
    // that never pauses still has its messages taken as they come.
    std::size_t input_per_hub_turn = 16u << 10;
};

}  // namespace pairhub
