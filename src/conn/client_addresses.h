#pragma once

#include <atomic>
#include <boost/asio/ip/address_v4.hpp>
#include <cstddef>
#include <cstdint>
#include <map>
#include <memory>
#include <mutex>
#include <string>

#include "app/token_bucket.h"
#include "conn/address_limits.h"

namespace pairhub {

class ClientAddresses;

// One client address as the server sees it, shared by every connection from it: how much of the
// server it holds. Outlived by the ClientAddresses it belongs to.
//
// Threads: the input count is atomic (connections' strands add, the hub gives back); the rest
// belongs to the owner's lock.
class ClientAddress {
  public:
    ClientAddress(ClientAddresses& owner, boost::asio::ip::address_v4 address, double now);
    ClientAddress(const ClientAddress&) = delete;
    ClientAddress& operator=(const ClientAddress&) = delete;

    // Dotted decimal; fixed.
    const std::string text;
    // The address as a number: tells senders apart cheaply in a connection's queue; fixed.
    const std::uint32_t key;

    // Counts `bytes` more received input against this address and the server's total; false,
    // with nothing counted, when either would pass its bound.
    bool take_input(std::size_t bytes);
    void give_back_input(std::size_t bytes);
    std::size_t input_bytes() const { return input_bytes_.load(); }

  private:
    friend class ClientAddresses;
    friend class AddressSlot;

    ClientAddresses& owner_;
    std::atomic<std::size_t> input_bytes_{0};

    // Under the owner's lock.
    std::size_t open_ = 0;
    TokenBucket connections_;
    TokenBucket handshakes_;
    // Per kind of refusal (see ClientAddresses::Refusal): when one was last logged, and how
    // many have not been since.
    double refusal_logged_at_[3] = {-1e300, -1e300, -1e300};
    std::size_t refused_unlogged_[3] = {0, 0, 0};
};

// A connection's place among its address's open connections, given back when it is destroyed.
// Move-only; an empty slot holds nothing (a refused connection).
class AddressSlot {
  public:
    AddressSlot() = default;
    explicit AddressSlot(std::shared_ptr<ClientAddress> address) : address_(std::move(address)) {}
    AddressSlot(AddressSlot&& other) noexcept = default;
    AddressSlot& operator=(AddressSlot&& other) noexcept;
    ~AddressSlot();

    explicit operator bool() const { return address_ != nullptr; }
    ClientAddress& address() const { return *address_; }

  private:
    std::shared_ptr<ClientAddress> address_;
};

// Every client address the server is dealing with, and what each may hold of it (AddressLimits):
// open connections, new connections and TLS handshakes per second, received input. An address is
// forgotten once it has no connection open and its rates have recovered, so the map holds only
// addresses that are active or recently were.
//
// Threads: any; one lock for the map and each address's counts, held only for a few lookups.
class ClientAddresses {
  public:
    explicit ClientAddresses(AddressLimits limits);

    const AddressLimits& limits() const { return limits_; }

    // A new connection from `address`: its slot, or an empty slot when the address has as many
    // open as it may or opens them too fast (logged once per address and interval).
    AddressSlot admit_connection(boost::asio::ip::address_v4 address);
    // A TLS handshake on a connection from the address; false (logged likewise) when it comes
    // too fast.
    bool admit_tls_handshake(ClientAddress& address);

    // Received input held by all connections together.
    std::size_t total_input_bytes() const { return total_input_bytes_.load(); }
    // Addresses remembered now (for tests that look for leaks).
    std::size_t remembered();

  private:
    friend class ClientAddress;
    friend class AddressSlot;

    enum Refusal { too_many_open = 0, connections_too_fast = 1, handshakes_too_fast = 2 };

    void release(ClientAddress& address);
    // With the lock held: counts a refusal and logs it when the interval for the address and
    // that kind of refusal is over.
    void refused(ClientAddress& address, Refusal kind, double now, const std::string& line);
    void forget_idle(double now);
    double now_seconds() const;

    const AddressLimits limits_;
    std::atomic<std::size_t> total_input_bytes_{0};
    std::mutex mutex_;
    std::map<std::uint32_t, std::shared_ptr<ClientAddress>> addresses_;
    double swept_at_ = 0;
};

}  // namespace pairhub
