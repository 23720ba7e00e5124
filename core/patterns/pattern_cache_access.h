#pragma once

#include <cstddef>
#include <memory>

#include "core/store/connection_factory.h"

namespace veyra {

class AuditEventProcessor;
class RansomwarePatternCache;

// What the pattern updater needs of the processor: reloading its pattern cache after the table
// changed, and the cache's size for the log. Nothing more, so the updater never depends on how the
// processor reads or classifies events.
class PatternCacheAccess {
public:
    virtual ~PatternCacheAccess() = default;
    // The reload's own result; it logs its own failures.
    virtual bool reload_ransomware_cache(const ConnectionFactory& db_connection_func) = 0;
    virtual std::size_t cache_size() const = 0;
};

// Adapters that refer to the object without owning it: it must outlive the updater's use of it
// (the updater's thread gives up every use before stop_auto_update returns).
std::shared_ptr<PatternCacheAccess> pattern_cache_access(AuditEventProcessor& processor);
std::shared_ptr<PatternCacheAccess> pattern_cache_access(RansomwarePatternCache& cache);

}  // namespace veyra
