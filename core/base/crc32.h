#pragma once

#include <cstdint>
#include <string_view>

namespace veyra {

// The CRC-32 of IEEE 802.3 (reflected, polynomial 0xEDB88320), as zlib's crc32 computes it; pass the
// result of one part as `previous` to continue over the next.
std::uint32_t crc32(std::string_view bytes, std::uint32_t previous = 0);

}  // namespace veyra
