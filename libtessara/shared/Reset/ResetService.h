// Resetting the application: which kinds of reset the product offers, and a request of one. A reset
// the user asked for (interactive) is carried out by the platform, which confirms it with the user
// first; an unattended one is the SDK's.
//
// Thread: the main thread.
#pragma once

#include "krel_array.h"
#include "krel_optional.h"
#include "krel_service_locator.h"
#include "krel_string.h"
#include "shared/Reset/ResetMode.h"

namespace Rurezizer::Reset {

// A list of modes written with commas between them, each part trimmed of white space and read as a
// mode in any letter case. Raises krel::string_enum::invalid_string_enum_value_exception ("Could not
// create ResetMode from string '...'") for a part that names no mode, an empty part included; the
// empty text is the empty list.
krel::array<ResetMode> parseResetModes(krel::string_ref text);

class ResetService : public virtual krel::service_base {
public:
    // The modes the product offers, in order.
    virtual krel::array<ResetMode> getAvailableResetModes() = 0;
    // Interactive: the user asked for it.
    virtual void reset(const ResetMode& mode, bool interactive) = 0;
};

} // namespace Rurezizer::Reset
