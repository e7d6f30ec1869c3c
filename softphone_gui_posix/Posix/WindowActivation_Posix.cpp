/*
 * Gives Linux an empty installer, so the shared call still links.
 */
#include "Posix/WindowActivation_Posix.h"

namespace Rurezizer::posix {

void installActivationClickFilter() {}

} // namespace Rurezizer::posix
