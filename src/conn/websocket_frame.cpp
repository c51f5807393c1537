/*
 * Writes a text frame's length in one of three forms (7, 16 or 64 bits) and, in the other
 * direction, reads those forms back to find where a frame ends, masked or not.
 */
#include "conn/websocket_frame.h"

#include <cstdint>

namespace pairhub {

Frame make_text_frame(std::string_view payload) {
    const std::size_t size = payload.size();
    unsigned char header[10];
    std::size_t header_size = 2;
    header[0] = 0x81;  // final fragment, text
    if (size < 126) {
        header[1] = static_cast<unsigned char>(size);
    } else if (size <= 0xffff) {
        // 126 marks a 16-bit length, high byte first: 300 goes out as 126, 0x01, 0x2c.
        header[1] = 126;
        header[2] = static_cast<unsigned char>(size >> 8);
        header[3] = static_cast<unsigned char>(size);
        header_size = 4;
    } else {
        header[1] = 127;
        for (int i = 0; i < 8; ++i) {
            // Widened first, since a shift by 56 is undefined on a 32-bit size_t.
            header[2 + i] =
                static_cast<unsigned char>(static_cast<std::uint64_t>(size) >> (56 - 8 * i));
        }
        header_size = 10;
    }
    auto frame = std::make_shared<std::string>();
    frame->reserve(header_size + size);
    frame->append(reinterpret_cast<const char*>(header), header_size);
    frame->append(payload);
    return Frame{std::move(frame), 0};
}

std::size_t whole_frame_size(std::string_view bytes) {
    if (bytes.size() < 2) {
        return 0;
    }
    const auto byte = [&](std::size_t i) { return static_cast<unsigned char>(bytes[i]); };
    const std::size_t length = byte(1) & 0x7f;
    const std::size_t length_size = length == 126 ? 2 : length == 127 ? 8 : 0;
    // The mask bit adds a 4-byte key: a second byte of 0xfe gives 2 + 2 + 4 = 8.
    const std::size_t header_size = 2 + length_size + ((byte(1) & 0x80) != 0 ? 4 : 0);
    if (bytes.size() < header_size) {
        return 0;
    }
    std::uint64_t payload = length_size == 0 ? length : 0;
    for (std::size_t i = 0; i < length_size; ++i) {
        payload = (payload << 8) | byte(2 + i);
    }
    // Subtracting cannot wrap after the header check, whereas adding a huge 64-bit length to the
    // header size could.
    if (payload > bytes.size() - header_size) {
        return 0;
    }
    return header_size + static_cast<std::size_t>(payload);
}

}  // namespace pairhub
