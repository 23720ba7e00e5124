/*
 * Lets the pattern updater reload and measure a pattern cache through one small interface, whether
 * it is given the processor or the cache itself. Both factory overloads wrap their argument in the
 * same template, which forwards the calls.
 */
#include "core/patterns/pattern_cache_access.h"

#include "core/analysis/audit_processor.h"
#include "core/analysis/ransomware_cache.h"

namespace veyra {
namespace {

// Both the processor and the cache itself offer the same two public names.
template <typename Holder>
class CacheAdapter final : public PatternCacheAccess {
public:
    explicit CacheAdapter(Holder& holder) : holder_(holder) {}
    // Bound at compile time: a Holder needs only the member names used here and does not have to
    // derive from PatternCacheAccess.
    bool reload_ransomware_cache(const ConnectionFactory& db_connection_func) override {
        return holder_.reload_ransomware_cache(db_connection_func);
    }
    std::size_t cache_size() const override { return holder_.ransomware_extensions_cache()->size(); }

private:
    Holder& holder_;
};

}  // namespace

std::shared_ptr<PatternCacheAccess> pattern_cache_access(AuditEventProcessor& processor) {
    return std::make_shared<CacheAdapter<AuditEventProcessor>>(processor);
}

std::shared_ptr<PatternCacheAccess> pattern_cache_access(RansomwarePatternCache& cache) {
    return std::make_shared<CacheAdapter<RansomwarePatternCache>>(cache);
}

}  // namespace veyra
