#pragma once

#include <cstdint>
#include <filesystem>

namespace veyra::bench {

// The floor of every reader measurement: libxml2's SAX parser over the file, read in 1 MiB reads,
// counting Event start tags and building nothing. Throws when the file cannot be opened or is not
// well-formed.
std::int64_t bare_sax_count(const std::filesystem::path& path);

}  // namespace veyra::bench
