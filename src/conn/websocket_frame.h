#pragma once

#include <cstddef>
#include <cstdint>
#include <memory>
#include <string>
#include <string_view>

namespace pairhub {

// A message as it goes on the wire: one whole WebSocket frame, header and payload in one buffer.
// A message to many clients is framed once and every connection sends the same bytes.
struct Frame {
    std::shared_ptr<const std::string> bytes;
    // For a relayed message, the sending client's address (ClientAddress::key), which a client's
    // queue counts its share by; 0 for the server's own messages.
    std::uint32_t sender = 0;

    explicit operator bool() const { return bytes != nullptr; }
};

// The payload as one final, unmasked text frame (a server's frames carry no mask), with the
// shortest length encoding the size allows.
Frame make_text_frame(std::string_view payload);

// The size of the whole frame the bytes start with (header and payload), or 0 while they hold
// less than that.
std::size_t whole_frame_size(std::string_view bytes);

// True when the bytes start a close frame.
inline bool is_close_frame(std::string_view bytes) {
    return !bytes.empty() && (static_cast<unsigned char>(bytes[0]) & 0x0f) == 0x8;
}

}  // namespace pairhub
