#include "hub/log_fields.h"

#include "hub/hub_limits.h"
#include "json/json_fields.h"

namespace pairhub {

namespace {

std::string cut(std::string_view text, std::size_t limit, std::size_t full_length) {
    if (text.size() <= limit) {
        return std::string(text);
    }
    return std::string(text.substr(0, limit)) + "... (" + std::to_string(full_length) + " bytes)";
}

}  // namespace

std::string shown(std::string_view field) {
    return cut(field, kMaxIdBytes, field.size());
}

std::string logged_message(std::string_view message) {
    // Masked before the cut, so where the cut falls cannot change what counts as the password.
    return cut(mask_password(message), kMaxLoggedMessageBytes, message.size());
}

}  // namespace pairhub
