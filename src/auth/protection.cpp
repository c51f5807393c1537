/*
 * Makes salts, turns a password into hash text and checks a password by deriving its hash again
 * from the entry's salt text. Salts are hex text everywhere except in generate_salt's result,
 * whose raw bytes must be hex-encoded before hash_password can use them.
 */
#include "auth/protection.h"

#include "auth/hex.h"
#include "auth/pbkdf2.h"

namespace pairhub {

std::optional<std::string> generate_salt(const RandomSource& random) {
    std::string salt;
    salt.reserve(kSaltBytes);
    for (std::size_t word = 0; word < kSaltBytes / 4; ++word) {
        std::uint32_t value = 0;
        if (!random(value)) {
            return std::nullopt;
        }
        for (int byte = 0; byte < 4; ++byte) {
            // Shifting fixes the byte order on any CPU: 0x04030201 yields the bytes 01 02 03 04.
            salt.push_back(static_cast<char>((value >> (8 * byte)) & 0xff));
        }
    }
    return salt;
}

std::string hash_password(std::string_view password, std::string_view salt_text) {
    return hex_encode(pbkdf2_hmac_sha256(password, hex_decode(salt_text), kPasswordIterations,
                                         kPasswordKeyBytes));
}

bool verify_password(const CredentialTable& table, const std::string& device,
                     std::string_view password) {
    const auto entry = table.find(device);
    return entry != table.end() && password_matches(entry->second, password);
}

bool password_matches(const CredentialEntry& entry, std::string_view password) {
    if (entry.salt.size() % 2 != 0) {
        return false;
    }
    const std::string computed = hash_password(password, entry.salt);
    const std::string& stored = entry.hash;
    // The loop indexes both texts by the computed length, so a stored hash of another length must
    // be turned away first.
    if (computed.size() != stored.size()) {
        return false;
    }
    unsigned char difference = 0;
    for (std::size_t i = 0; i < computed.size(); ++i) {
        difference |= static_cast<unsigned char>(computed[i] ^ stored[i]);
    }
    return difference == 0;
}

}  // namespace pairhub
