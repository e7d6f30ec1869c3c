#include "krel_suspend_lock.h"

namespace krel {

suspend_lock::~suspend_lock() = default;

} // namespace krel
