#pragma once

#include <chrono>
#include <cstddef>

namespace pairhub {

// Every bound that keeps one client from holding up or exhausting the hub. The defaults are what
// the server runs with; tests shrink them to watch each bound act.
struct HubLimits {
    // Keep-alive message to every open connection.
    std::chrono::milliseconds ping_interval{15'000};

    // Threads that check passwords and derive keys; 0: one per core, as
    // derivation_workers_for_machine says.
    int derivation_workers = 0;

    // One connection's share of a hub pass: it gets its next messages up to this many, or until
    // they add up to this many bytes (one message at least), then the others get theirs. A closed
    // connection's departure takes turns the same way, each client departing (with its notices
    // to the stream's other members) counting as one message: it leaves as fast as it joined,
    // and a connection that held many ids of a crowded stream costs the others one turn at a
    // time, not one long hold.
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
    // rewrite of the table, and it takes a place in the table until it is removed.
    std::size_t max_new_protections_per_address = 10;
    double new_protection_window_seconds = 600;

    // Places in the table that protections made from one address, and from one network (the
    // addresses that share their first three bytes, a /24), may hold at once. One machine, or a
    // network's worth of them, that protects streams without end cannot fill the table and shut
    // every later device out: past its share it is refused, and the rest stays for the others.
    // Each entry keeps the address that made it, so the shares hold across restarts; entries of
    // older tables have none and count toward no share.
    std::size_t max_protections_per_address = 32;
    std::size_t max_protections_per_network = 2'500;

    // Password changes ("set_password") of one stream from one address within the window,
    // refused ones not counted. Each is a key derivation and a synced rewrite of the whole table.
    std::size_t max_password_changes = 10;
    double password_change_window_seconds = 600;

    // Password checks and key derivations under way (queued or running) for one address at once,
    // over all its connections and streams; its further joins and changes wait their turn. With
    // the workers serving addresses in turns, a device elsewhere waits for at most this many
    // derivations of a busy address, not for its whole backlog.
    std::size_t max_password_work_per_address = 2;

    // How often the hub forgets password failures and protection counts that have aged out.
    std::chrono::milliseconds housekeeping_interval{15'000};

    // Passes a network thread that took the hub for the input it brought runs before it hands
    // what is left to the hub thread and goes back to its own work (its connection's next read
    // among it). 0: input always waits for the hub thread.
    std::size_t borrowed_passes = 4;
};

// The keep-alive round goes through the connections this many at a time, with the hub given up
// for at least the gap between two slices: a round over thousands of connections never holds
// the hub in one go.
inline constexpr std::size_t kPingSliceConnections = 256;
inline constexpr std::chrono::milliseconds kPingSliceGap{2};

// Passes the hub thread runs before it looks at its timers (the pings, the housekeeping), which
// are due on time however busy the hub is; it takes the hub again at once if work is left.
inline constexpr std::size_t kHubThreadPasses = 16;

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
