#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include "support/tcp_client.h"

namespace pairhub::test {

// WebSocket at the level of frames, for checking exactly what crosses the wire.

inline constexpr std::uint8_t kOpContinuation = 0x0;
inline constexpr std::uint8_t kOpText = 0x1;
inline constexpr std::uint8_t kOpBinary = 0x2;
inline constexpr std::uint8_t kOpClose = 0x8;
inline constexpr std::uint8_t kOpPing = 0x9;
inline constexpr std::uint8_t kOpPong = 0xA;

struct Frame {
    bool fin = false;
    std::uint8_t opcode = 0;
    bool masked = false;
    std::string payload;
};

// A valid upgrade request for path "/".
std::string upgrade_request(std::string_view extra_fields = {});

// Sends the upgrade request and reads the response head; true on "101 Switching Protocols".
bool raw_handshake(TcpClient& client, std::string* response_head = nullptr);

// A masked client frame.
std::string client_frame(std::uint8_t opcode, std::string_view payload, bool fin = true);
// A close frame with a status code (or none when code is 0).
std::string client_close_frame(std::uint16_t code);

std::optional<Frame> read_frame(TcpClient& client, std::chrono::milliseconds timeout);

// The status code in a close frame's payload, 0 when it has none.
std::uint16_t close_code_of(const Frame& frame);

}  // namespace pairhub::test
