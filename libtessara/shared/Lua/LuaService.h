// Runs an account's external-provisioning script: the script defines a function extProv that returns
// the account fields it wants changed.
//
// Thread: the SDK's main thread; the service keeps no state between calls.
#pragma once

#include "krel_service_locator.h"
#include "krel_shared_ptr.h"
#include "krel_string.h"

namespace Rurezizer::Mergeable {
class MergedTree;
}

namespace Rurezizer::Lua {

class LuaService : public virtual krel::service_base {
public:
    // Runs the script with the global account set from the account's merged settings tree, then
    // "return extProv()", and answers the returned fields as a tree merged with the source "extProv".
    // Null (the failure logged) when the script does not load or run, breaks a limit, or returns
    // anything but a table of {value, priority} tables of texts.
    virtual krel::auto_ptr<Mergeable::MergedTree> evaluateExtProv(krel::string_ref script,
                                                                  const Mergeable::MergedTree& account) = 0;
};

} // namespace Rurezizer::Lua
