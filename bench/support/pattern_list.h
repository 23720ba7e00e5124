#pragma once

#include <string>
#include <vector>

#include "core/store/pg_connection.h"

namespace veyra::bench {

// A pattern table of realistic size: 4,950 literal-suffix patterns (the generator's suspicious
// extensions among them, none of its clean ones) and 50 general ones. The same list every run.
std::vector<std::string> ransomware_like_patterns();

// Adds the patterns to audit_extensions as remote ones.
void load_patterns(PgConnection& conn, const std::vector<std::string>& patterns);

}  // namespace veyra::bench
