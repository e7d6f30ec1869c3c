#include "Diriziv_SignallingChannel.h"

#include <utility>

#include "Sip_Shared.h"
#include "krel_incident.h"

namespace Diriziv::Private {

namespace {

krel::string locationText(const krel::location& where) {
    krel::string text;
    where.append_to(text);
    return text;
}

krel::string addressText(const krel::network::address& value) {
    krel::string text;
    value.append_to(text);
    return text;
}

const char* yesNo(bool value) noexcept {
    return value ? "Yes" : "No";
}

// The query object of a SIP call: it owns the engine's query, and its source posts the converted
// result, so releasing the last handle to it cancels both.
struct SipQuery {
    SipQuery(SignallingChannelCompletion c, krel::shared_ptr<krel::message::dispatcher> d)
        : completion(std::move(c)), source(std::move(d)) {}

    void convert(const Sip::abstract_transport::channel_addresses& record) {
        transport.reset();
        SignallingChannelAddresses addresses;
        addresses.Local = record.local;
        addresses.Remote = record.remote;
        source.post(krel::make_message([to = completion, addresses] { to(addresses); }));
    }

    SignallingChannelCompletion completion;
    krel::message::source source;
    krel::handle2 transport;
};

} // namespace

krel::handle2 sipSignallingChannelAddresses(Sip::Shared& engine, SignallingChannelCompletion completion,
                                            std::int32_t timeoutMs) {
    auto query = krel::make_shared<SipQuery>(std::move(completion), engine.dispatcher());
    SipQuery* raw = query.get();
    query->transport = engine.channelAddresses(
        Sip::Shared::ChannelAddressesCallback(
            [raw](const Sip::abstract_transport::channel_addresses& record) { raw->convert(record); }),
        timeoutMs);
    if (!query->transport)
        return krel::handle2();
    return krel::handle2(query);
}

NetworkChangeReport networkChangeReport(const Rtp::HintAddresses* sessionHints, const NetworkChangeVeto& veto) {
    if (sessionHints == nullptr)
        return {false, "Rtp layer not available."};
    if (veto && !veto(*sessionHints))
        return {false, "Upper layer decided not to report the change."};
    return {true, ""};
}

// ---- QueryCompleted ----------------------------------------------------------------------------------

SignallingChannel::Owner::~Owner() = default;

SignallingChannel::QueryCompleted::QueryCompleted(krel::shared_ptr<krel::message::dispatcher> dispatcher,
                                                  krel::string_ref logOrigin)
    : _logOrigin(logOrigin), _holder(std::move(dispatcher)) {}

void SignallingChannel::QueryCompleted::arm(const krel::location& from, krel::auto_ptr<krel::message> completion) {
    if (auto s = krel::incident::log_debug(KREL_LOCATION, _logOrigin.view())) {
        s.message("Diriziv::Private::BasicCall::SignallingChannel::QueryCompleted::arm");
        s.add_field("Arming From", locationText(from).view());
    }
    if (completion)
        completion->stamp_origin(from);
    _holder = std::move(completion);
}

void SignallingChannel::QueryCompleted::post(const krel::location& from) {
    if (auto s = krel::incident::log_debug(KREL_LOCATION, _logOrigin.view())) {
        s.message("Diriziv::Private::BasicCall::SignallingChannel::QueryCompleted::post");
        s.add_field("Posting From", locationText(from).view());
        s.add_field("Is Armed", yesNo(_holder.holds()));
    }
    _holder.post(from);
}

void SignallingChannel::QueryCompleted::reset(const krel::location& from) {
    if (auto s = krel::incident::log_debug(KREL_LOCATION, _logOrigin.view())) {
        s.message("Diriziv::Private::BasicCall::SignallingChannel::QueryCompleted::reset");
        s.add_field("Resetting From", locationText(from).view());
    }
    _holder.reset();
}

// ---- SignallingChannel -------------------------------------------------------------------------------

SignallingChannel::SignallingChannel(Owner& owner, krel::shared_ptr<krel::message::dispatcher> dispatcher,
                                     krel::string_ref logOrigin)
    : _owner(owner), _logOrigin(logOrigin), _queryCompleted(dispatcher, logOrigin), _networkChange(dispatcher) {
    armNetworkChange();
}

SignallingChannel::~SignallingChannel() {
    _query.reset();
}

void SignallingChannel::addStateFields(krel::incident::custom& s) const {
    const StateFields fields = _owner.stateFields();
    s.add_field("State", fields.State);
    s.add_field("Rtp State", fields.RtpState);
    s.add_field("Call State", fields.CallState);
}

void SignallingChannel::updateAddresses(const krel::location& from) {
    KREL_ASSERT_SEQUENCE(_sequence);
    if (auto s = krel::incident::log_debug(KREL_LOCATION, _logOrigin.view())) {
        s.message("Diriziv::Private::BasicCall::updateSignallingChannelAddresses");
        addStateFields(s);
        s.add_field("Called From", locationText(from).view());
    }
    _query.reset();
    _query = _owner.doSignallingChannelAddresses(
        SignallingChannelCompletion([this](const SignallingChannelAddresses& addresses) { completed(addresses); }));
    if (!_query)
        _queryCompleted.post(KREL_LOCATION);
}

void SignallingChannel::updateAddresses(const krel::location& from, krel::auto_ptr<krel::message> completion) {
    KREL_ASSERT_SEQUENCE(_sequence);
    if (auto s = krel::incident::log_debug(KREL_LOCATION, _logOrigin.view())) {
        s.message("Diriziv::Private::BasicCall::updateSignallingChannelAddresses");
        s.message("\nInstalling new completion callback.");
        s.add_field("Called From", locationText(from).view());
        s.add_field("Is Query In Progress", yesNo(static_cast<bool>(_query)));
        s.add_field("Is Query Completed Callback Armed", yesNo(_queryCompleted.isArmed()));
    }
    _query.reset();
    _queryCompleted.reset(from);
    _queryCompleted.arm(from, std::move(completion));
    updateAddresses(from);
}

void SignallingChannel::completed(const SignallingChannelAddresses& addresses) {
    if (auto s = krel::incident::log_debug(KREL_LOCATION, _logOrigin.view())) {
        s.message("Diriziv::Private::BasicCall::updateSignallingChannelAddressesCompleted");
        s.add_field("Signalling Local Hint Address", addressText(addresses.Local).view());
        s.add_field("Signalling Remote Hint Address", addressText(addresses.Remote).view());
    }
    // Copied first: releasing the query may destroy the record the addresses came in.
    const SignallingChannelAddresses copy = addresses;
    _query.reset();
    _addresses = copy;
    _owner.signallingChannelAddressesChanged(_addresses);
    _queryCompleted.post(KREL_LOCATION);
}

void SignallingChannel::terminate(const krel::location& from) {
    KREL_ASSERT_SEQUENCE(_sequence);
    _queryCompleted.reset(from);
    _query.reset();
}

void SignallingChannel::networkParametersChanged() {
    KREL_ASSERT_SEQUENCE(_sequence);
    if (auto s = krel::incident::log_debug(KREL_LOCATION, _logOrigin.view())) {
        s.message("Diriziv::Private::BasicCall::networkParametersChanged");
        addStateFields(s);
    }
    _query.reset();
    _networkChange.post();
}

void SignallingChannel::armNetworkChange() {
    _networkChange = krel::make_message([this] { networkParametersChangedDelayed(); });
}

void SignallingChannel::networkParametersChangedDelayed() {
    if (auto s = krel::incident::log_debug(KREL_LOCATION, _logOrigin.view())) {
        s.message("Diriziv::Private::BasicCall::networkParametersChangedDelayed");
        addStateFields(s);
    }
    armNetworkChange();
    // An offer, an accept or an earlier change already waits for addresses: it keeps its place and
    // sees the new ones.
    if (_queryCompleted.isArmed())
        updateAddresses(KREL_LOCATION);
    else
        updateAddresses(KREL_LOCATION,
                        krel::make_message([this] { _owner.networkParametersChangedWithUpdatedHintAddresses(); }));
}

} // namespace Diriziv::Private
