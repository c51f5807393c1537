#pragma once

#include <condition_variable>
#include <deque>
#include <functional>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

namespace pairhub {

// Key derivations, off the hub thread. A derivation takes about ten milliseconds of one core;
// run where decisions are taken, every other client would wait that long behind it.
//
// Threads: `start`, `stop` and the destructor on the owner's thread (the server's main thread);
// `submit` from the hub; the workers run the jobs and call each job's `done` on their own
// thread. The queue is the only shared state, under one mutex.
//
// Jobs are taken oldest first. The hub lets each connection have one job at a time (its later
// messages wait behind the one in flight), so the queue holds at most one job per connection and
// serves connections in turn: a client that asks for many checks waits behind its own.
class DerivationPool {
  public:
    struct Job {
        std::string password;
        // Hex text of the salt.
        std::string salt;
        // A stored hash to check the password against; empty when the hash itself is wanted.
        std::string expected_hash;
    };
    struct Result {
        // The password's hash; empty for a check against an expected hash.
        std::string hash;
        // The password matches the expected hash (a check only).
        bool matches = false;
    };
    // Called on a worker thread with the job's result. It must not throw.
    using Done = std::function<void(Result result)>;

    DerivationPool() = default;
    ~DerivationPool();
    DerivationPool(const DerivationPool&) = delete;
    DerivationPool& operator=(const DerivationPool&) = delete;

    // Runs before each job on the worker that takes it, for tests that slow or hold the
    // workers. Set before start.
    std::function<void()> before_each;

    // Starts the workers; false (after starting none) when a thread cannot be started.
    bool start(int threads);
    // The jobs under way finish and the workers end; jobs still queued are dropped unrun, and
    // their `done` is never called. Harmless when not started.
    void stop();
    // Queues the job. Throws (nothing queued) when memory runs out.
    void submit(Job job, Done done);

  private:
    struct Queued {
        Job job;
        Done done;
    };
    void worker_main();

    std::mutex mutex_;
    std::condition_variable changed_;
    std::deque<Queued> queue_;  // guarded by mutex_
    bool stopping_ = false;     // guarded by mutex_
    std::vector<std::thread> workers_;
};

// How many workers the server runs: what the machine's cores leave once the hub thread and the
// network threads have one each, at least one.
int derivation_workers_for_machine(int network_threads);

}  // namespace pairhub
