/*
 * Anchors the two push interfaces' virtual destructors in one translation unit.
 */
#include "shared/Registrator/PushUserAgent.h"

namespace Registrator {

PushUserAgent::IncomingMessage::~IncomingMessage() = default;
PushUserAgent::~PushUserAgent() = default;

} // namespace Registrator
