/*
 * Decides from counts and times held in memory who may try a password, protect a stream or change
 * a password, and hands the slow work to a derivation pool and a table writer. Callers ask first
 * and start second: asking for a check or a new protection counts nothing, whereas a granted
 * password change is counted at once. Each piece of work handed out raises counts that the
 * matching "ended" call lowers when its result is taken up. The credential table changes only in
 * that last step of a save, and the per-origin shares move with it.
 */
#include "hub/stream_protection.h"

#include <algorithm>
#include <iterator>

#include "app/platform.h"
#include "auth/hex.h"

namespace pairhub {

namespace {

// The window is half open: a failure 59.9 seconds old still counts, one exactly 60 seconds old
// does not. Counting, recording and pruning all use this test, so they agree at the edge.
bool failure_aged_out(double at, double now) {
    return now - at >= kFailureWindowSeconds;
}

// Drops the times that have left the window, and the lists that are then empty.
template <class Map>
void forget_aged(Map& by_key, double now, double window) {
    for (auto it = by_key.begin(); it != by_key.end();) {
        std::erase_if(it->second, [&](double at) { return now - at >= window; });
        // Erasing invalidates the iterator, so the loop goes on from the one that erase returns.
        it = it->second.empty() ? by_key.erase(it) : std::next(it);
    }
}

// Looks the key up without inserting, so asking about an unknown address leaves no zero entry
// behind.
std::size_t count_of(const std::map<std::string, std::size_t>& counts, const std::string& key) {
    const auto it = counts.find(key);
    return it == counts.end() ? 0 : it->second;
}

}  // namespace

std::string network_of(const std::string& address) {
    const std::size_t dot = address.rfind('.');
    return dot == std::string::npos ? address : address.substr(0, dot);
}

// The writer is built from the member, not from the parameter, which has been moved from by then;
// this relies on the path being declared before the writer. The limits are kept by reference and
// must outlive this object.
StreamProtection::StreamProtection(std::string credentials_path, const HubLimits& limits)
    : credentials_path_(std::move(credentials_path)),
      limits_(limits),
      table_writer_(credentials_path_) {
    loaded_whole_ = load_credential_table(credentials_path_, credentials_);
    // The shares are not stored but counted again from the loaded entries. No bound is applied
    // here: a file that exceeds one is kept, and only new protections are refused.
    for (const auto& [device, entry] : credentials_) {
        count_origin(entry.origin, 1);
    }
}

void StreamProtection::count_origin(const std::string& origin, int step) {
    if (origin.empty()) {
        return;
    }
    // Both maps take the same step, one keyed by the address and one by its network, so they
    // cannot drift apart.
    for (auto* counts : {&entries_by_address_, &entries_by_network_}) {
        const std::string key = counts == &entries_by_address_ ? origin : network_of(origin);
        if (step > 0) {
            ++(*counts)[key];
            continue;
        }
        const auto it = counts->find(key);
        // A count is erased on reaching zero, so a stored count is at least 1 and the unsigned
        // decrement cannot wrap.
        if (it != counts->end() && --it->second == 0) {
            counts->erase(it);
        }
    }
}

bool StreamProtection::start(int derivation_workers) {
    // The hooks are copied into the pool and the writer here, so setting them after start has no
    // effect.
    derivations_.before_each = before_derivation;
    table_writer_.before_each_save = before_table_save;
    return derivations_.start(derivation_workers) &&
           table_writer_.start(credentials_, loaded_whole_);
}

// A check or save under way ends in milliseconds; what is still queued is dropped unanswered, and
// changes nothing. What was counted as under way is forgotten with it.
void StreamProtection::stop() {
    derivations_.stop();
    table_writer_.stop();
    checks_.clear();
    changes_.clear();
    changes_total_ = 0;
}

// The pointer refers into the table itself, so it must not be kept across a change being taken up.
const CredentialEntry* StreamProtection::entry(const std::string& stream) const {
    const auto found = credentials_.find(stream);
    return found == credentials_.end() ? nullptr : &found->second;
}

std::size_t StreamProtection::counting_failures(const std::string& stream,
                                                const std::string& address, double now) const {
    const auto by_stream = failures_.find(stream);
    if (by_stream == failures_.end()) {
        return 0;
    }
    const auto times = by_stream->second.find(address);
    if (times == by_stream->second.end()) {
        return 0;
    }
    // Filters by age instead of erasing, so the answer is right even when aged times have not been
    // pruned yet.
    return static_cast<std::size_t>(
        std::count_if(times->second.begin(), times->second.end(),
                      [now](double at) { return !failure_aged_out(at, now); }));
}

bool StreamProtection::is_locked_out(const std::string& stream, const std::string& address,
                                     double now) const {
    // The lockout ends by itself. With failures at seconds 0, 1, 2, 3 and 4 the address is locked
    // out until second 60, when the first one ages out and four remain.
    return counting_failures(stream, address, now) >= kFailureLimit;
}

std::size_t StreamProtection::record_failure(const std::string& stream, const std::string& address,
                                             double now) {
    std::vector<double>& times = failures_[stream][address];
    times.push_back(now);
    // The failure just added has age zero and survives, so the result is at least 1.
    std::erase_if(times, [now](double at) { return failure_aged_out(at, now); });
    return times.size();
}

void StreamProtection::forget_failures(const std::string& stream, const std::string& address) {
    const auto by_stream = failures_.find(stream);
    if (by_stream == failures_.end()) {
        return;
    }
    by_stream->second.erase(address);
    if (by_stream->second.empty()) {
        failures_.erase(by_stream);
    }
}

bool StreamProtection::may_start_check(const std::string& stream, const std::string& address,
                                       double now) const {
    std::size_t under_way = 0;
    if (const auto by_stream = checks_.find(stream); by_stream != checks_.end()) {
        const auto count = by_stream->second.find(address);
        under_way = count == by_stream->second.end() ? 0 : count->second;
    }
    // With 3 failures and 1 check under way, 3 + 1 is below 5 and another may start; with 2 under
    // way the sum is 5 and it may not. With none under way the answer is true even for a
    // locked-out address, so is_locked_out has to be asked separately.
    return under_way == 0 || counting_failures(stream, address, now) + under_way < kFailureLimit;
}

void StreamProtection::start_check(const std::string& stream, const std::string& address,
                                   DerivationPool::Job job, DerivationPool::Done done) {
    ++checks_[stream][address];
    ++work_[address];
    try {
        derivations_.submit(address, std::move(job), std::move(done));
    } catch (...) {
        // No result will come back for a job that was not accepted, so both counts are taken back
        // here before the caller sees the exception.
        check_ended(stream, address);
        work_ended(address);
        throw;
    }
}

bool StreamProtection::may_start_work(const std::string& address) const {
    const auto count = work_.find(address);
    return count == work_.end() || count->second < limits_.max_password_work_per_address;
}

void StreamProtection::work_ended(const std::string& address) {
    const auto count = work_.find(address);
    if (count != work_.end() && --count->second == 0) {
        work_.erase(count);
    }
}

void StreamProtection::check_ended(const std::string& stream, const std::string& address) {
    const auto by_stream = checks_.find(stream);
    // Stopping clears these counts, so a result taken up afterwards finds none and changes
    // nothing.
    if (by_stream == checks_.end()) {
        return;
    }
    const auto count = by_stream->second.find(address);
    if (count != by_stream->second.end() && --count->second == 0) {
        by_stream->second.erase(count);
        if (by_stream->second.empty()) {
            checks_.erase(by_stream);
        }
    }
}

// Changes of the credential table that wait for their save count toward its size: the table
// never holds more than its bound, whatever is under way.
const char* StreamProtection::new_protection_refusal(const std::string& address, double now) {
    // Every pending change counts, even one that adds no entry. With a bound of 100, 98 entries
    // and 2 password changes being saved, a new protection is refused until a save comes back.
    if (credentials_.size() + changes_total_ >= limits_.max_protected_streams) {
        return "the credential table is full";
    }
    if (count_of(entries_by_address_, address) >= limits_.max_protections_per_address) {
        return "too many protected devices from the same address";
    }
    if (count_of(entries_by_network_, network_of(address)) >= limits_.max_protections_per_network) {
        return "too many protected devices from the same network";
    }
    const auto made = new_protections_.find(address);
    // Only looks at the times; derive adds one once the work has been handed out.
    if (made != new_protections_.end()) {
        std::erase_if(made->second,
                      [&](double at) { return now - at >= limits_.new_protection_window_seconds; });
        if (made->second.size() >= limits_.max_new_protections_per_address) {
            return "too many new protections from the same address";
        }
    }
    return nullptr;
}

const char* StreamProtection::password_change_refusal(const std::string& stream,
                                                      const std::string& address, double now) {
    std::vector<double>& times = password_changes_[stream][address];
    std::erase_if(times,
                  [&](double at) { return now - at >= limits_.password_change_window_seconds; });
    // A refused attempt is not recorded, so repeated asking does not lengthen the wait.
    if (times.size() >= limits_.max_password_changes) {
        return "too many password changes from the same address";
    }
    // Being allowed uses up one change, so ask once per request, even if the request is paused and
    // resumed later.
    times.push_back(now);
    return nullptr;
}

std::string StreamProtection::origin_for(const std::string& stream,
                                         const std::string& address) const {
    // Keeping the first origin means that a password change from elsewhere does not move the entry
    // into another address's share.
    const CredentialEntry* existing = entry(stream);
    return existing != nullptr ? existing->origin : address;
}

std::optional<std::string> StreamProtection::new_salt() {
    try {
        const std::optional<std::string> salt = generate_salt(
            random_source ? random_source : RandomSource(&platform::secure_random_u32));
        // An empty result and an exception from the source both end as no salt.
        if (salt) {
            return hex_encode(*salt);
        }
    } catch (const std::exception&) {
    }
    return std::nullopt;
}

void StreamProtection::derive(DerivationPool::Job job, DerivationPool::Done done,
                              const std::string& address, bool counts_as_new, double now) {
    ++work_[address];
    try {
        derivations_.submit(address, std::move(job), std::move(done));
    } catch (...) {
        work_ended(address);
        throw;
    }
    // Reached only when the pool took the job, so a failed hand-over does not use up the address's
    // allowance.
    if (counts_as_new) {
        new_protections_[address].push_back(now);
    }
}

// A change enters the table here only once the file holds it, so a restart can never find a
// stream open that a client was told is protected, nor the other way round. The writer applies
// the changes in the order they were handed to it, and so does the hub as their saves come
// back: both tables stay what the file holds.
// A change that adds an entry counts toward its origin's shares while it is saved, so that
// protections under way cannot pass them together.
void StreamProtection::save(const CredentialChange& change, CredentialTableWriter::Done done) {
    const bool adds = change.entry && !is_protected(change.device);
    std::vector<std::string>& origins = saving_origins_[change.device];
    // A change that adds no entry still puts an empty string in the list, so that the list keeps
    // one place per change. Counting an empty origin does nothing.
    origins.push_back(adds ? change.entry->origin : std::string());
    count_origin(origins.back(), 1);
    ++changes_[change.device];
    ++changes_total_;
    try {
        table_writer_.submit(change, std::move(done));
    } catch (...) {
        change_ended(change, nullptr);
        throw;
    }
}

// A null `saved` means that the save failed: the table stays as it is and only the pending counts
// are released.
bool StreamProtection::change_ended(const CredentialChange& change,
                                    PreparedCredentialChange* saved) {
    // Counts go up before they go down, so that an origin counted already is never erased and
    // made again: taking up a save allocates nothing (addresses fit a string's own storage).
    const std::string& stream = change.device;
    if (saved != nullptr) {
        const CredentialEntry* before = entry(stream);
        // Copied because applying the change may replace or remove the entry that `before` points
        // to.
        const std::string before_origin = before != nullptr ? before->origin : std::string();
        saved->apply(credentials_);
        if (const CredentialEntry* after = entry(stream)) {
            // For the first entry of an address, save made the count 1, this makes it 2, and
            // releasing the saving count below brings it back to 1. For a password change the old
            // entry's count is released instead, with the same result.
            count_origin(after->origin, 1);
        }
        count_origin(before_origin, -1);
    }
    if (const auto origins = saving_origins_.find(stream); origins != saving_origins_.end()) {
        count_origin(origins->second.front(), -1);
        origins->second.erase(origins->second.begin());
        if (origins->second.empty()) {
            saving_origins_.erase(origins);
        }
    }
    // The total is zero after a stop, and an unsigned decrement would wrap.
    if (changes_total_ > 0) {
        --changes_total_;
    }
    const auto count = changes_.find(stream);
    // False while other changes of the stream are pending; joins waiting for the stream are
    // resumed only on true.
    if (count == changes_.end() || --count->second != 0) {
        return false;
    }
    changes_.erase(count);
    return true;
}

// Frees memory only: the methods that read these times check ages themselves, so how often this
// runs does not alter their answers. Counts of work under way are left alone, since they fall as
// results come back.
void StreamProtection::prune(double now) {
    for (auto by_stream = failures_.begin(); by_stream != failures_.end();) {
        auto& by_address = by_stream->second;
        for (auto times = by_address.begin(); times != by_address.end();) {
            std::erase_if(times->second, [now](double at) { return failure_aged_out(at, now); });
            times = times->second.empty() ? by_address.erase(times) : std::next(times);
        }
        by_stream = by_address.empty() ? failures_.erase(by_stream) : std::next(by_stream);
    }
    forget_aged(new_protections_, now, limits_.new_protection_window_seconds);
    for (auto by_stream = password_changes_.begin(); by_stream != password_changes_.end();) {
        forget_aged(by_stream->second, now, limits_.password_change_window_seconds);
        by_stream =
            by_stream->second.empty() ? password_changes_.erase(by_stream) : std::next(by_stream);
    }
}

}  // namespace pairhub
