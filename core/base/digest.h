#pragma once

#include <string>
#include <string_view>

namespace veyra {

// The lower-case hexadecimal SHA-256 of the text.
std::string sha256_hex(std::string_view text);

}  // namespace veyra
