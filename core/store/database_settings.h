#pragma once

#include <string>
#include <utility>
#include <vector>

#include "core/base/config.h"
#include "core/store/pg_connection.h"

namespace veyra {

// The database section, read once for the pool and for the connections a tool opens outside it.
struct DatabaseSettings {
    bool present = false;  // the document has the section
    // Every member as a connection parameter, in document order: texts as they stand, numbers and
    // flags as libpq reads them, `port` as its whole number; null members are left out.
    std::vector<std::pair<std::string, std::string>> parameters;

    // Member values never appear in a wrong key's text, except the port's own.
    static DatabaseSettings read(const SectionReader& section);
    // The document's database section; throws ConfigError naming every wrong key.
    static DatabaseSettings from_document(const Json& document);

    // The five the pool connects with; throws ConfigError whose text is the missing section's or
    // key's name in single quotes ('database', 'host').
    ConnectionSettings connection_settings() const;
};

}  // namespace veyra
