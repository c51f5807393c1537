/*
 * Keeps the times of failed password checks in the hub state, per stream and then per client
 * address, and derives from them whether an address is locked out of a stream. Nothing stores a
 * lockout: it is recomputed from the times still inside the window, so it ends by itself as they
 * age. The caller supplies the current time, which must come from the same clock throughout.
 */
#include <algorithm>
#include <iterator>

#include "hub/hub_state.h"

namespace pairhub {

namespace {

// The bound is inclusive: a failure exactly kFailureWindowSeconds old has stopped counting.
bool aged_out(double at, double now) {
    return now - at >= kFailureWindowSeconds;
}

}  // namespace

std::size_t counting_failures(const HubState& state, const std::string& stream,
                              const std::string& address, double now) {
    const auto by_stream = state.join_failures.find(stream);
    if (by_stream == state.join_failures.end()) {
        return 0;
    }
    const auto failures = by_stream->second.find(address);
    if (failures == by_stream->second.end()) {
        return 0;
    }
    // The state is const here, so aged times are skipped, not erased; the count is right even when
    // no pruning has run.
    return static_cast<std::size_t>(std::count_if(failures->second.begin(), failures->second.end(),
                                                  [now](double at) { return !aged_out(at, now); }));
}

bool is_locked_out(const HubState& state, const std::string& stream, const std::string& address,
                   double now) {
    return counting_failures(state, stream, address, now) >= kFailureLimit;
}

std::size_t record_failed_check(HubState& state, const std::string& stream,
                                const std::string& address, double now) {
    std::vector<double>& failures = state.join_failures[stream][address];
    failures.push_back(now);
    // The time just added has age zero, so only older ones can go, and the list stays bounded by
    // recent failures.
    std::erase_if(failures, [now](double at) { return aged_out(at, now); });
    return failures.size();
}

void forget_failed_checks(HubState& state, const std::string& stream, const std::string& address) {
    const auto by_stream = state.join_failures.find(stream);
    if (by_stream == state.join_failures.end()) {
        return;
    }
    by_stream->second.erase(address);
    // An emptied stream entry goes too, or the outer map would keep a key for it.
    if (by_stream->second.empty()) {
        state.join_failures.erase(by_stream);
    }
}

void prune_failed_checks(HubState& state, double now) {
    for (auto by_stream = state.join_failures.begin(); by_stream != state.join_failures.end();) {
        auto& by_address = by_stream->second;
        for (auto failures = by_address.begin(); failures != by_address.end();) {
            std::erase_if(failures->second, [now](double at) { return aged_out(at, now); });
            // Erasing invalidates the iterator, so the loop goes on from the one that erase
            // returns.
            failures = failures->second.empty() ? by_address.erase(failures) : std::next(failures);
        }
        by_stream =
            by_address.empty() ? state.join_failures.erase(by_stream) : std::next(by_stream);
    }
}

}  // namespace pairhub
