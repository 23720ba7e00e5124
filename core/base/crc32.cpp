/*
 * Computes a checksum byte by byte, using a table of 256 remainders built at compile time.
 */
#include "core/base/crc32.h"

#include <array>

namespace veyra {
namespace {

constexpr std::array<std::uint32_t, 256> make_table() {
    std::array<std::uint32_t, 256> table{};
    for (std::uint32_t i = 0; i < 256; ++i) {
        std::uint32_t c = i;
        for (int bit = 0; bit < 8; ++bit) c = (c & 1U) != 0 ? 0xEDB88320U ^ (c >> 1U) : c >> 1U;
        table[i] = c;
    }
    return table;
}

constexpr std::array<std::uint32_t, 256> kTable = make_table();

}  // namespace

// Inverting `previous` undoes the closing inversion, so crc32(b, crc32(a)) equals crc32 of a
// followed by b.
std::uint32_t crc32(std::string_view bytes, std::uint32_t previous) {
    std::uint32_t c = ~previous;
    for (const char ch : bytes) c = kTable[(c ^ static_cast<unsigned char>(ch)) & 0xFFU] ^ (c >> 8U);
    return ~c;
}

}  // namespace veyra
