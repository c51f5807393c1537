#include <algorithm>

#include "hub/hub_state.h"

namespace pairhub {

bool is_locked_out(const HubState& state, const std::string& stream, double now) {
    const auto failures = state.join_failures.find(stream);
    if (failures == state.join_failures.end()) {
        return false;
    }
    const auto counting =
        std::count_if(failures->second.begin(), failures->second.end(),
                      [now](double at) { return now - at < kFailureWindowSeconds; });
    return static_cast<std::size_t>(counting) >= kFailureLimit;
}

std::size_t record_failed_check(HubState& state, const std::string& stream, double now) {
    std::vector<double>& failures = state.join_failures[stream];
    failures.push_back(now);
    std::erase_if(failures, [now](double at) { return now - at >= kFailureWindowSeconds; });
    return failures.size();
}

}  // namespace pairhub
