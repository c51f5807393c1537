#pragma once

#include <string>
#include <string_view>

namespace pairhub {

// What a log line shows of what a client sent, so that one message adds a bounded number of
// bytes to the log whatever its size.

// An id or a type: whole up to kMaxIdBytes (every id a join takes fits), else that much of it
// followed by its length.
std::string shown(std::string_view field);

// A message, its password masked: whole up to kMaxLoggedMessageBytes, else that much of it
// followed by the message's full length in bytes.
std::string logged_message(std::string_view message);

}  // namespace pairhub
