#pragma once

#include <filesystem>

#include "core/base/http_client.h"

namespace veyra {

// Reads a credentials file of `username=` and `password=` lines (blank lines and lines starting with
// "#" are skipped; `user=` and `pass=` are taken as well, as in a CIFS credentials file). Refuses a
// file that its group or other users may read or write, and one without both values. Throws
// ConfigError naming the file and what is wrong, never its content.
BasicCredentials read_credentials_file(const std::filesystem::path& path);

}  // namespace veyra
