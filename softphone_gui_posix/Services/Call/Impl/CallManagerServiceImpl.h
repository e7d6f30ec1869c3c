// The desktop's call service over the SDK (CallManagerService.h). What it asks of the SDK goes through
// Environment, so that tests record it; sdkEnvironment is the SDK facade's calls, conferences, audio
// and events areas, the network status service, the redirection manager and the account service.
//
// Thread: the main thread.
#pragma once

#include "Services/Call/CallManagerService.h"

#include "krel_array_map.h"
#include "krel_optional.h"
#include "shared/Call/CallBase.h"
#include "shared/NetworkType.h"

#include <cstdint>
#include <functional>

namespace Rurezizer::Calls {

class CallManagerServiceImpl final : public CallManagerService {
public:
    struct Environment {
        std::function<::Call::State::Type(const CallEventPointer&)> callState;
        std::function<void(const CallEventPointer&, ::Call::DesiredMedia)> answer;
        std::function<void(const CallEventPointer&, const ::Call::RejectReason&)> reject;
        std::function<void(const CallEventPointer&, const krel::string& origin)> hangup;
        std::function<void(const CallEventPointer&)> ignore;
        std::function<::Call::HoldState(const CallEventPointer&)> holdStates;
        std::function<void(const CallEventPointer&, bool held)> setHold;
        // The call's group, empty when it has none.
        std::function<krel::string(const CallEventPointer&)> groupOf;
        std::function<bool()> isPhysicalMicrophoneMuted;
        std::function<void(bool muted)> setPhysicalMicrophoneMuted;
        std::function<Network::Type()> networkType;
        // The SDK's events post: its result code.
        std::function<std::uint32_t(CallEventPointer)> post;
        // A new outgoing call event for the address in the account, its party completed for the
        // account (contact match); not stored unless posted.
        std::function<CallEventPointer(const krel::string& accountId, const krel::string& address)> newCallEvent;
        // Empty when there is none.
        std::function<krel::optional<krel::string>()> defaultAccountId;
        // Starts a forward of the call unless a redirect is in progress; nothing without a manager.
        std::function<void(const CallEventPointer&)> startForward;
        // The anchor of prompts the SDK raises while a call is set up.
        std::function<void(QWidget*)> setPromptParent;
    };
    static Environment sdkEnvironment();

    CallManagerServiceImpl();
    explicit CallManagerServiceImpl(Environment environment);
    ~CallManagerServiceImpl() override;

    static void registerService(krel::service_collection& bundle);

    // The name logged as "Result description" with a post's result code; "!!!" for an unknown code.
    static krel::string_ref postResultName(std::uint32_t code) noexcept;

    // CallManagerService
    krel::string getVisibleCallGroupId() override;
    void setVisibleCallGroupId(krel::string id) override;
    void addVisibleCallGroupIdListener(const void* owner, GroupListener listener) override;
    void removeVisibleCallGroupIdListener(const void* owner) override;
    void setShowCallGroupHandler(GroupListener handler) override;
    CallUtils::CallSource getLastCallSource() override;
    void setLastCallSource(CallUtils::CallSource source) override;
    void initiateCall(const QString& number, CallUtils::CallSource source, const krel::string& accountId,
                      const DialAction::Id& dialAction, QWidget* parent) override;
    void initiateCallWithDefaultAccount(const QString& number, CallUtils::CallSource source,
                                        const DialAction::Id& dialAction, QWidget* parent) override;
    bool postCall(CallEventPointer call) override;
    bool postCallWithAccount(CallEventPointer call, const krel::string& accountId,
                             const DialAction::Id& dialAction) override;
    bool placeCall(CallEventPointer call, CallUtils::CallSource source) override;
    bool endCall(CallEventPointer call, Origin origin) override;
    bool acceptCall(CallEventPointer call, Origin origin) override;
    bool ignoreCall(CallEventPointer call) override;
    bool rejectCall(CallEventPointer call, const ::Call::RejectReason& reason) override;
    bool forwardCall(CallEventPointer call) override;
    bool showCall(CallEventPointer call) override;
    bool isCallHeld(CallEventPointer call) override;
    bool holdCall(CallEventPointer call) override;
    bool resumeCall(CallEventPointer call) override;
    void toggleMicrophoneMute() override;

private:
    bool ringsInOrIgnored(const CallEventPointer& call);
    void showGroupOf(const CallEventPointer& call);

    Environment _environment;
    krel::string _visibleCallGroupId;
    // Sorted by the owner's address.
    krel::array_map<std::uintptr_t, GroupListener> _listeners;
    CallUtils::CallSource _lastCallSource = CallUtils::CallSource::Unknown();
    GroupListener _showCallGroupHandler;
};

} // namespace Rurezizer::Calls
