/*
 * Hashes a text with OpenSSL's one-shot digest call and spells the result in hexadecimal, throwing
 * when the call fails.
 */
#include "core/base/digest.h"

#include <openssl/evp.h>

#include <array>
#include <stdexcept>

namespace veyra {

std::string sha256_hex(std::string_view text) {
    std::array<unsigned char, EVP_MAX_MD_SIZE> digest{};
    unsigned int length = 0;
    if (EVP_Digest(text.data(), text.size(), digest.data(), &length, EVP_sha256(), nullptr) != 1)
        throw std::runtime_error("SHA-256 digest failed");
    static constexpr char kHex[] = "0123456789abcdef";
    std::string hex;
    hex.reserve(static_cast<std::size_t>(length) * 2);
    for (unsigned int i = 0; i < length; ++i) {
        // High half first: the byte 0x4F becomes "4f", and 32 digest bytes become 64 characters.
        hex += kHex[digest[i] >> 4];
        hex += kHex[digest[i] & 0x0F];
    }
    return hex;
}

}  // namespace veyra
