#include "shared/Interface/Implementation/VoiceUnitMonitor.h"

namespace Rurezizer {

Instance::VoiceUnitMonitor::~VoiceUnitMonitor() = default;

Implementation::VoiceUnitMonitor::VoiceUnitMonitor(Implementation& facade) : _facade(facade) {}

Implementation::VoiceUnitMonitor::~VoiceUnitMonitor() = default;

} // namespace Rurezizer
