/*
 * Limits what one IPv4 address may hold of the server, and keeps the counts behind each decision.
 * Admitting a connection finds or creates the address's entry and hands back a slot; TLS
 * handshakes and received bytes are then charged to that entry, and destroying the slot gives the
 * place back. Open counts, rates and refusal records change under one mutex, while received bytes
 * are atomics outside it. Releasing a slot leaves those bytes counted, so whoever took them must
 * also give them back.
 */
#include "conn/client_addresses.h"

#include <chrono>

#include "app/log_writer.h"

namespace pairhub {

ClientAddress::ClientAddress(ClientAddresses& owner, boost::asio::ip::address_v4 address,
                             double now)
    : text(address.to_string()),
      key(address.to_uint()),
      owner_(owner),
      connections_(owner.limits().connections_per_second, owner.limits().connection_burst, now),
      handshakes_(owner.limits().tls_handshakes_per_second, owner.limits().tls_handshake_burst,
                  now) {}

bool ClientAddress::take_input(std::size_t bytes) {
    const AddressLimits& limits = owner_.limits_;
    // Adding before comparing lets each thread judge a sum that includes its own bytes, so two
    // strands cannot both take the last room. With a limit of 100 and 90 held, taking 10 passes
    // and taking 11 is undone, back to 90.
    if (input_bytes_.fetch_add(bytes) + bytes > limits.max_input_bytes) {
        input_bytes_.fetch_sub(bytes);
        return false;
    }
    if (owner_.total_input_bytes_.fetch_add(bytes) + bytes > limits.max_total_input_bytes) {
        owner_.total_input_bytes_.fetch_sub(bytes);
        // The address's own count was already raised above, so both are undone.
        input_bytes_.fetch_sub(bytes);
        return false;
    }
    return true;
}

void ClientAddress::give_back_input(std::size_t bytes) {
    input_bytes_.fetch_sub(bytes);
    owner_.total_input_bytes_.fetch_sub(bytes);
}

AddressSlot& AddressSlot::operator=(AddressSlot&& other) noexcept {
    if (this != &other) {
        if (address_ != nullptr) {
            // The place held until now must go back before the pointer is overwritten. The
            // moved-from slot is left null, so its destructor releases nothing.
            address_->owner_.release(*address_);
        }
        address_ = std::move(other.address_);
    }
    return *this;
}

AddressSlot::~AddressSlot() {
    if (address_ != nullptr) {
        address_->owner_.release(*address_);
    }
}

ClientAddresses::ClientAddresses(AddressLimits limits) : limits_(limits) {}

// A steady clock keeps rates and log intervals unaffected by changes to the wall clock.
double ClientAddresses::now_seconds() const {
    return std::chrono::duration<double>(std::chrono::steady_clock::now().time_since_epoch())
        .count();
}

AddressSlot ClientAddresses::admit_connection(boost::asio::ip::address_v4 address) {
    const double now = now_seconds();
    std::lock_guard<std::mutex> lock(mutex_);
    // Sweeping comes before the lookup, as it may erase this very address's entry, which is then
    // created afresh.
    forget_idle(now);
    auto& entry = addresses_[address.to_uint()];
    if (entry == nullptr) {
        entry = std::make_shared<ClientAddress>(*this, address, now);
    }
    ClientAddress& client = *entry;
    // Checked before the rate, so a connection refused here uses up nothing of the rate.
    if (client.open_ >= limits_.max_connections) {
        refused(client, too_many_open, now,
                "connection from " + client.text + " refused: " + std::to_string(client.open_) +
                    " connections open from this address (limit " +
                    std::to_string(limits_.max_connections) + ")");
        return {};
    }
    if (!client.connections_.take(now)) {
        refused(client, connections_too_fast, now,
                "connection from " + client.text + " refused: more than " +
                    std::to_string(static_cast<long long>(limits_.connections_per_second)) +
                    " new connections per second from this address");
        return {};
    }
    ++client.open_;
    return AddressSlot(entry);
}

bool ClientAddresses::admit_tls_handshake(ClientAddress& address) {
    const double now = now_seconds();
    std::lock_guard<std::mutex> lock(mutex_);
    // A refusal leaves the open count alone: the connection keeps its place until its slot goes.
    if (address.handshakes_.take(now)) {
        return true;
    }
    refused(address, handshakes_too_fast, now,
            "TLS handshake from " + address.text + " refused: more than " +
                std::to_string(static_cast<long long>(limits_.tls_handshakes_per_second)) +
                " per second from this address");
    return false;
}

void ClientAddresses::refused(ClientAddress& address, Refusal kind, double now,
                              const std::string& line) {
    ++address.refused_unlogged_[kind];
    const double interval = std::chrono::duration<double>(limits_.refusal_log_interval).count();
    // The logged times start at -1e300, so an address's first refusal of a kind is logged at once.
    if (now - address.refusal_logged_at_[kind] < interval) {
        return;
    }
    // The count includes the present refusal. With a 60 s interval, one logged at 0 s, 50 more by
    // 59 s and another at 60 s give a line saying 51.
    const std::size_t count = address.refused_unlogged_[kind];
    address.refused_unlogged_[kind] = 0;
    address.refusal_logged_at_[kind] = now;
    log_line(count > 1 ? line + " (" + std::to_string(count) + " refused since the last such line)"
                       : line);
}

void ClientAddresses::release(ClientAddress& address) {
    // The mutex is not recursive, so a slot that holds an address must not be destroyed while it
    // is held.
    std::lock_guard<std::mutex> lock(mutex_);
    if (address.open_ > 0) {
        --address.open_;
    }
}

// An address with nothing open whose rates have recovered is the same as one never seen, and is
// forgotten, at most once a second, so the map stays the size of the addresses in use.
void ClientAddresses::forget_idle(double now) {
    if (now - swept_at_ < 1) {
        return;
    }
    swept_at_ = now;
    const double interval = std::chrono::duration<double>(limits_.refusal_log_interval).count();
    for (auto it = addresses_.begin(); it != addresses_.end();) {
        ClientAddress& address = *it->second;
        bool idle =
            address.open_ == 0 && address.connections_.full(now) && address.handshakes_.full(now);
        std::size_t unlogged = 0;
        // The bound matches the Refusal values and the sizes of both arrays; a new kind must
        // change all of them.
        for (int kind = 0; kind < 3; ++kind) {
            idle = idle && now - address.refusal_logged_at_[kind] >= interval;
            unlogged += address.refused_unlogged_[kind];
        }
        if (!idle) {
            ++it;
            continue;
        }
        // Refusals counted since the last line would vanish with the entry, so they are reported
        // first.
        if (unlogged > 0) {
            log_line(std::to_string(unlogged) + " more connections or handshakes from " +
                     address.text + " refused since the last such line");
        }
        it = addresses_.erase(it);
    }
}

std::size_t ClientAddresses::remembered() {
    std::lock_guard<std::mutex> lock(mutex_);
    return addresses_.size();
}

}  // namespace pairhub
