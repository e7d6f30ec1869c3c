// The push feature's view (`PushUserAgent`) of a SIP user agent of the glue layer: the INVITEs
// waiting in its queue, address parsing and the engine's transaction counts. The SIP agent adapts its
// own user agent with it (a view that follows the agent's user agent as it is rebuilt), the relay
// tunnel the user agent it owns.
//
// A waiting INVITE taken out of the queue hands its engine call on (`takeEngineCall`), so that the
// call object that answers it carries the dialog itself.
//
// Thread: the main thread; no lock.
#pragma once

#include <memory>

#include "Diriziv_UserAgent.h"
#include "shared/Registrator/PushUserAgent.h"

namespace Registrator {

class SipPushUserAgent : public PushUserAgent {
public:
    using SipUserAgent = ::Diriziv::UserAgent<::Diriziv::Sip>;

    // A view of `userAgent` (may be null: then nothing waits and nothing parses).
    explicit SipPushUserAgent(SipUserAgent* userAgent = nullptr) noexcept : _userAgent(userAgent) {}
    // Owns `userAgent`.
    explicit SipPushUserAgent(std::unique_ptr<SipUserAgent> userAgent)
        : _owned(std::move(userAgent)), _userAgent(_owned.get()) {}
    ~SipPushUserAgent() override;

    // Follows another user agent of a viewing adapter; a peeked INVITE of the old one is let go.
    void attach(SipUserAgent* userAgent) noexcept;
    SipUserAgent* userAgent() const noexcept { return _userAgent; }

    Call::IncomingSip* peekIncomingCall() override;
    std::unique_ptr<Call::IncomingSip> popIncomingCall() override;
    void notifyIncomingCall(krel::auto_ptr<krel::message> message) override;
    // The glue layer keeps no queue of MESSAGE requests: none ever waits, the notice is held unrun.
    IncomingMessage* peekIncomingMessage() override { return nullptr; }
    std::unique_ptr<IncomingMessage> popIncomingMessage() override { return nullptr; }
    void notifyIncomingMessage(krel::auto_ptr<krel::message> message) override { _messageNotice = std::move(message); }

    krel::optional<Rurezizer::EventHistory::SipPartyAddress> parseAddress(krel::string_ref text) override;
    std::int32_t clientTransactionCount() const override;
    std::int32_t serverTransactionCount() const override;
    krel::optional<krel::string> makeUri(krel::string_ref target) override;
    // No outgoing calls through a plain view: the agent that owns the user agent places them.
    std::unique_ptr<Call::Base> createCall(krel::string_ref uri, Rurezizer::EventHistory::CallEvent::Pointer event,
                                           std::uint32_t options, krel::string_ref postDial) override;
    void networkParametersChanged(const krel::network::interface_snapshot& snapshot, krel::string_ref) override;
    void logSettings() override;

private:
    std::unique_ptr<SipUserAgent> _owned;
    SipUserAgent* _userAgent;
    std::unique_ptr<Call::IncomingSip> _peeked;
    krel::auto_ptr<krel::message> _messageNotice;
};

} // namespace Registrator
