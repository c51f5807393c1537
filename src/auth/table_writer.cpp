#include "auth/table_writer.h"

#include <optional>
#include <system_error>

namespace pairhub {

CredentialTableWriter::CredentialTableWriter(std::string path) : path_(std::move(path)) {}

CredentialTableWriter::~CredentialTableWriter() {
    stop();
}

bool CredentialTableWriter::start(CredentialTable table, bool loaded_whole) {
    table_ = std::move(table);
    loaded_whole_ = loaded_whole;
    {
        std::lock_guard<std::mutex> lock(mutex_);
        stopping_ = false;
    }
    try {
        thread_ = std::thread([this] { writer_main(); });
    } catch (const std::system_error&) {
        return false;
    }
    return true;
}

void CredentialTableWriter::stop() {
    {
        std::lock_guard<std::mutex> lock(mutex_);
        stopping_ = true;
    }
    changed_.notify_all();
    if (thread_.joinable()) {
        thread_.join();
    }
    std::vector<Queued> dropped;
    {
        std::lock_guard<std::mutex> lock(mutex_);
        dropped.swap(queue_);
    }
}

void CredentialTableWriter::submit(CredentialChange change, Done done) {
    {
        std::lock_guard<std::mutex> lock(mutex_);
        queue_.push_back(Queued{std::move(change), std::move(done)});
    }
    changed_.notify_one();
}

void CredentialTableWriter::writer_main() {
    std::vector<Queued> batch;
    for (;;) {
        {
            std::unique_lock<std::mutex> lock(mutex_);
            changed_.wait(lock, [this] { return stopping_ || !queue_.empty(); });
            if (stopping_) {
                return;
            }
            batch.swap(queue_);
        }
        if (before_each_save) {
            before_each_save();
        }
        const Outcome outcome = save_batch(batch);
        for (Queued& queued : batch) {
            queued.done(outcome);
        }
        batch.clear();
    }
}

// Every change of the batch is prepared before the first is applied, so once the copy starts to
// change nothing can fail but the save itself, and undoing needs no memory. What the file holds
// decides the outcome, whether or not its line can be built.
CredentialTableWriter::Outcome CredentialTableWriter::save_batch(std::vector<Queued>& batch) {
    Outcome outcome;
    std::vector<PreparedCredentialChange> prepared;
    try {
        prepared.reserve(batch.size());
        for (const Queued& queued : batch) {
            prepared.emplace_back(queued.change);
        }
    } catch (const std::exception& error) {
        outcome.line = std::string("failed to write credential table: ") + error.what();
        return outcome;
    }

    for (PreparedCredentialChange& change : prepared) {
        change.apply(table_);
    }
    std::optional<platform::ReplaceOutcome> replaced;
    std::string failure;
    try {
        // A file that did not load whole is kept aside first; when it cannot be, the line saying
        // so is logged there and nothing replaces it.
        if (!loaded_whole_ && keep_credential_table_aside(path_)) {
            loaded_whole_ = true;
        }
        if (loaded_whole_) {
            replaced = save_credential_table(path_, table_);
        }
    } catch (const std::exception& error) {
        failure = error.what();
    }
    outcome.saved = replaced == platform::ReplaceOutcome::replaced;
    if (!outcome.saved) {
        for (auto change = prepared.rbegin(); change != prepared.rend(); ++change) {
            change->undo(table_);
        }
    }
    try {
        if (replaced) {
            outcome.line = credential_save_line(*replaced, path_);
        } else if (loaded_whole_) {
            outcome.line = "failed to write credential table: " + failure;
        }
    } catch (const std::exception&) {
        outcome.line.clear();
    }
    return outcome;
}

}  // namespace pairhub
