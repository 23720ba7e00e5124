#pragma once

#include <cstddef>
#include <filesystem>
#include <string>
#include <vector>

#include "core/base/record.h"
#include "core/base/time_text.h"

namespace veyra {

// The backup document of audit_extensions rows: an indented JSON array of objects with
// `extension`, `source`, `description` and `created_at` (ISO text or null), in the rows' order.
std::string pattern_backup_document(const std::vector<Record>& rows);

// Throws, saying why, unless the folder is a directory that others cannot write to and that belongs
// to this user or to root.
void check_backup_directory(const std::filesystem::path& directory);

// Writes the document as directory/extensions_backup_{%Y%m%d_%H%M%S}.json, creating the directory and
// checking it as above, replacing a backup (or anything else) of the same name without following a
// link there; returns the file's path. Throws on failure.
std::filesystem::path write_pattern_backup(const std::filesystem::path& directory, const std::vector<Record>& rows,
                                           const LocalDateTime& now);

// Deletes the extensions_backup_*.json files of the directory beyond the newest `keep` (by the time
// in their names), returning the deleted paths; keep 0 keeps all. Throws on failure.
std::vector<std::filesystem::path> prune_pattern_backups(const std::filesystem::path& directory, std::size_t keep);

}  // namespace veyra
