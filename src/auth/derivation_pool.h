#pragma once

#include <condition_variable>
#include <deque>
#include <functional>
#include <list>
#include <map>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

namespace pairhub {

// Key derivations, off the hub thread. A derivation takes about ten milliseconds of one core;
// run where decisions are taken, every other client would wait that long behind it.
//
// The server runs a worker on every core. A storm of joins (every device rejoining after a
// restart) is worth all the machine's cores, while the network threads and the hub are mostly
// idle then; but a message to relay must never wait for a derivation to give up its core. The
// first worker runs at the threads' usual priority, as the one worker of a one-core machine must;
// every other lowers its own thread's priority as it starts, and so takes only what the rest
// leave: the system hands its core to a network thread or the hub as soon as one has work. Were
// all of them lowered, a busy network would leave derivations less than one core (a 1,000-device
// storm took longer than with one worker at the usual priority); were none, relayed messages would
// wait behind them on every core. Where the priority cannot be lowered, the workers run all the
// same.
//
// Threads: `start`, `stop` and the destructor on the owner's thread (the server's main thread);
// `submit` from the hub; the workers run the jobs and call each job's `done` on their own
// thread. The queue is the only shared state, under one mutex.
//
// Jobs are queued per requester (the hub gives each client address its own queue) and taken from
// the queues in turns, oldest first within each: a requester with many jobs waiting gets one job
// run, then every other requester with jobs waiting gets one, so a newcomer waits for at most
// one job of each other requester, however many they have queued.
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
    // Queues the job behind the requester's others. Throws (nothing queued) when memory runs out.
    void submit(const std::string& requester, Job job, Done done);

  private:
    struct Queued {
        Job job;
        Done done;
    };
    void worker_main(int index);

    std::mutex mutex_;
    std::condition_variable changed_;
    // Guarded by mutex_: each requester's jobs, and the requesters with jobs in the order their
    // next job is taken (one with more goes to the back after each).
    std::map<std::string, std::deque<Queued>> queues_;
    // A list, so that moving a requester to the back allocates nothing.
    std::list<std::string> turns_;
    bool stopping_ = false;
    std::vector<std::thread> workers_;
};

// The most workers the server runs, however many cores the machine has: each is a thread with its
// own stack, and sixteen derive keys for well over a thousand joins a second.
inline constexpr int kMaxDerivationWorkers = 16;

// How many workers the server runs: one per core, at least one, at most kMaxDerivationWorkers.
int derivation_workers_for_machine();

}  // namespace pairhub
