#include "shared/Pelso/PelsoRegistrar.h"

#include <string_view>
#include <utility>

#include "krel_base64.h"
#include "krel_encrypted_container.h"
#include "krel_hash_sha1.h"
#include "krel_hex.h"
#include "krel_incident.h"
#include "krel_net_communicator2.h"
#include "krel_network_address.h"
#include "krel_peer_address.h"
#include "krel_time.h"
#include "krel_xml_writer.h"
#include "shared/Logs/SdkLogScope.h"
#include "shared/OfficeHours/DndService.h"
#include "shared/PreferenceKeys/LibtessaraSharedKeys.h"
#include "shared/PreferenceKeys/PreferenceKeysService.h"
#include "shared/Registrator/AccountValues.h"
#include "shared/Runtime/RuntimeInfoService.h"
#include "shared/SdkServiceHolder.h"
#include "shared/SoftphoneContext.h"
#include "shared/Translations/LocaleService.h"

namespace Rurezizer::Pelso {

namespace {

using Registrator::Account;
using Inputs = Registrar::Inputs;
using Value = krel::optional<krel::string>;

std::string_view sv(const krel::string& text) noexcept { return std::string_view(text.view()); }
krel::string text(std::string_view s) { return krel::string(s); }

std::string_view raw(const Account& a, std::string_view key) noexcept {
    return Registrator::AccountValues::keyText(a.document(), key);
}

const krel::xml::tree* child(const Account& a, std::string_view key) noexcept {
    const std::int32_t index = a.document().find_node_index(krel::string_ref(key));
    return index < 0 ? nullptr : &a.document().nodes[index];
}

Value present(krel::string s) { return Value(std::move(s)); }
Value present(std::string_view s) { return Value(text(s)); }
Value boolean(bool on) { return present(std::string_view(on ? "1" : "0")); }
Value integer(std::int32_t n) {
    krel::string s;
    krel::format(s, "%{}", n);
    return present(std::move(s));
}
Value nonEmpty(const krel::string& s) { return s.empty() ? Value() : present(s); }

krel::string lowered(std::string_view s) {
    krel::string out(s);
    for (char& c : out)
        if (c >= 'A' && c <= 'Z')
            c = static_cast<char>(c - 'A' + 'a');
    return out;
}

krel::string compact(const krel::xml::tree& element) { return krel::xml::to_string(element); }

krel::stable_array<char> name(std::string_view s) { return krel::stable_array<char>(krel::string_ref(s)); }
void attribute(krel::xml::tree& e, std::string_view n, std::string_view v) { e.attributes.set(name(n), name(v)); }
void attribute(krel::xml::tree& e, std::string_view n, std::int32_t v) {
    krel::string s;
    krel::format(s, "%{}", v);
    e.attributes.set(name(n), name(sv(s)));
}

bool isIms(const Account& a) noexcept { return a.siplibInterop == 2; }

// 3GPP TS 23.038, 6.2.1.2.4: the national language identifiers of the national shift tables.
const char* nationalLanguageName(std::int32_t id) noexcept {
    static const char* const names[] = {"Unspecified", "Turkish", "Spanish", "Portuguese", "Bengali",
                                        "Gujarati", "Hindi", "Kannada", "Malayalam", "Oriya",
                                        "Punjabi", "Tamil", "Telugu", "Urdu"};
    return id >= 0 && id < 14 ? names[id] : "";
}

Value ciscoElement(const Account& a) {
    if (a.ciscoModelId.empty())
        return {};
    krel::xml::tree e;
    e.name = name("Cisco");
    const auto orDefault = [](std::int32_t v, std::int32_t fallback) { return v == 0 ? fallback : v; };
    attribute(e, "EnableFeatureHold", a.ciscoHold ? "Yes" : "No");
    attribute(e, "EnableSessionPersistency", a.ciscoSessionPersistency ? "Yes" : "No");
    attribute(e, "PauseBetweenActiveServerSelectionCyclesInMilliseconds",
              orDefault(a.ciscoPauseBetweenActiveServerSelectionCycles, 15000));
    attribute(e, "PauseBetweenStandbyServerSelectionCyclesInMilliseconds",
              orDefault(a.ciscoPauseBetweenStandbyServerSelectionCycles, 30000));
    attribute(e, "PauseBetweenStandbyServerVerificationCyclesInMilliseconds",
              orDefault(a.ciscoPauseBetweenStandbyServerVerificationCycles, 60000));
    attribute(e, "PauseBetweenFallbackServerSelectionCyclesInMilliseconds",
              orDefault(a.ciscoPauseBetweenFallbackServerSelectionCycles, 30000));
    attribute(e, "TransportErrorMinReactionDelayInMilliseconds", orDefault(a.ciscoTransportErrorMinReactionDelay, 5000));
    attribute(e, "TransportErrorMaxReactionDelayInMilliseconds", orDefault(a.ciscoTransportErrorMaxReactionDelay, 10000));
    krel::xml::tree& sets = e.add_node(name("RedundantRouteSets"));
    for (const auto& set : a.ciscoRedundantRouteSets) {
        krel::xml::tree& routeSet = sets.add_node(name("RouteSet"));
        for (const auto& route : set) {
            krel::xml::tree& r = routeSet.add_node(name("Route"));
            attribute(r, "host", sv(Registrator::AccountValues::addressText(route.host)));
            attribute(r, "transport", sv(route.transport));
        }
    }
    attribute(e, "ModelId", sv(a.ciscoModelId));
    return present(compact(e));
}

Value dndHours(const Account& a, const Inputs& in) {
    DndDataManager plan;
    plan.setGmtOffsetInMinutes(in.utcOffsetMinutes);
    if (const krel::xml::tree* own = child(a, "doNotDisturb")) {
        DndDataManager accountPlan;
        accountPlan.fromXml(*own);
        plan.appendEntries(accountPlan);
    }
    if (in.dndPlan)
        plan.appendEntries(*in.dndPlan);
    krel::xml::tree e;
    e.name = name("DndHours");
    plan.toXml(e);
    return present(compact(e));
}

Value forwarding(const Account& a, const Inputs& in) {
    krel::string target;
    if (a.forwardingEnabled)
        target = a.forwardingNumber.text;
    if (target.empty() && in.forwardingEnabled)
        target = krel::generic_peer_address::parse(in.forwardingNumber).text;
    return present(std::move(target));
}

Value dndResponse(const Account& a) {
    krel::xml::tree e;
    e.name = name("SipResponse");
    attribute(e, "Code", a.incomingCallResponseOnDoNotDisturbCode);
    attribute(e, "Phrase", sv(a.incomingCallResponseOnDoNotDisturbPhrase));
    attribute(e, "Warning", "Rejected because of Do Not Disturb policy.");
    return present(compact(e));
}

Value knownAddresses(const Account& a) {
    if (a.knownAddresses.empty())
        return {};
    krel::string out;
    for (std::uint32_t v4 : a.knownAddresses.ipv4) {
        if (!out.empty())
            out.push_back(',');
        krel::network::address::append_ipv4(out, v4);
    }
    for (const auto& v6 : a.knownAddresses.ipv6) {
        if (!out.empty())
            out.push_back(',');
        krel::network::address::append_ipv6(out, v6);
    }
    return present(std::move(out));
}

Value nonStandardHeaders(const Account& a) {
    krel::xml::tree e;
    if (const krel::xml::tree* own = child(a, "headers"))
        e = *own;
    else
        e.name = name("headers");
    if (raw(a, "nortelProxyRequire") == "1") {
        krel::xml::tree& h = e.add_node(name("header"));
        attribute(h, "method", "*");
        attribute(h, "name", "Proxy-Require");
        attribute(h, "value", "com.nortelnetworks.firewall");
    }
    krel::string out = compact(e);
    return out.empty() ? Value() : present(std::move(out));
}

Value tlsOptions(const Inputs& in) {
    krel::xml::tree e;
    e.name = name("TlsOptions");
    in.tlsOptions.write_to(e);
    krel::string out = compact(e);
    return out.empty() ? Value() : present(std::move(out));
}

// The certificate sealed with the proxy password (Argon2i, 32 MiB, 3 passes). For the checksum the
// certificate's own text stands in for the container, whose salts are new at every sealing.
Value clientCertificate(const Account& a, bool forChecksum) {
    const krel::string certificate = a.pelsoClientCertificate();
    if (certificate.empty())
        return {};
    if (forChecksum)
        return present(certificate);
    krel::encrypted_container::password_parameters p;
    p.pbkdf = krel::argon2::type::argon2i;
    p.degree_of_parallelism = 1;
    p.memory_size_in_kbytes = 32768;
    p.iteration_count = 3;
    p.password_salt_size = 8;
    p.data_salt_size = 12;
    // The relay opens it with a standard Argon2i.
    p.rfc9106_argon2i = true;
    const krel::string& password = a.pelsoPassword();
    krel::string sealed;
    bool ok = false;
    try {
        ok = krel::encrypted_container::seal_with_password(
            sealed, krel::array_const_ref<unsigned char>(reinterpret_cast<const unsigned char*>(certificate.data()), certificate.size()),
            krel::array_const_ref<unsigned char>(reinterpret_cast<const unsigned char*>(password.data()), password.size()), p);
    } catch (const krel::exception&) {
        ok = false;
    }
    if (!ok)
        return {};
    krel::string out;
    krel::base64::append_encoded(out, sealed.view());
    return present(std::move(out));
}

#define ROW(field, body, excluded)                                                                              \
    Registrar::Field {                                                                                          \
        field, [](const Account& a, const Inputs& in, bool forChecksum) -> Value {                             \
            (void)a;                                                                                            \
            (void)in;                                                                                           \
            (void)forChecksum;                                                                                  \
            body                                                                                                \
        },                                                                                                      \
            excluded                                                                                            \
    }

} // namespace

// The order of the rows is the order of the body and of the checksum.
const Registrar::Field Registrar::fields[Registrar::fieldCount] = {
    ROW("allowMessage", return boolean(a.allowMessage);, false),
    ROW("appid", return present(in.appId);, true),
    ROW("cisco", return ciscoElement(a);, false),
    ROW("deviceTag", if (raw(a, "taglessSelector") == "1") return {}; return in.deviceTag;, false),
    ROW("discoverGlobalIP", return present(std::string_view(a.pushNAT ? "0" : "1"));, false),
    ROW("dndHours", return dndHours(a, in);, false),
    ROW("domain", return present(lowered(raw(a, "host")));, false),
    ROW("enableDnsAaaa", return boolean(a.allowDnsAaaaOnPelso);, false),
    ROW("enableEarlySessionUpdates", return boolean(a.allowEarlySessionUpdates);, false),
    ROW("enableIncorrectLegacy2xxAckBehavior", return boolean(a.enableIncorrectLegacy2xxAckBehavior);, false),
    ROW("enableKeepAlive", return boolean(a.keepAliveOnPelsoInEffect());, false),
    ROW("enableSdesOverUnencryptedChannel", return boolean(a.enableSdesOverUnencryptedChannel);, false),
    ROW("enableToHeaderMismatch", return boolean(a.allowToHeaderMismatch);, false),
    ROW("enableUdpMessagesFromUnknownAddresses", return boolean(a.udpFromUnknownAddresses);, false),
    ROW("enableUdpPingsToAllKnownAddresses", return boolean(a.udpPingsToAllKnownAddresses);, false),
    ROW("escapeHash", return boolean(a.escapeHash);, false),
    ROW("expires", return present(a.expires);, false),
    ROW("expiresRefreshFactor", return integer(a.expiresRefreshFactor);, false),
    ROW("forwardingNumber", return forwarding(a, in);, false),
    ROW("gruuUuid", if (!a.useGruu) return {}; return nonEmpty(a.gruuUuid);, false),
    ROW("gruuRegId", if (!a.useGruu) return {}; return nonEmpty(a.gruuRegId);, false),
    ROW("immediateDnd", return boolean(a.immediateDnd || in.immediateDnd);, false),
    ROW("imsSmsNationalLanguageIdentifier", if (!isIms(a)) return {};
        return present(std::string_view(nationalLanguageName(a.imssms_nationalLanguageIdentifier)));, false),
    ROW("imsSmsRequestStatusReport", if (!isIms(a)) return {}; return boolean(a.imssms_requestStatusReport);, false),
    ROW("imsSmsServiceCentreNumber", if (!isIms(a)) return {}; return present(a.imssms_serviceCentreNumber);, false),
    ROW("imsSmsServiceCentreUri", if (!isIms(a)) return {}; return present(a.imssms_serviceCentreUri);, false),
    ROW("incomingCallNotAnsweredMaxAgeInSeconds", return integer(a.incomingCallNotAnsweredMaxAgeOnPelsoInSeconds);, false),
    ROW("incomingCallResponseOnDoNotDisturb", return dndResponse(a);, false),
    ROW("interopVariant", if (!isIms(a)) return {}; return present(std::string_view("IpMultimediaSubsystem"));, false),
    ROW("keepAlivePeriodInSeconds", if (!a.keepAliveOnPelsoInEffect()) return {}; return integer(a.keepAlivePeriod);, false),
    ROW("knownAddresses", return knownAddresses(a);, false),
    ROW("language", return present(in.language);, false),
    ROW("maxNonceChangeCountWithoutStaleFlag", return integer(a.maxNonceChangeCountWithoutStaleFlag);, false),
    ROW("mustUnregister", return boolean(a.pelsoMustUnregister);, false),
    ROW("outboundProxyServer", if (!a.outboundProxy_enabled) return {};
        return present(lowered(raw(a, "outboundProxy_host")));, false),
    ROW("outboundProxyTransport", if (!a.outboundProxy_enabled) return {}; return present(a.outboundProxy_transport);, false),
    ROW("providerCode", return present(in.activationCode);, false),
    ROW("proxyPassword", return present(a.pelsoPassword());, false),
    ROW("proxyServer", return present(lowered(sv(a.pushProxyOrProxy())));, false),
    ROW("proxyUserName", return present(a.pelsoAuthUsername());, false),
    ROW("pushAnsweredElsewhereCall", return boolean(a.saveAndNotifyCallsAnsweredElseWhere);, false),
    ROW("pushMessageSummary", return boolean(a.pushVoicemail && in.vmcheck);, false),
    ROW("pushMissedCall", return boolean(in.showMissedCallNotifications);, false),
    ROW("pushRegistrationProblem", return boolean(a.pushDebug);, false),
    ROW("pushRingtone", return in.callRingtone;, false),
    ROW("rememberRegistrationState", return boolean(a.rememberRegistrationState);, false),
    ROW("remoteContact", return present(a.remoteContact);, false),
    ROW("restrictServer", return nonEmpty(a.restrictServer);, false),
    ROW("restrictUserAgent", return nonEmpty(a.restrictUserAgent);, false),
    ROW("sendAuthenticationPreemptively", return boolean(a.sendAuthenticationPreemptively);, false),
    ROW("sipNonStandardHeaders", return nonStandardHeaders(a);, false),
    ROW("smsRingtone", return in.textRingtone;, false),
    ROW("subscribeForVoicemail", return boolean(a.subscribeForVoicemail);, false),
    ROW("textMessagePreview", return present(a.messagePreview);, false),
    ROW("title", return present(raw(a, "title"));, false),
    ROW("tlsClientCertificate", return clientCertificate(a, forChecksum);, false),
    ROW("tlsOptions", return tlsOptions(in);, false),
    ROW("transport", return present(a.transport);, false),
    ROW("useDiscoveredNamesToVerifyCertificates", return boolean(a.useDiscoveredNamesToVerifyCertificates);, false),
    ROW("useGruu", return boolean(a.useGruu);, false),
    ROW("userDisplayName", return present(a.userDisplayName);, false),
    ROW("userName", return present(a.pelsoUsername());, false),
    ROW("userNameMatchingSpec", return nonEmpty(a.usernameMatchingSpec);, false),
    ROW("useSameFromTagInRegisterRequests", return boolean(a.useSameFromTagInRegisterRequests);, false),
    ROW("version", return present(in.version);, true),
    ROW("voiceMailSubscriptionUserName", return present(a.voiceMailSubscriptionUsername);, false),
};

#undef ROW

Registrar::Inputs Registrar::Inputs::current(const Registrator::Account& account) {
    (void)account;
    Inputs in;
    // Without the SDK's registry (a test bench, shutdown) a look-up raises; the field is then left as
    // it would be without the service.
    const auto lookup = [](auto tag) {
        using T = typename decltype(tag)::type;
        try {
            return SdkServiceHolder::get<T>().lock();
        } catch (const krel::exception&) {
            return krel::shared_ptr<T>();
        }
    };
    if (const auto runtime = lookup(std::type_identity<Runtime::RuntimeInfoService>())) {
        in.appId = runtime->getAppId();
        in.version = runtime->getVersion();
        // Eight upper-case characters of the device's identifier (the same for every installation on
        // the machine, and not the machine id itself).
        krel::string tag;
        const krel::string unique = runtime->getUniqueId();
        for (std::int32_t i = 0; i < unique.size() && tag.size() < 8; ++i) {
            const char c = unique[i];
            tag.push_back(c >= 'a' && c <= 'z' ? static_cast<char>(c - 'a' + 'A') : c);
        }
        in.deviceTag = std::move(tag);
    } else if (auto s = sdkLogScope.log_warning(KREL_LOCATION)) {
        s.message("RuntimeInfoService is not available, cannot get device tag for account registration");
    }
    if (const auto locale = lookup(std::type_identity<Translations::LocaleService>()))
        if (auto current = locale->currentLocale())
            in.language = std::move(*current);
    using KeysService = PreferenceKeys::PreferenceKeysService<PreferenceKeys::LibtessaraSharedKeys>;
    if (const auto keysService = lookup(std::type_identity<KeysService>()); keysService && keysService->isLoaded()) {
        const PreferenceKeys::LibtessaraSharedKeys& keys = keysService->keys();
        const auto on = [](const auto& key) { return Registrator::preferenceBoolean(sv(key.getStringValue())); };
        in.immediateDnd = on(keys.immediateDnd);
        in.vmcheck = on(keys.vmcheck);
        in.showMissedCallNotifications = on(keys.showMissedCallNotifications);
        in.forwardingEnabled = on(keys.forwardingEnabled);
        in.forwardingNumber = keys.forwardingNumber.getStringValue();
        in.activationCode = keys.activationCode.getStringValue();
        in.localPelsoHttpListeningPort = Registrator::AccountValues::readInt32(
            sv(keys.localPelso.httpListeningPort.getStringValue()), 5000);
    }
    if (Context* context = Context::currentOrNull()) {
        in.localProtectionKey = context->relayProtectionKey();
        in.tlsOptions = context->tlsOptions();
    }
    in.utcOffsetMinutes = krel::time::timezone_offset_minutes();
    if (const auto dnd = lookup(std::type_identity<Dnd::Service>()))
        if (const DndDataManager* plan = dnd->getDndDataManager())
            in.dndPlan = *plan;
    // The tone manager has no file ringtones on this platform yet: the two ringtone fields stay absent.
    return in;
}

Registrar::Registrar(krel::network::communicator2& communicator, krel::network::http::client_options options)
    : _communicator(communicator), _options(std::move(options)) {}

Registrar::~Registrar() = default;

void Registrar::appendPercentEncoded(krel::string& out, krel::string_ref text) {
    static constexpr char digits[] = "0123456789ABCDEF";
    for (const char c : text) {
        const auto u = static_cast<unsigned char>(c);
        const bool kept = (u >= 'a' && u <= 'z') || (u >= 'A' && u <= 'Z') || (u >= '0' && u <= '9') ||
                          std::string_view("-_.!~*'():@").find(c) != std::string_view::npos;
        if (kept) {
            out.push_back(c);
        } else {
            out.push_back('%');
            out.push_back(digits[u >> 4]);
            out.push_back(digits[u & 15]);
        }
    }
}

void Registrar::appendFormField(krel::string& body, krel::string_ref name, krel::string_ref value) {
    if (!body.empty())
        body.push_back('&');
    krel::string key("data[");
    key.append(name);
    key.push_back(']');
    appendPercentEncoded(body, key.view());
    body.push_back('=');
    appendPercentEncoded(body, value);
}

krel::string Registrar::checksum(const Registrator::Account& account) { return checksum(account, Inputs::current(account)); }

krel::string Registrar::checksum(const Registrator::Account& account, const Inputs& inputs) {
    krel::hash::sha1::computer_optimized sha1;
    const auto feed = [&sha1](krel::string_ref t) {
        sha1.update(reinterpret_cast<const unsigned char*>(t.data()), static_cast<std::size_t>(t.size()));
    };
    for (const Field& f : fields) {
        if (f.excludedFromChecksum)
            continue;
        const Value value = f.serialize(account, inputs, true);
        if (!value)
            continue;
        feed(krel::string_ref(f.name));
        feed("=");
        feed(value->view());
        feed(":");
    }
    unsigned char digest[krel::hash::sha1::computer_optimized::digest_size];
    sha1.finish(digest);
    krel::string out;
    krel::hex::append_encoded(out, krel::array_const_ref<unsigned char>(digest, sizeof digest), false);
    return out;
}

krel::optional<krel::string> Registrar::buildForm(const Registrator::Account& account, const Inputs& inputs,
                                                  const krel::string& checksum, krel::array_const_ref<unsigned char> key) {
    krel::string body;
    for (const Field& f : fields)
        if (const Value value = f.serialize(account, inputs, false))
            appendFormField(body, krel::string_ref(f.name), value->view());
    appendFormField(body, "checksum", checksum.view());
    if (key.empty())
        return body;
    krel::string sealed;
    krel::encrypted_container::key_parameters p;
    p.data_salt_size = 12;
    const bool ok = krel::encrypted_container::seal_with_key(
        sealed, krel::array_const_ref<unsigned char>(reinterpret_cast<const unsigned char*>(body.data()), body.size()), key, p);
    // The plain body holds the SIP password: it is wiped rather than left for the allocator.
    krel::hidden::bytes::wipe(body.data(), static_cast<std::size_t>(body.size()));
    if (!ok)
        return {};
    return sealed;
}

krel::string Registrar::formData(const Registrator::Account& account) { return formData(account, Inputs::current(account)); }

krel::string Registrar::formData(const Registrator::Account& account, const Inputs& inputs) {
    krel::array_const_ref<unsigned char> key;
    if (account.isLocalPelso())
        key = inputs.localProtectionKey;
    krel::optional<krel::string> body = buildForm(account, inputs, checksum(account, inputs), key);
    return body ? std::move(*body) : krel::string();
}

bool Registrar::post(const Registrator::Account& account, Completion completion) {
    return post(account, Inputs::current(account), std::move(completion));
}

bool Registrar::post(const Registrator::Account& account, const Inputs& inputs, Completion completion) {
    _completion = std::move(completion);
    _postedChecksum = checksum(account, inputs);
    const bool local = account.isLocalPelso();
    krel::string server;
    if (local) {
        // The local listening port is only the default: a port written in pelsoRegServer wins.
        krel::network::address a = Registrator::AccountValues::readAddress(
            account.pelsoRegServer.empty() ? std::string_view("127.0.0.1") : sv(account.pelsoRegServer));
        if (a.port == 0 && inputs.localPelsoHttpListeningPort > 0 && inputs.localPelsoHttpListeningPort <= 65535)
            a.port = static_cast<std::uint16_t>(inputs.localPelsoHttpListeningPort);
        server = Registrator::AccountValues::addressText(a);
    } else {
        server = account.pelsoRegistrationServer();
    }
    krel::array_const_ref<unsigned char> key;
    krel::string url;
    if (local) {
        key = inputs.localProtectionKey;
        krel::format(url, "http://%{}/pelso/register", server);
    } else {
        krel::format(url, "https://%{}/pelso/register", server);
    }
    const bool protectedBody = !key.empty();
    _client = std::make_unique<krel::network::http::client>(_communicator, nullptr, _options, "Pelso::Registrar ");
    if (auto s = sdkLogScope.log_info(KREL_LOCATION))
        s.message("Pelso::Registrar\n%{}\n", url);
    if (local && !protectedBody)
        if (auto s = sdkLogScope.log_warning(KREL_LOCATION)) {
            s.message("Pelso::Registrar\nNo local relay protection key: the account's settings, password "
                      "included, go to the local relay unencrypted\n");
            s.add_field("URL", url);
        }
    krel::optional<krel::string> body = buildForm(account, inputs, _postedChecksum, key);
    if (!body) {
        if (auto s = sdkLogScope.log_error(KREL_LOCATION))
            s.message("Pelso::Registrar\nSealing the form failed; nothing is sent (the local relay protection key "
                      "must be 16 bytes long)\n");
        _client.reset();
        _completion = Completion();
        return false;
    }
    _body = krel::network::http::request_body();
    _body.text = std::move(*body);
    krel::network::http::header_list headers;
    headers.push_back(krel::network::http::header(
        krel::string("Content-Type"),
        krel::string(protectedBody ? "application/x-tarvento-protected-www-form-urlencoded" : "application/x-www-form-urlencoded")));
    const bool started = _client->post(url.view(), _body,
                                       krel::callback<void(krel::network::http::client&)>(
                                           [this](krel::network::http::client& c) { onPostFinished(c); }),
                                       headers);
    if (!started) {
        _client.reset();
        _completion = Completion();
    }
    return started;
}

void Registrar::onPostFinished(krel::network::http::client& client) {
    if (client.state() == krel::network::http::client_state::done) {
        const krel::network::http::response& r = client.get_response();
        if (auto s = sdkLogScope.log_info(KREL_LOCATION))
            s.message("Pelso::Registrar\nPOST finished, retcode = %{} %{}\n%{}\n", r.status_code, r.reason,
                      client.get_response_body().text);
        if (_completion) {
            Completion done = std::move(_completion);
            done(r.status_code.view() == krel::string_ref("200"));
        }
        return;
    }
    if (auto s = sdkLogScope.log_info(KREL_LOCATION))
        s.message("Pelso::Registrar\nPOST finished with failure\n");
    if (_completion) {
        _errors = krel::error_stack();
        client.append_errors(_errors);
        Completion done = std::move(_completion);
        done(false);
    }
}

} // namespace Rurezizer::Pelso
