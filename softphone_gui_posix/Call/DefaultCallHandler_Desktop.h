// DefaultCallHandler_Desktop: the call handler of the desktop program, the SDK's shared handler
// (shared/Call/DefaultCallHandler.h) with three changes.
//
//   - Two service codes of its own, taken before the shared handler's. Dialled as "*#" code "#",
//     the code between is compared exactly (bytes and length) with:
//       debug viewer    (default "50619072516"): opens the debug viewer, but only while the shared key
//                       "sipTrafficLogging" reads "1" or "on" in any case; with any other text the
//                       dialled text goes on to the shared handler like any code not taken here;
//       reprovisioning  (default "952013"): logs "Requesting reprovisioning" at Info in the calls log
//                       and starts a reprovisioning the user asked for; the shared handler is not asked.
//     Any other text of that form goes to the shared handler whole ("*#" and "#" included); a text
//     not of that form, and "*#" or "*##", is no code at all and reaches nobody: false.
//   - doCall places nothing when the call repository already holds a call for the event (a kept
//     placing procedure run a second time, say) and answers true for it.
//   - After doCall has a call for the event (found or placed) the program is told (callPlaced). A
//     placement that failed tells nothing: the program would take it for a call that exists.
//
// The key is read afresh at each dialled code, so switching SIP traffic logging takes effect at once.
// What the codes start comes in a Desktop record filled at the edge (the desktop context, or a test);
// an empty entry does nothing, the code is still taken so that no call goes out to it.
//
// Errors: whatever the shared handler's operations and the Desktop entries raise passes through.
// Thread: the main thread (the core message loop), as the shared handler's.
#pragma once

#include "krel_callback.h"
#include "shared/Call/DefaultCallHandler.h"

#include <memory>
#include <optional>
#include <string_view>

class DefaultCallHandler_Desktop : public DefaultCallHandler {
public:
    // The desktop's codes (the text between "*#" and "#"); a code left empty is never recognised.
    struct Codes {
        std::string_view debugViewer = "50619072516";
        std::string_view reprovisioning = "952013";
    };

    // What the desktop's codes and calls reach in the program.
    struct Desktop {
        krel::callback<void()> showDebugViewer;
        // Starts a reprovisioning that the user asked for.
        krel::callback<void()> reprovision;
        // A call exists for the event after doCall.
        krel::callback<void(CallEventPointer)> callPlaced;
    };

    // `appInterface` is not owned and outlives the handler. Without an environment the running
    // context's is used. The first form has the default codes.
    DefaultCallHandler_Desktop(SoftphoneAppInterface* appInterface, Services services, Desktop desktop);
    DefaultCallHandler_Desktop(SoftphoneAppInterface* appInterface, Services services, Desktop desktop, Codes codes,
                               std::unique_ptr<CallHandlerEnvironment> environment = nullptr);
    ~DefaultCallHandler_Desktop() override;

    // CallHandler
    bool handleSpecialNumber(const krel::string& number) override;

    // The text between "*#" and "#" of a dialled text of at least three characters of that form;
    // none for any other text.
    static std::optional<std::string_view> specialCode(std::string_view dialled) noexcept;

protected:
    bool doCall(CallEventPointer event, Call::DesiredMedia media) override;

private:
    bool sipTrafficLoggingOn() const;

    Desktop _desktop;
    Codes _codes;
};
