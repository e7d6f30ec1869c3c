/*
 * Defines the virtual destructor out of line, anchoring the class in one source.
 */
#include "Sip_Presence.h"

Presence::~Presence() = default;
