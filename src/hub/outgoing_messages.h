#pragma once

#include <string>

namespace pairhub {

// The hub's own messages, written compactly (no spaces) with their keys in a fixed order; every
// id is escaped, so a message stays valid JSON whatever bytes the ids hold.

// Answer to an admitted join.
std::string ack_message(const std::string& client, const std::string& stream,
                        const std::string& role, bool is_protected, bool publisher_online);

// Answer to a refused join; `reason` is one of the fixed reason words.
std::string auth_failed_message(const std::string& client, const std::string& stream,
                                const std::string& role, const char* reason);

// Answer to an accepted "set_password": whether the stream is protected now.
std::string password_set_message(const std::string& client, const std::string& stream,
                                 bool is_protected);

// Answer to a refused "set_password"; `reason` is one of the fixed reason words.
std::string password_failed_message(const std::string& client, const std::string& stream,
                                    const char* reason);

// Tells a member of `stream` that `client` has left it.
std::string client_left_message(const std::string& client, const std::string& stream);

}  // namespace pairhub
