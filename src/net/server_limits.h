#pragma once

#include <chrono>

#include "conn/address_limits.h"
#include "conn/connection_limits.h"
#include "hub/hub_limits.h"

namespace pairhub {

// After a failed accept for lack of descriptors or memory, wait this long before the next one
// instead of spinning on the same failure.
inline constexpr std::chrono::milliseconds kAcceptRetryDelay{100};

// With no descriptor left, waiting connections are accepted through the spare descriptor and
// closed at once, at most this many each time, before accepting goes on as usual.
inline constexpr std::size_t kMaxRefusedAtOnce = 64;

// At stop, how long open WebSocket clients get to answer the server's close frame ("going away")
// before every socket is closed anyway. On a local network an answering client needs a few
// milliseconds; a client that does not read, or never answers, must not hold the stop up for
// longer than this. Stop waits only while some closing handshake is still under way.
inline constexpr std::chrono::milliseconds kGoingAwayGrace{300};

// At stop, how long the network threads get to finish what the closed sockets cancelled before
// their loop is stopped outright. Taken after kGoingAwayGrace, so the two together are what a
// stop can take at worst; they stay at 1.5 s to leave room under the two seconds stop promises.
inline constexpr std::chrono::milliseconds kStopGrace{1200};

// Everything the server is told about its bounds: its own, each client address's, each
// connection's and the hub's.
struct ServerLimits {
    // A new connection has this long to deliver its first request, and again this long to take
    // the answer or the WebSocket handshake; then it is dropped in silence.
    std::chrono::milliseconds intake_timeout{10'000};

    // Threads that run every socket operation (and the hub's passes for the input they read).
    // Decisions stay one at a time whatever this is.
    int network_threads = 2;

    AddressLimits address;
    ConnectionLimits connection;
    HubLimits hub;
};

}  // namespace pairhub
