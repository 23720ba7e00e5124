#pragma once

#include <functional>

namespace veyra {

// Declared apart from the store so that a component lending or taking connections (the pattern
// cache, the updater's view of it) need not see the pool, the statements or libpq.
class ScopedConnection;

// A callable yielding a new scope on each call.
using ConnectionFactory = std::function<ScopedConnection()>;

}  // namespace veyra
