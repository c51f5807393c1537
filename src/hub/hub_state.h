#pragma once

#include <map>
#include <memory>
#include <set>
#include <string>
#include <vector>

namespace pairhub {

class ClientConnection;

// The hub's record of one joined client id.
struct ClientRecord {
    // The connection the client last joined through. Not owning: a connection leaves the
    // registry only after its departure has removed every record bound to it.
    ClientConnection* connection = nullptr;
    // The streams the client is a member of; a join replaces the set with the one stream joined.
    std::set<std::string> streams;
    // The client's reported connection path: empty, "direct" or "relay".
    std::string path;
};

// A "ready" message kept until the stream's publisher joins, with the id it was accepted from.
struct PendingReady {
    std::string sender;
    std::shared_ptr<const std::string> text;
};

// What the hub knows about clients and streams. Touched on the hub thread only, so it has no
// lock. Every map and set is ordered by byte-wise comparison of its keys (std::string compares
// as unsigned bytes, shorter first on a tie), and every walk over one follows that order.
//
// What holds between the maps, after every message whether its handling succeeded or failed:
// - a client id is in a stream's member set exactly when its record lists that stream, so a
//   client gets a stream's messages only while it is a member;
// - every record is bound to a connection whose `client_ids` names it, so the connection's
//   departure finds every record that points at it;
// - a queued "ready" belongs to a member of its stream;
// - nothing is kept that no client needs: member sets, queues and failure lists that become
//   empty are erased, so once a client has gone the hub holds nothing for it.
//
// Password failures and protection counts are kept by the stream protection (StreamProtection).
struct HubState {
    // Every client that has joined and not yet departed.
    std::map<std::string, ClientRecord> clients;
    // Who belongs to each stream; no entry for a stream without members.
    std::map<std::string, std::set<std::string>> stream_members;
    // The publisher recorded for each stream, while it is a member of it.
    std::map<std::string, std::string> stream_publishers;
    // Per stream, the "ready" messages waiting for its publisher, oldest first.
    std::map<std::string, std::vector<PendingReady>> pending_ready;

    bool client_in_stream(const std::string& client, const std::string& stream) const {
        const auto it = clients.find(client);
        return it != clients.end() && it->second.streams.count(stream) != 0;
    }

    bool publisher_online(const std::string& stream) const {
        const auto it = stream_publishers.find(stream);
        return it != stream_publishers.end() && client_in_stream(it->second, stream);
    }

    // The message claiming to come from `client` arrived on the connection that client joined
    // through: only then is it taken as the client's.
    bool client_on_connection(const std::string& client, const ClientConnection* connection) const {
        const auto it = clients.find(client);
        return it != clients.end() && it->second.connection == connection;
    }
};

// Most queued "ready" messages kept per stream; the oldest go first.
inline constexpr std::size_t kMaxPendingReady = 20;

}  // namespace pairhub
