#pragma once

#include <optional>
#include <set>
#include <string>
#include <string_view>

#include "core/store/connection_factory.h"
#include "core/store/database.h"

namespace veyra {

// Names that one process among several on the same database may hold at a time (the pattern updater, a
// source): PostgreSQL session advisory locks on one connection kept for the purpose. The server lets them
// go when this object releases them or the connection ends, so a daemon that dies frees its names.
class AdvisoryClaims {
public:
    explicit AdvisoryClaims(ConnectionFactory connection_factory);
    ~AdvisoryClaims();
    AdvisoryClaims(const AdvisoryClaims&) = delete;
    AdvisoryClaims& operator=(const AdvisoryClaims&) = delete;

    // True when this process holds the name, taking it now when it is free. A lost connection has lost
    // its names: they are asked for again on a fresh one. Throws DatabaseError when no answer comes.
    bool claim(std::string_view name);
    // Lets every name go and hands the connection back.
    void release_all() noexcept;

private:
    ConnectionFactory connection_factory_;
    std::optional<ScopedConnection> connection_;
    std::set<std::string, std::less<>> held_;
};

}  // namespace veyra
