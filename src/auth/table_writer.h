#pragma once

#include <condition_variable>
#include <functional>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "auth/credential_change.h"
#include "auth/credential_table.h"

namespace pairhub {

// Saves the credential table, off the hub thread: a save rewrites the whole file and waits for
// the disk, which can take far longer than anything the hub does for a message.
//
// The writer keeps its own copy of the table as the file holds it. Changes queued while a save
// is under way go into the next save together, so a burst of changes costs one write, not one
// each. A save that fails leaves the copy as it was before its changes, and every change in it
// is reported as not saved: the file and the copy always agree.
//
// Threads: `start`, `stop` and the destructor on the owner's thread (the server's main thread);
// `submit` from the hub; saves and every `done` on the writer's own thread. The queue is
// the only shared state, under one mutex.
class CredentialTableWriter {
  public:
    struct Outcome {
        // The file holds the change.
        bool saved = false;
        // The save's log line: where the table was saved, or why it could not be.
        std::string line;
    };
    // Called on the writer thread, once per change, in the order the changes were submitted. It
    // must not throw.
    using Done = std::function<void(const Outcome& outcome)>;

    explicit CredentialTableWriter(std::string path);
    ~CredentialTableWriter();
    CredentialTableWriter(const CredentialTableWriter&) = delete;
    CredentialTableWriter& operator=(const CredentialTableWriter&) = delete;

    // Runs on the writer before each save, for tests that slow or hold it. Set before start.
    std::function<void()> before_each_save;

    // Starts the writer with what the file holds now. `loaded_whole` is false when the file
    // holds what the load could not take in: it is kept aside before the first save replaces
    // it. False when the thread cannot be started.
    bool start(CredentialTable table, bool loaded_whole);
    // The save under way finishes and the writer ends; changes still queued are dropped unsaved
    // and their `done` is never called. Harmless when not started.
    void stop();
    // Queues the change for the next save. Throws (nothing queued) when memory runs out.
    void submit(CredentialChange change, Done done);

  private:
    struct Queued {
        CredentialChange change;
        Done done;
    };
    void writer_main();
    Outcome save_batch(std::vector<Queued>& batch);

    const std::string path_;
    // Writer thread only, after start.
    CredentialTable table_;
    bool loaded_whole_ = true;

    std::mutex mutex_;
    std::condition_variable changed_;
    std::vector<Queued> queue_;  // guarded by mutex_
    bool stopping_ = false;      // guarded by mutex_
    std::thread thread_;
};

}  // namespace pairhub
