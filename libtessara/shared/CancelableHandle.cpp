/*
 * Anchors the handle's virtual destructor, and so its vtable, here.
 */
#include "shared/CancelableHandle.h"

namespace Rurezizer {

CancelableHandle::~CancelableHandle() = default;

} // namespace Rurezizer
