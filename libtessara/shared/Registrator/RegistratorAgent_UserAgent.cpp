// Building, keeping or rebuilding the account's SIP user agent, and the per-account extras applied
// to it on every run: push headers, keep-alive, the billing header handler, header rules,
// reachability, the registration-state watch.

#include "krel_exception.h"
#include "krel_incident.h"
#include "shared/Logs/SdkLogScope.h"
#include "shared/BroadSoft/Dfks.h"
#include "shared/Registrator/RegistratorPresenceHolder.h"
#include "shared/Registrator/DirizivRepoService.h"
#include "shared/SdkServiceHolder.h"
#include "shared/PreferenceKeys/LibtessaraSharedKeys.h"
#include "shared/Registrator/RegistratorAgent.h"
#include "shared/Registrator/SavedRegistrationState.h"
#include "shared/Registrator/UserAgentSettingsComparison.h"

namespace Registrator {

namespace {

// The account's domain text carries the registrar's port when the document gave one, and the SIP
// layer's record carries that port a second time on its own (DomainPort), which the SIP layer
// appends to the domain: "host:port:port" in every URI it writes. The SIP layer gets the host alone.
void withoutPortInDomain(Sip::Settings& sip) {
    const krel::string_ref port = sip.Optional_.DomainPort.view();
    const krel::string_ref domain = sip.Domain.view();
    if (port.empty() || domain.size() <= port.size() + 1)
        return;
    const std::int32_t cut = domain.size() - port.size() - 1;
    if (domain[cut] != ':' || krel::string_ref(domain.data() + cut + 1, port.size()) != port)
        return;
    sip.Domain = krel::stable_array<char>(krel::string_ref(domain.data(), cut));
}

} // namespace

krel::auto_ptr<SipUserAgentSettings> Agent::freshSettings() const {
    return getAccount().createSipSettings();
}

bool Agent::preferenceOn(bool (*read)(const Rurezizer::PreferenceKeys::LibtessaraSharedKeys&)) const {
    return _keys && read(*_keys);
}

void Agent::setUpUserAgent() {
    // A user agent built from the account as it still is stays: of a fresh bundle only its
    // registration record would be read, so none is built.
    const bool unchanged = _userAgent && _running && _runningFromCurrentAccount;
    krel::auto_ptr<SipUserAgentSettings> settings = unchanged ? krel::auto_ptr<SipUserAgentSettings>() : freshSettings();
    Sip::Settings::RegistrationState unchangedRecord;
    const Sip::Settings::RegistrationState saved = readSavedRegistrationState();
    const bool remember = getAccount().rememberRegistrationState || getAccount().useGruu;
    Sip::Settings::RegistrationState& record = settings ? settings->sip.Optional_.RegistrationState_ : unchangedRecord;
    // An empty saved record would hand the SIP layer an empty CSeq: nothing saved starts afresh.
    record = remember && !isEmpty(saved) ? saved : Sip::Settings::RegistrationState();
    if (_userAgent)
        record = _userAgent->registration().registrationState();

    const bool busy = _host.hasActiveCall(getAgentId());
    bool keep = false;
    if (_userAgent && _running) {
        // The account's settings are a function of the account alone: while it has not been replaced
        // since the user agent was built, the comparison could only answer "same".
        keep = busy || unchanged;
        if (!keep) {
            krel::auto_ptr<SipUserAgentSettings> compared(new SipUserAgentSettings(*settings));
            compared->sip.Optional_.RegistrationState_ = _running->sip.Optional_.RegistrationState_;
            _runningFromCurrentAccount = sameUserAgentSettings(*_running, *compared);
            keep = _runningFromCurrentAccount;
        }
    }
    if (keep) {
        if (!remember) {
            record = Sip::Settings::RegistrationState();
            _userAgent->registration().reset(record);
        }
    } else {
        if (_userAgent) {
            if (!remember)
                record = isEmpty(saved) ? Sip::Settings::RegistrationState() : saved;
            storeRegistrationState(_userAgent->registration().registrationState());
            publishUserAgent(nullptr);
            _pushView.attach(nullptr);
            // The client's subscription is the old engine's: it goes with it, and a new one follows
            // below for the new user agent.
            _dfksClient.reset();
            // So are the busy-lamp subscriptions: made anew once the new user agent has registered.
            resetDialogEvents(DialogSubscriptionAgent::ResetType::Hard());
            _userAgent.reset();
        }
        _portaBillingHandler = krel::handle2();
        _messageSummaryHandler = krel::handle2();
        dropMessageSummarySubscription();
        // Only a record that continues a registration is numbered on.
        if (remember && !record.CallId.empty())
            record = continuedRegistrationState(std::move(record));
        SipUserAgent::Settings made;
        made.Sip_ = krel::auto_ptr<Sip::Settings>(new Sip::Settings(settings->sip));
        withoutPortInDomain(*made.Sip_);
        made.Rtp_ = settings->media;
        _userAgent = _host.createUserAgent(std::move(made), getAccount());
        _running = std::move(settings);
        _runningFromCurrentAccount = true;
        if (_userAgent) {
            _messageSummaryHandler = _userAgent->registerBodyCallback(
                "application/simple-message-summary",
                [this](krel::auto_ptr<krel::xml::tree>, krel::string body) { onMessageSummary(body.view()); });
            _userAgent->setNonStandardHeaders(_headerRules);
            // The holder outlives user agents: one rebuilt for new settings publishes the same document.
            if (_presenceHolder)
                _userAgent->setPresence(_presenceHolder->presence());
            if (isPresenceEnabled())
                updateUriRewriting(getAccount());
            armPeerCapabilitiesNotice();
            publishUserAgent(_userAgent.get());
        }
    }
    if (!_userAgent) {
        _running.reset();
        _runningFromCurrentAccount = false;
        if (getAccount().dfks && !_dfksClient)
            createDfksClient();
        return;
    }

    applyPushHeaders();
    _userAgent->enableKeepAlive(getAccount().keepAlive, getAccount().keepAlivePeriod * 1000);
    if (_portaBillingHandler.empty())
        _portaBillingHandler = _userAgent->registerHeaderCallback(
            "PortaBilling", [this](krel::auto_ptr<krel::xml::tree> header) {
                if (header)
                    onPortaBillingHeader(header->data.view());
            });
    applyAccountHeaderRules();
    if (preferenceOn([](const auto& k) { return preferenceBoolean(k.sipTrafficLogging.getStringValue().view()); }))
        _userAgent->logSettings();
    if (preferenceOn(
            [](const auto& k) { return preferenceBoolean(k.sendReachabilityStatusHeader.getStringValue().view()); }))
        setReachabilityStatus(_host.networkType());
    updateLocationHeader();
    watchRegistrationState(false);
    // Arriving INVITEs (and MESSAGEs) reach the call model through the push feature.
    subscribeForIncomingSipCall();
    subscribeForIncomingSipMessage();
    if (getAccount().dfks && !_dfksClient)
        createDfksClient();
}

void Agent::publishUserAgent(SipUserAgent* userAgent) {
    krel::shared_ptr<Rurezizer::Diriziv::DirizivRepoService> repository;
    try {
        repository = Rurezizer::SdkServiceHolder::get<Rurezizer::Diriziv::DirizivRepoService>().lock();
    } catch (const krel::exception&) {
        // No registry (a bench, a unit test): nobody reads the repository either.
    }
    if (!repository)
        return;
    const krel::string_ref id = getAccount().id().view();
    // A retired agent goes after its account's next agent has published its own user agent: the
    // entry is only taken back while it is still this agent's.
    if (!userAgent && repository->dirizivForAccount(id).diriziv != _userAgent.get())
        return;
    repository->setDiriziv(id, userAgent);
}

void Agent::applyPushHeaders() {
    const krel::optional<PushTokens> tokens = _host.pushTokens();
    if (!tokens)
        return;
    const char* plain[] = {"X-Tarv-Selector", "X-Tarv-Token", "X-Tarv-Appid"};
    const char* split[] = {"X-Tarv-Selector", "X-Tarv-Token-Incoming-Call", "X-Tarv-Appid-Incoming-Call",
                           "X-Tarv-Token-Other", "X-Tarv-Appid-Other"};
    krel::stable_array<char> selector;
    const std::int32_t at = getAccount().document().find_node_index(krel::string_ref("selector"));
    if (at >= 0)
        selector = getAccount().document().nodes[at].data;
    const bool same = tokens->incomingCallToken.view() == tokens->otherToken.view() &&
                      tokens->incomingCallAppId.view() == tokens->otherAppId.view();
    const auto remove = [this](const char* name) { _headerRules->removeHeaderRule("REGISTER", name); };
    const auto set = [this](const char* name, krel::string_ref value) {
        (void)_headerRules->setHeaderRule("REGISTER", name, value);
    };
    if (same) {
        if (getAccount().pushInfoInRegister && !tokens->incomingCallToken.empty()) {
            set(plain[0], selector.view());
            set(plain[1], tokens->incomingCallToken.view());
            set(plain[2], tokens->incomingCallAppId.view());
        } else {
            for (const char* name : plain)
                remove(name);
        }
        for (std::size_t i = 1; i < std::size(split); ++i)
            remove(split[i]);
    } else {
        if (getAccount().pushInfoInRegister && (!tokens->incomingCallToken.empty() || !tokens->otherToken.empty())) {
            set(split[0], selector.view());
            set(split[1], tokens->incomingCallToken.view());
            set(split[2], tokens->incomingCallAppId.view());
            set(split[3], tokens->otherToken.view());
            set(split[4], tokens->otherAppId.view());
        } else {
            for (const char* name : split)
                remove(name);
        }
        remove(plain[1]);
        remove(plain[2]);
    }
}

void Agent::applyAccountHeaderRules() {
    for (const AccountValues::HeaderRule& rule : getAccount().customHeaderRules) {
        const bool ok = setHeaderRule(rule.method.view(), rule.responseCode.view(), rule.name.view(), rule.value.view());
        if (!ok)
            if (auto s = Rurezizer::sdkLogScope.log_warning(KREL_LOCATION)) {
                s.message("header rule refused");
                s.add_field("header", rule.name);
                s.add_field("State", stateField());
            }
    }
}

void Agent::setReachabilityStatus(Rurezizer::Network::Type type) {
    const char* value = reachabilityStatus(type);
    (void)_headerRules->setHeaderRule("INVITE", "X-Reachability-Status", value);
    (void)_headerRules->setHeaderRule("INVITE", "2xx", "X-Reachability-Status", value);
    (void)_headerRules->setHeaderRule("REGISTER", "X-Reachability-Status", value);
}

void Agent::setLocation(krel::optional<RegistrationLocation> location) {
    _location = location;
    updateLocationHeader();
}

void Agent::updateLocationHeader() {
    const krel::string policy = _keys ? _keys->regLocationPolicy.getStringValue() : krel::string("none");
    if (policy.view() == krel::string_ref("none") || policy.empty())
        _headerRules->removeHeaderRule("REGISTER", "X-Location");
    else if (_location)
        (void)_headerRules->setHeaderRule("REGISTER", "X-Location", geoUri(*_location).view());
}

void Agent::onPortaBillingHeader(krel::string_ref header) {
    const krel::optional<BillingBalance> balance = parsePortaBillingHeader(header);
    if (!balance) {
        if (auto s = Rurezizer::sdkLogScope.log_info(KREL_LOCATION)) {
            s.message("onPortaBillingHeader: PARSE ERROR\n");
            s.add_field("State", stateField());
        }
        return;
    }
    if (balance->valid == _balance.valid && balance->text.view() == _balance.text.view()) {
        if (auto s = Rurezizer::sdkLogScope.log_info(KREL_LOCATION)) {
            s.message("onPortaBillingHeader: no change\n");
            s.add_field("State", stateField());
        }
        return;
    }
    _balance = *balance;
    _balanceFromPortaBilling = true;
    // The feature keeps the answer the collection and the context read, and tells the collection.
    Balance::Record record;
    record.valid = balance->valid;
    record.balance = balance->amount;
    record.balanceString = balance->text;
    onBalance(getAccount().id(), record);
    if (onBalanceChanged)
        onBalanceChanged(getAgentId());
}

void Agent::onPreferencesChanged() {
    if (!_keys)
        return;
    if (_userAgent && _keys->sipTrafficLogging.changed() &&
        preferenceBoolean(_keys->sipTrafficLogging.getStringValue().view()))
        _userAgent->logSettings();
    if (_userAgent && _keys->sendReachabilityStatusHeader.changed()) {
        if (preferenceBoolean(_keys->sendReachabilityStatusHeader.getStringValue().view())) {
            setReachabilityStatus(_host.networkType());
        } else {
            _headerRules->removeHeaderRule("INVITE", "X-Reachability-Status");
            _headerRules->removeHeaderRule("INVITE", "2xx", "X-Reachability-Status");
            _headerRules->removeHeaderRule("REGISTER", "X-Reachability-Status");
        }
    }
    if (_userAgent && _keys->regLocationPolicy.changed())
        updateLocationHeader();
    _preferencesChangePending = _keys->userAgentOverride.changed();
}

} // namespace Registrator
