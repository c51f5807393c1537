/*
 * Builds and parses WebSocket frames byte by byte over a plain TcpClient, so tests control and see
 * each header bit. raw_handshake() has to succeed first; then strings from client_frame() go out
 * through the client's write(), and read_frame() takes one frame per call. Opcodes, fragment order
 * and close codes are not checked, so a test can also send sequences that break the protocol.
 */
#include "support/ws_frames.h"

namespace pairhub::test {

std::string upgrade_request(std::string_view extra_fields) {
    std::string request =
        "GET / HTTP/1.1\r\n"
        "Host: 127.0.0.1\r\n"
        "Upgrade: websocket\r\n"
        "Connection: Upgrade\r\n"
        "Sec-WebSocket-Key: dGhlIHNhbXBsZSBub25jZQ==\r\n"
        "Sec-WebSocket-Version: 13\r\n";
    // Extra fields must be complete lines, each ending in "\r\n", because the blank line that ends
    // the head follows directly.
    request += extra_fields;
    request += "\r\n";
    return request;
}

bool raw_handshake(TcpClient& client, std::string* response_head) {
    if (!client.write(upgrade_request())) {
        return false;
    }
    auto head = client.read_until("\r\n\r\n", 2s);
    if (!head) {
        return false;
    }
    if (response_head != nullptr) {
        *response_head = *head;
    }
    return head->rfind("HTTP/1.1 101 ", 0) == 0;
}

std::string client_frame(std::uint8_t opcode, std::string_view payload, bool fin) {
    std::string frame;
    // The top bit marks the last fragment and the low four bits hold the opcode: a whole text
    // message starts with 0x81, its first fragment with 0x01. An opcode above 0x0F would spill
    // into the other bits.
    frame.push_back(static_cast<char>((fin ? 0x80 : 0x00) | opcode));
    const std::size_t size = payload.size();
    // Seven bits hold sizes up to 125; the values 126 and 127 announce a length of two or eight
    // bytes, highest byte first. A payload of 300 bytes gives 0xFE, 0x01, 0x2C, where 0x80 is the
    // mask bit.
    if (size < 126) {
        frame.push_back(static_cast<char>(0x80 | size));
    } else if (size <= 0xFFFF) {
        frame.push_back(static_cast<char>(0x80 | 126));
        frame.push_back(static_cast<char>(size >> 8));
        frame.push_back(static_cast<char>(size & 0xFF));
    } else {
        frame.push_back(static_cast<char>(0x80 | 127));
        for (int shift = 56; shift >= 0; shift -= 8) {
            frame.push_back(static_cast<char>((static_cast<std::uint64_t>(size) >> shift) & 0xFF));
        }
    }
    // A fixed mask gives the same bytes on every run. The first payload byte 'H' (0x48) goes out
    // as 0x48 ^ 0x37 = 0x7F.
    const unsigned char mask[4] = {0x37, 0xfa, 0x21, 0x3d};
    frame.append(reinterpret_cast<const char*>(mask), 4);
    for (std::size_t i = 0; i < size; ++i) {
        frame.push_back(static_cast<char>(payload[i] ^ mask[i % 4]));
    }
    return frame;
}

std::string client_close_frame(std::uint16_t code) {
    std::string payload;
    // The code goes highest byte first, so 1000 becomes 0x03, 0xE8.
    if (code != 0) {
        payload.push_back(static_cast<char>(code >> 8));
        payload.push_back(static_cast<char>(code & 0xFF));
    }
    return client_frame(kOpClose, payload);
}

std::optional<Frame> read_frame(TcpClient& client, std::chrono::milliseconds timeout) {
    // The timeout applies to each read separately. A masked frame with an extended length takes
    // four reads, so the call can last up to four times as long.
    auto head = client.read_exact(2, timeout);
    if (!head) {
        return std::nullopt;
    }
    Frame frame;
    const auto b0 = static_cast<unsigned char>((*head)[0]);
    const auto b1 = static_cast<unsigned char>((*head)[1]);
    frame.fin = (b0 & 0x80) != 0;
    frame.opcode = b0 & 0x0F;
    frame.masked = (b1 & 0x80) != 0;
    std::uint64_t size = b1 & 0x7F;
    if (size >= 126) {
        const std::size_t bytes = size == 126 ? 2 : 8;
        auto extended = client.read_exact(bytes, timeout);
        if (!extended) {
            return std::nullopt;
        }
        size = 0;
        for (char c : *extended) {
            // Each step moves the earlier bytes up by eight bits: 0x01, 0x2C gives 1 * 256 + 44 =
            // 300.
            size = (size << 8) | static_cast<unsigned char>(c);
        }
    }
    std::string mask;
    if (frame.masked) {
        auto key = client.read_exact(4, timeout);
        if (!key) {
            return std::nullopt;
        }
        mask = *key;
    }
    auto payload = client.read_exact(static_cast<std::size_t>(size), timeout);
    if (!payload) {
        return std::nullopt;
    }
    // The payload is unmasked for the caller, while `masked` still tells how it came: the protocol
    // has servers send unmasked frames.
    if (frame.masked) {
        for (std::size_t i = 0; i < payload->size(); ++i) {
            (*payload)[i] = static_cast<char>((*payload)[i] ^ mask[i % 4]);
        }
    }
    frame.payload = std::move(*payload);
    return frame;
}

std::uint16_t close_code_of(const Frame& frame) {
    if (frame.payload.size() < 2) {
        return 0;
    }
    // Where char is signed, 0xE8 would widen to a negative number and overwrite the high byte;
    // through unsigned char, 0x03, 0xE8 gives 1000.
    return static_cast<std::uint16_t>((static_cast<unsigned char>(frame.payload[0]) << 8) |
                                      static_cast<unsigned char>(frame.payload[1]));
}

}  // namespace pairhub::test
