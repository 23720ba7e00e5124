/*
 * Hands out one shared host clock, created on the first call.
 */
#include "core/base/monotonic_clock.h"

namespace veyra {

std::shared_ptr<const MonotonicClock> monotonic_clock() {
    static const auto clock = std::make_shared<const HostMonotonicClock>();
    return clock;
}

}  // namespace veyra
