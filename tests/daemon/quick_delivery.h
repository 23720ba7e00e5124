#pragma once

#include <chrono>

#include "daemon/alert_delivery.h"

namespace veyra::testing {

// Short waits so that retries come within a test's patience; the doubling is the same.
inline DeliveryTiming quick_delivery() {
    DeliveryTiming timing;
    timing.first_retry = std::chrono::milliseconds(50);
    timing.last_retry = std::chrono::milliseconds(400);
    timing.idle_wait = std::chrono::milliseconds(20);
    return timing;
}

}  // namespace veyra::testing
