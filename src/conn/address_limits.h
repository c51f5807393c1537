#pragma once

#include <chrono>
#include <cstddef>

namespace pairhub {

// What one client address may hold of the server, whatever number of connections it opens: a
// machine on a shared network can open many, and none of them may take what the others need.
// The defaults suit a local network, where one machine runs a few consoles and a device; tests
// shrink them to watch each act, and options raise them (a load test from one address, say).
struct AddressLimits {
    // Connections open at once from one address, from their first byte (an HTTP request for a
    // console file counts while it is answered) until they are closed. A console page loads its
    // files over a handful of connections at a time; each viewer and device keeps one.
    std::size_t max_connections = 32;

    // New connections from one address: this many a second, and this many at once after a
    // pause. Loading the console takes about twenty, each answered and closed.
    double connections_per_second = 32;
    double connection_burst = 128;

    // TLS handshakes from one address, likewise. A handshake costs the server a key agreement
    // and a signature, far more than a plain connection.
    double tls_handshakes_per_second = 16;
    double tls_handshake_burst = 64;

    // Received bytes not yet taken by the hub (messages still arriving, and whole messages
    // waiting in their connection's inbox), from one address and from all together. A client
    // whose next bytes would pass either bound is closed (status 1009): its own connections could
    // otherwise hold memory without end, a slow byte at a time. One message of the largest size
    // (16 MiB) always fits.
    std::size_t max_input_bytes = 32u << 20;
    std::size_t max_total_input_bytes = 96u << 20;

    // The log lines about what one address sent (its joins, its messages, its refusals): this
    // many bytes a second, with room for a burst (a console setting up a picture logs a few
    // kilobytes at once). Past it they are counted and reported in one line (see log_share.h).
    double log_bytes_per_second = 4096;
    double log_burst_bytes = 65536;

    // A refused connection is logged once per address within this time, with how many were
    // refused since: a flood of refusals must not become a flood of log lines.
    std::chrono::milliseconds refusal_log_interval{60'000};
};

}  // namespace pairhub
