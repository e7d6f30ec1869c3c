// The SIP user agent's settings of an account, and the environment they draw on.

#include <ctime>

#include "krel_exception.h"
#include "shared/Net/UserAgentService.h"
#include "shared/Registrator/Account.h"
#include "shared/Registrator/SipUserAgentSettings.h"
#include "shared/Registrator/CodecOrder.h"
#include "shared/Runtime/RuntimeInfoService.h"
#include "shared/SdkServiceHolder.h"
#include "shared/Translations/LocaleService.h"
#include "sip/sip_address.h"

namespace Registrator {

namespace {

using namespace AccountValues;

std::string_view sv(const krel::string& text) noexcept { return std::string_view(text.view()); }

krel::stable_array<char> st(const krel::string& text) { return krel::stable_array<char>(text.view()); }

bool equalsNocase(std::string_view a, std::string_view b) noexcept {
    return krel::equals_nocase(krel::string_ref(a), krel::string_ref(b));
}

// Where the Contact points when the account asks for a static contact and names none: a private
// address no real host answers, so that the mistake shows rather than reaching someone else.
constexpr std::string_view staticContactPlaceholder = "10.255.255.254:7777";
// The STUN port when the account's server text names none (RFC 5389).
constexpr std::uint16_t stunPort = 3478;

// Each list is passed on as one Contact parameter value: the entries are joined by commas and the
// colons inside each name are written as %3A.
constexpr std::string_view rcsIcsi =
    "urn%3Aurn-7%3A3gpp-service.ims.icsi.oma.cpm.msg,urn%3Aurn-7%3A3gpp-service.ims.icsi.oma.cpm.largemsg,"
    "urn%3Aurn-7%3A3gpp-service.ims.icsi.mmtel";
constexpr std::string_view rcsIari =
    "urn%3Aurn-7%3A3gpp-application.ims.iari.gsma-is,urn%3Aurn-7%3A3gpp-application.ims.iari.rcse.im,"
    "urn%3Aurn-7%3A3gpp-application.ims.iari.rcse.ft,urn%3Aurn-7%3A3gpp-application.ims.iari.rcse.sp,"
    "urn%3Aurn-7%3A3gpp-application.ims.iari.rcse.dp";

krel::string hostText(const krel::network::address& a) {
    return krel::network::address::host_to_string(a, krel::string_ref());
}

// Expects a caller ID that is not empty and fills exactly one of PreferredIdentity,
// AssertedIdentity, RemotePartyId and InviteUserName, chosen by userCallerIdMethod. It leaves the
// other three alone, so createSipSettings has to blank all four before the call.
void setCallerIdentity(const Account& account, Sip::Settings::Optional& sip) {
    const std::string_view callerId = sv(account.userCallerId);
    // An enabled outbound proxy is the first hop, so its transport rather than the account's
    // decides between "sips" and "sip" below.
    const std::string_view effective = sv(account.outboundProxy_enabled ? account.outboundProxy_transport : account.transport);
    const bool isTel = callerId.starts_with("tel:");

    krel::xml::tree contact(krel::stable_array<char>("Contact"));
    if (!account.userDisplayName.empty())
        contact.attributes.set("display-name", st(account.userDisplayName));
    krel::xml::tree& uri = contact.add_node(krel::stable_array<char>("Uri"));
    uri.attributes.set("scheme", effective == "tls" ? "sips" : "sip");
    // The "tel:" prefix is four characters long and is dropped here, because this address is a SIP
    // one with the number as its user part.
    uri.attributes.set("user", krel::stable_array<char>(isTel ? callerId.substr(4) : callerId));
    uri.attributes.set("host", st(hostText(account.host)));
    if (account.host.port != 0) {
        krel::string port;
        krel::network::append_port(port, account.host.port);
        uri.attributes.set("port", st(port));
    }

    // The identity stays empty when the caller ID cannot stand alone as an address, and the
    // contact built above is then used instead.
    krel::string identity;
    krel::xml::tree scratch;
    // The parse only tests whether the text is a valid name and address; scratch is thrown away
    // and the caller ID is kept exactly as written.
    if (isTel || Sip::parse_name_addr(scratch, "From", krel::string_ref(callerId))) {
        identity = krel::string(callerId);
    } else {
        const krel::generic_peer_address number = readPeerAddress(callerId);
        if (number.kind == krel::generic_peer_address::phone_number) {
            const std::string_view digits = sv(number.text);
            // A number counts as complete when it starts with "+" or has at least 8 characters.
            // "+49301" becomes "tel:+49301", while "12345" leaves the identity empty and goes out
            // as a user at the account's host.
            if (digits.starts_with('+') || digits.size() >= 8) {
                identity = krel::string("tel:");
                identity.append(krel::string_ref(digits));
            }
        }
    }
    // The contact is captured by reference and written out at the moment of the call, so the
    // parameters that the "rpid" branch adds later are included.
    const auto written = [&contact] {
        krel::string out;
        Sip::write_name_addr(out, contact, true);
        return st(out);
    };

    const std::string_view method = sv(account.userCallerIdMethod);
    if (method == "ppi") {
        sip.PreferredIdentity = identity.empty() ? written() : st(identity);
    } else if (method == "pai") {
        sip.AssertedIdentity = identity.empty() ? written() : st(identity);
    } else if (method == "rpid") {
        // A "tel:" identity is not used for this method. Both that case and an empty identity take
        // the built contact, with the privacy and screen parameters added before it is written.
        if (!identity.empty() && !sv(identity).starts_with("tel:")) {
            sip.RemotePartyId = st(identity);
        } else {
            krel::xml::tree& params = contact.add_node(krel::stable_array<char>("Params"));
            params.attributes.set("privacy", "off");
            params.attributes.set("screen", "no");
            sip.RemotePartyId = written();
        }
    } else {
        // Any other method, an empty one included, changes just the user name of the INVITE. The
        // value comes from the contact's user attribute, so a "tel:" prefix is already gone.
        sip.InviteUserName = uri.attributes.value_of("user");
    }
}

} // namespace

// Gathers the values that come from running services, so that createSipSettings can read them from
// the record. The fields are filled one by one: a service that is absent is skipped, and an
// exception ends the service lookups but keeps what was filled before it. The date is set in
// either case.
AccountEnvironment AccountEnvironment::fromServices(const krel::xml::tree& account) {
    AccountEnvironment e;
    try {
        if (const auto locale = Rurezizer::SdkServiceHolder::get<Rurezizer::Translations::LocaleService>().lock())
            if (auto tag = locale->currentLocale())
                e.languageTag = std::move(*tag);
        if (const auto runtime = Rurezizer::SdkServiceHolder::get<Rurezizer::Runtime::RuntimeInfoService>().lock()) {
            e.deviceIdentity = runtime->getUniqueId();
            // formatInstanceUuid reads 32 characters, so a shorter unique ID is replaced by the
            // machine ID.
            if (e.deviceIdentity.size() < 32)
                e.deviceIdentity = runtime->machineId();
        }
        if (const auto agent = Rurezizer::SdkServiceHolder::get<Rurezizer::Net::UserAgentService>().lock())
            e.userAgent = agent->getUserAgentForAccount(account, false);
    } catch (const krel::exception&) {
        // Without the SDK's services (a test bench, shutdown) the account still gets its settings.
    }
    const std::time_t now = std::time(nullptr);
    std::tm utc{};
    // If the conversion fails, the day keeps the default value it has in the structure.
    if (gmtime_r(&now, &utc))
        e.utcDayOfMonth = utc.tm_mday;
    return e;
}

// Lays the ID out as a version 4 UUID in groups of 8, 4, 4, 4 and 12.
// "0123456789abcdef0123456789abcdef" becomes "01234567-89ab-4def-8123-456789abcdef". The same ID
// gives the same text each time, which an instance identifier needs in order to be recognised
// across registrations.
krel::string formatInstanceUuid(std::string_view id) {
    const auto slice = [id](std::size_t from, std::size_t to) {
        // Both ends are clamped to the length of the ID, so a short one gives shorter or empty
        // groups instead of an out-of-range error from substr.
        return from >= id.size() ? std::string_view() : id.substr(from, std::min(to, id.size()) - from);
    };
    krel::string out;
    out.append(krel::string_ref(slice(0, 8)));
    out.append(krel::string_ref("-"));
    out.append(krel::string_ref(slice(8, 12)));
    // The character at index 12 is dropped, because the version digit 4 takes its place.
    out.append(krel::string_ref("-4"));
    out.append(krel::string_ref(slice(13, 16)));
    out.append(krel::string_ref("-"));
    // The variant digit must be 8, 9, A or B, so the character at index 16 is mapped to one of
    // them by its code modulo 4: "0" has code 48, which gives 8. An ID of 16 characters or fewer
    // has no such character and gets no variant digit.
    if (id.size() > 16)
        out.push_back("89AB"[static_cast<unsigned char>(id[16]) % 4]);
    out.append(krel::string_ref(slice(17, 20)));
    out.append(krel::string_ref("-"));
    out.append(krel::string_ref(slice(20, 32)));
    return out;
}

bool parseUsernameMatchingSpec(std::string_view text, Sip::MatchingRule& rule) noexcept {
    return rule.parse(krel::string_ref(text));
}

// Keeps each name unique: a known name has its value replaced in place and keeps its position, and
// a new one goes to the end. Names are compared exactly, including their case.
void SipUserAgentSettings::setContactParameter(krel::string_ref name, krel::string_ref value) {
    for (auto& [n, v] : contactParameters)
        if (n.view() == name) {
            v = krel::string(value);
            return;
        }
    contactParameters.push_back(std::pair<krel::string, krel::string>(krel::string(name), krel::string(value)));
}

// Returns null for an unknown name, which tells a missing parameter from one with an empty value.
// The pointer leads into the list, so don't hold on to it across setContactParameter, which may
// overwrite the value or add to the list.
const krel::string* SipUserAgentSettings::contactParameter(krel::string_ref name) const noexcept {
    for (const auto& [n, v] : contactParameters)
        if (n.view() == name)
            return &v;
    return nullptr;
}

// Builds a tree for logging. The STUN and MSRP passwords appear only as "Empty" or "Not Empty";
// keep to that form when adding another secret field. User names are written out in full.
krel::xml::tree SipUserAgentSettings::dump() const {
    krel::xml::tree root(krel::stable_array<char>("UserAgentSettings"));
    sip.toLoggingXml(root.add_node(krel::stable_array<char>("Sip")));
    krel::xml::tree& contact = root.add_node(krel::stable_array<char>("ContactParameters"));
    for (const auto& [name, value] : contactParameters)
        contact.add_node(krel::stable_array<char>("Parameter"), st(value)).attributes.set("name", st(name));
    krel::xml::tree& extra = root.add_node(krel::stable_array<char>("Account"));
    const auto yes = [](bool b) { return krel::stable_array<char>(b ? "Yes" : "No"); };
    extra.attributes.set("GruuFirst", st(gruu.first));
    extra.attributes.set("GruuRegId", st(gruu.regId));
    extra.attributes.set("StunUsername", st(stunUsername));
    extra.attributes.set("StunPassword", stunPassword.empty() ? "Empty" : "Not Empty");
    krel::string known;
    knownAddresses.append_to(known);
    extra.attributes.set("KnownAddresses", st(known));
    extra.attributes.set("LegacyStreamChannel", yes(legacyStreamChannel));
    extra.attributes.set("VerifyCertificatesAgainstDiscoveredNames", yes(verifyCertificatesAgainstDiscoveredNames));
    extra.attributes.set("PingsToAllKnownAddresses", yes(pingsToAllKnownAddresses));
    extra.attributes.set("AvoidNat64", yes(avoidNat64));
    extra.attributes.set("UndoIpv6AlgInSip", yes(undoIpv6AlgInSip));
    extra.attributes.set("UndoIpv6AlgInSdp", yes(undoIpv6AlgInSdp));
    extra.attributes.set("ViaAlias", yes(viaAlias));
    // The pointer is null when the account names no MSRP host, so it has to be tested before the
    // loop.
    if (msrpServers)
        for (const MsrpServer& server : *msrpServers) {
            krel::xml::tree& node = root.add_node(krel::stable_array<char>("MsrpServer"));
            node.attributes.set("host", st(server.host));
            node.attributes.set("username", st(server.username));
            node.attributes.set("password", server.password.empty() ? "Empty" : "Not Empty");
            node.attributes.set("notTcp", yes(server.notTcp));
        }
    return root;
}

// Translates the account record and its environment into a new bundle that the caller owns. The
// numbered steps are not freely movable: the external contact switch set in step 7 decides whether
// step 16 runs, and step 13 clears the identity fields that step 14 fills. Where a setting is
// guarded by a test, an unset account value leaves the default of the settings in force.
krel::auto_ptr<SipUserAgentSettings> Account::createSipSettings() const {
    krel::auto_ptr<SipUserAgentSettings> bundle(new SipUserAgentSettings());
    Sip::Settings& s = bundle->sip;
    Sip::Settings::Optional& o = s.Optional_;

    // 1. Identity
    s.AccountId = st(_id);
    s.UserName = st(username);
    s.Domain = st(addressText(host));
    // A separate authentication name is optional; without one, the user name also answers the
    // challenge.
    s.ProxyUserName = st(authUsername.empty() ? username : authUsername);
    s.ProxyPassword = password;

    // 2. Routes: the outbound proxy first, then the proxy, or else the registrar.
    if (outboundProxy_enabled)
        Sip::RouteSet::append(s.RouteSet, outboundProxy_host, outboundProxy_transport.view(),
                              Sip::RouteSet::outboundProxy | Sip::RouteSet::looseRouting);
    // A proxy equal to the registrar is treated as no proxy. The registrar is then added only if
    // the route set is still empty, so an account with an outbound proxy and no distinct proxy
    // keeps just the outbound route, and one with neither goes straight to its host.
    if (isSet(proxy) && !(proxy == host))
        Sip::RouteSet::append(s.RouteSet, proxy, transport.view(), Sip::RouteSet::looseRouting);
    else if (s.RouteSet.nodes.empty() && isSet(host))
        Sip::RouteSet::append(s.RouteSet, host, transport.view(), Sip::RouteSet::looseRouting);

    // 3. Timers and registration switches
    if (!expires.empty())
        o.PreferredRegistrationExpires = st(expires);
    if (!subscriptionExpires.empty())
        o.PreferredSubscriptionExpires = st(subscriptionExpires);
    o.RegistrationRefreshFactorInPercents = expiresRefreshFactor;
    o.ReinviteRetryMaxTimeToWaitForWorkingNetwork = maxTimeToWaitForWorkingNetworkInMilliseconds;
    o.UseSameFromTagInRegisterRequests = useSameFromTagInRegisterRequests;

    // 4.-7. User agent, registrar port, display name, external contact
    o.TransportLayer_.UserAgent = st(_environment.userAgent);
    // Port 0 means that the account names none, and DomainPort is then left untouched.
    if (host.port != 0) {
        krel::string port;
        krel::network::append_port(port, host.port);
        o.DomainPort = st(port);
    }
    if (!userDisplayName.empty())
        o.UserDisplayName = st(userDisplayName);
    // Only the exact text "external" turns this on. Step 16 reads the flag again to decide whether
    // a STUN server is needed.
    o.UseGlobalContact = sv(contactIP) == "external";
    o.UseStaleViaWhenUnregisteringStaleContact = staleVia;

    // 8. Instance identifier
    if (useGruu) {
        // A configured UUID is taken as it stands, without a format check; otherwise one is
        // derived from the device identity.
        const krel::string instance = gruuUuid.empty() ? formatInstanceUuid(sv(_environment.deviceIdentity)) : gruuUuid;
        krel::string value("<urn:uuid:");
        value.append(instance.view());
        value.append(krel::string_ref(">"));
        bundle->setContactParameter("sip.instance", value.view());
        if (!gruuRegId.empty() && gruuRegId.view() != bundle->gruu.first.view()) {
            bundle->gruu = SipUserAgentSettings::Gruu();
            bundle->gruu.first = gruuRegId;
        }
    }

    // 9. Video tag
    if (!mediaWifi.videoCodecOrder.empty() || !media3G.videoCodecOrder.empty())
        bundle->setContactParameter("sip.video", "TRUE");

    // 10. Cisco model and redundancy
    if (!ciscoModelId.empty())
        bundle->setContactParameter("u.sip!model.ccm.cisco.com", ciscoModelId.view());
    o.Cisco_.EnableFeatureHold = ciscoHold;
    o.Cisco_.EnableSessionPersistency = ciscoSessionPersistency;
    // Emptied first, so that only the sets of the account remain and no default set is mixed in.
    o.Cisco_.RedundantRouteSets.clear();
    for (const krel::array<AccountValues::Route>& set : ciscoRedundantRouteSets) {
        krel::xml::tree node(krel::stable_array<char>("RouteSet"));
        for (const AccountValues::Route& route : set)
            Sip::RouteSet::append(node, route.host, route.transport.view(), Sip::RouteSet::looseRouting);
        o.Cisco_.RedundantRouteSets.push_back(std::move(node));
    }
    // Zero stands for "not configured" and keeps the default already in the field; any other
    // value, even a negative one, is copied.
    const auto pause = [](std::int32_t value, std::int32_t& field) {
        if (value != 0)
            field = value;
    };
    pause(ciscoPauseBetweenActiveServerSelectionCycles, o.Cisco_.PauseBetweenActiveServerSelectionCyclesInMilliseconds);
    pause(ciscoPauseBetweenStandbyServerSelectionCycles, o.Cisco_.PauseBetweenStandbyServerSelectionCyclesInMilliseconds);
    pause(ciscoPauseBetweenStandbyServerVerificationCycles,
          o.Cisco_.PauseBetweenStandbyServerVerificationCyclesInMilliseconds);
    pause(ciscoPauseBetweenFallbackServerSelectionCycles, o.Cisco_.PauseBetweenFallbackServerSelectionCyclesInMilliseconds);
    pause(ciscoTransportErrorMinReactionDelay, o.Cisco_.TransportErrorMinReactionDelayInMilliseconds);
    pause(ciscoTransportErrorMaxReactionDelay, o.Cisco_.TransportErrorMaxReactionDelayInMilliseconds);

    // 11. Response codes
    o.AdditionalResponseCodes_.CalledPartyBusy.clear();
    for (const krel::string& code : additionalResponseCodesForCalledPartyBusy)
        o.AdditionalResponseCodes_.CalledPartyBusy.push_back(st(code));
    // As with the busy codes above, the list is cleared before it is filled, so an account without
    // codes ends up with none.
    o.AdditionalResponseCodes_.Unauthorized.clear();
    for (const krel::string& code : additionalResponseCodesForUnauthorized)
        o.AdditionalResponseCodes_.Unauthorized.push_back(st(code));

    // 12. Static contact and local port
    if (sv(contactIP) == "static") {
        const krel::network::address contact =
            readAddress(forcedContact.empty() ? staticContactPlaceholder : sv(forcedContact));
        o.PreferredContact_.Host = st(hostText(contact));
        o.PreferredContact_.Port = krel::stable_array<char>();
        if (contact.port != 0) {
            krel::string port;
            krel::network::append_port(port, contact.port);
            o.PreferredContact_.Port = st(port);
        }
    }
    // An explicit listening port wins. Without one, a UDP account whose icm value is not 3 derives
    // its port from instSalt, and the rest keep the default in LocalAddress.
    if (!listeningPort.empty())
        o.TransportLayer_.LocalAddress.port = readPort(sv(listeningPort), 0);
    else if (icm.value != 3 && equalsNocase(sv(transport), "udp"))
        o.TransportLayer_.LocalAddress.port = localSipPortFromSelector(sv(preferences.instSalt));

    // 13. Request switches
    o.SendAuthenticationPreemptively = sendAuthenticationPreemptively;
    // These four are blanked even without a caller ID, because step 14 writes at most one of them
    // and a leftover in another would announce a second identity.
    o.InviteUserName = krel::stable_array<char>();
    o.RemotePartyId = krel::stable_array<char>();
    o.AssertedIdentity = krel::stable_array<char>();
    o.PreferredIdentity = krel::stable_array<char>();
    o.AllowMessage = allowMessage;
    o.RequiredRemoteServer = st(restrictServer);
    o.RequiredRemoteUserAgent = st(restrictUserAgent);
    (void)parseUsernameMatchingSpec(sv(usernameMatchingSpec), o.UserNameMatchingSpec);
    // The sense is reversed: the setting asks whether "#" may stay unescaped, while the account
    // says whether to escape it.
    o.TransportLayer_.MessageFormatIsUserUnreservedOverrideHash = !escapeHash;

    // 14. Caller identity
    if (!userCallerId.empty())
        setCallerIdentity(*this, o);

    // 15. Remote contact rules, interop, SMS over IMS
    if (!remoteContact.empty())
        o.RemoteContactForIncomingCall.parseIncoming(remoteContact.view());
    if (!outgoingRemoteContact.empty())
        o.RemoteContactForOutgoingCall.parseOutgoing(outgoingRemoteContact.view());
    o.InteropVariant_ = static_cast<Sip::InteropVariant>(siplibInterop);
    o.ShortMessageService_.ServiceCentreNumber = st(imssms_serviceCentreNumber);
    o.ShortMessageService_.ServiceCentreUri = st(imssms_serviceCentreUri);
    // Only 0 to 13 are cast to the enumeration; -1 or 14, for example, become Unspecified, so no
    // value without a meaning gets through.
    o.ShortMessageService_.NationalLanguageIdentifier_ =
        imssms_nationalLanguageIdentifier >= 0 && imssms_nationalLanguageIdentifier <= 13
            ? static_cast<Sip::NationalLanguageIdentifier>(imssms_nationalLanguageIdentifier)
            : Sip::NationalLanguageIdentifier::Unspecified;
    o.ShortMessageService_.RequestStatusReport = imssms_requestStatusReport;
    o.ShortMessageService_.EnableDataCodingUcs2 = imssms_enableDataCodingUcs2;

    // 16. STUN for the external contact
    if (o.UseGlobalContact) {
        const StunServer stun = stunServer();
        // An account without a STUN server gets a default address, which also replaces anything
        // set earlier. A server text without a port is read with stunPort, 3478. The credentials
        // go into the bundle, outside the SIP settings.
        o.TransportLayer_.Stun_.ServerAddress =
            stun.server.empty() ? krel::network::address()
                                : krel::network::address::parse(stun.server.view(), stunPort, true);
        bundle->stunUsername = stun.username;
        bundle->stunPassword = stun.password;
    }

    // 17. Network switches
    o.PresenceMode_ = static_cast<Sip::PresenceMode>(presenceMethod);
    o.TransportLayer_.Stun_.IgnoreSymmetricNat = ignoreSymmetricNat;
    bundle->legacyStreamChannel = useLegacySipStreamChannel;
    bundle->verifyCertificatesAgainstDiscoveredNames = useDiscoveredNamesToVerifyCertificates;
    // The record's field only tells whether there is anything to read; the text itself is taken
    // from the account document. The result of the parse is ignored, so a bad list does not stop
    // the settings from being made.
    if (!knownAddresses.empty())
        (void)bundle->knownAddresses.parse(krel::string_ref(keyText(_document, "knownAddresses")));
    o.TransportLayer_.EnableUdpMessagesFromUnknownAddresses = udpFromUnknownAddresses;
    bundle->pingsToAllKnownAddresses = udpPingsToAllKnownAddresses;
    o.TransportLayer_.EnableDnsAaaa = allowDnsAaaa;
    bundle->avoidNat64 = avoidNat64IfPossible;
    o.TransportLayer_.addressRewritingPrefix = undoIpv6SipAlgIpv4MatchPrefixSizeInBits;
    bundle->undoIpv6AlgInSip = undoIpv6SipAlgInSip;
    bundle->undoIpv6AlgInSdp = undoIpv6SipAlgInSdp;
    bundle->viaAlias = enableSipViaAlias;
    o.DigestAuthentication_.MaxNonceChangeCountWithoutStaleFlag = maxNonceChangeCountWithoutStaleFlag;

    // 18. RCS feature tags
    if (xcapRlsVariant) {
        bundle->setContactParameter("g.3gpp.icsi-ref", krel::string_ref(rcsIcsi));
        bundle->setContactParameter("g.3gpp.iari-ref", krel::string_ref(rcsIari));
    }

    // 20. MSRP
    if (!msrp_host.empty()) {
        // Created only when a host is set, so a null pointer means that the account has no MSRP
        // server, which dump relies on.
        bundle->msrpServers = krel::shared_ptr<krel::array<MsrpServer>>(new krel::array<MsrpServer>());
        // The first member is the negated TCP switch, as the structure stores notTcp. With SIP
        // authentication the server gets the account's own user name and password, otherwise the
        // separate MSRP pair.
        bundle->msrpServers->push_back(MsrpServer{!msrpUsesTcp, msrp_host, msrpUsesSipAuth ? username : msrpUsername,
                                                  msrpUsesSipAuth ? password : msrpPassword});
    }

    // 21. Dialog switches
    o.EnableSdesOverUnencryptedChannel = enableSdesOverUnencryptedChannel;
    // These switches are copied without a test, so a false in the account also overrides a default
    // of true.
    o.EnableToHeaderMismatch = allowToHeaderMismatch;
    o.EnableEarlySessionForIncomingCalls = allowEarlySessionForIncomingCalls;
    o.EnableEarlySessionUpdates = allowEarlySessionUpdates;
    o.EnableIncorrectLegacy2xxAckBehavior = enableIncorrectLegacy2xxAckBehavior;
    o.EnableRetryOnNetworkParametersChangeWhileInitiatingOutgoingCall =
        enableRetryOnNetworkParametersChangeWhileInitiatingOutgoingCall;
    o.EnableDnsNaptrForInterdomainCalls = enableDnsNaptrForInterdomainCalls;
    o.EnableChangingRemoteContactViaUpdateRequest = enableChangingRemoteContactViaUpdateRequest;
    o.WaitForRegistrationBeforeOtherRequests = waitForRegistrationBeforeOtherRequests;
    o.WaitForTransferConfirmation = waitForTransferConfirmation;
    o.HonorAllowHeader = honorAllowHeader;
    o.EnableRemoteControlViaNotify = enableRemoteControlViaNotify;

    // 19. Media settings. The record stays as it is here (its callers hold it const); the forced
    // packet time still applies to the settings.
    fillMediaSettings(bundle->media, CodecOrder(), CurrentPreferences::current());
    // The auto_ptr hands the bundle over to the caller, and the account keeps no reference to it.
    // Later changes to the account therefore need a new call to take effect.
    return bundle;
}

} // namespace Registrator
