/*
 * Runs the hub's lifecycle: starting its threads, stopping them in two steps and dropping leftover
 * work. Starting brings up the protection threads before the hub thread, and stopping ends them in
 * reverse. The stop flag and hub_mutex_ tie the steps together, and forget_work comes last, once
 * no other thread uses the hub.
 */
#include "hub/signaling_hub.h"

#include <system_error>

#include "app/log_writer.h"
#include "conn/client_connection.h"
#include "conn/connection_registry.h"

namespace pairhub {

// limits_ is declared before protection_, so it is already built when passed on here.
SignalingHub::SignalingHub(std::string credentials_path, HubLimits limits, int network_threads,
                           ConnectionRegistry& registry)
    : limits_(limits),
      network_threads_(network_threads),
      registry_(registry),
      protection_(std::move(credentials_path), limits_) {}

SignalingHub::~SignalingHub() {
    begin_stop();
    finish_stop();
}

bool SignalingHub::start() {
    {
        std::lock_guard<std::mutex> lock(hub_mutex_);
        stop_requested_.store(false);
    }
    const int workers = limits_.derivation_workers > 0 ? limits_.derivation_workers
                                                       : derivation_workers_for_machine();
    if (!protection_.start(workers)) {
        log_line("cannot start a server thread: no thread for password checks or saves");
        return false;
    }
    try {
        hub_thread_ = std::thread([this] { hub_thread_main(); });
    } catch (const std::system_error& error) {
        log_line(std::string("cannot start a server thread: ") + error.what());
        return false;
    }
    return true;
}

void SignalingHub::begin_stop() {
    {
        std::lock_guard<std::mutex> lock(hub_mutex_);
        // Set under the mutex, so a thread between testing the flag and sleeping on hub_cv_ cannot
        // miss the notify.
        stop_requested_.store(true);
    }
    hub_cv_.notify_all();
}

void SignalingHub::finish_stop() {
    // Not joinable when the hub thread never started or an earlier stop joined it.
    if (hub_thread_.joinable()) {
        hub_thread_.join();
    }
    {
        // A network thread may still hold the hub; it lets go at its next look at the flag, and
        // nobody takes it after that.
        std::unique_lock<std::mutex> lock(hub_mutex_);
        hub_cv_.wait(lock, [this] { return !hub_taken_; });
    }
    protection_.stop();
}

void SignalingHub::forget_work() {
    {
        std::lock_guard<std::mutex> lock(hub_mutex_);
        ready_connections_.clear();
        completions_.clear();
    }
    // Only the hub's holder touches these, so they need no lock.
    turns_.clear();
    unflushed_.clear();
    waiting_ = WaitingWork{};
}

}  // namespace pairhub
