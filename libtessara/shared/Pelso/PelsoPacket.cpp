#include "shared/Pelso/PelsoPacket.h"

#include <cstring>
#include <string_view>

#include "krel_asn1_der.h"
#include "krel_base64.h"
#include "krel_formatter.h"
#include "krel_integer_text.h"
#include "krel_pem.h"
#include "krel_public_key_info.h"
#include "krel_random_fortuna.h"
#include "krel_rsa.h"
#include "krel_xml_tree.h"

namespace Rurezizer::Pelso {

namespace rsa = krel::public_key_cryptography::rsa;

namespace {

bool isSpace(char c) noexcept {
    return c == ' ' || c == '\t' || c == '\r' || c == '\n' || c == '\v' || c == '\f';
}

std::string_view trimmed(std::string_view text) noexcept {
    while (!text.empty() && isSpace(text.front()))
        text.remove_prefix(1);
    while (!text.empty() && isSpace(text.back()))
        text.remove_suffix(1);
    return text;
}

krel::string_ref ref(std::string_view text) noexcept {
    return krel::string_ref(text.data(), static_cast<std::int32_t>(text.size()));
}

krel::string_ref attributeOf(const krel::xml::tree& node, krel::string_ref name) {
    const krel::xml::attribute* a = node.attributes.find(name);
    return a != nullptr ? a->value.view() : krel::string_ref();
}

CallInfo callFrom(const krel::xml::tree& call) {
    CallInfo info;
    info.userName = attributeOf(call, "UserName");
    info.userDisplayName = attributeOf(call, "UserDisplayName");
    info.domain = attributeOf(call, "Domain");
    const krel::string_ref port = attributeOf(call, "DomainPort");
    if (!port.empty()) {
        info.domain.push_back(':');
        info.domain.append(port);
    }
    info.timestamp = attributeOf(call, "Timestamp");
    info.serial = attributeOf(call, "Serial");
    const krel::string_ref reason = attributeOf(call, "MissedReason");
    if (reason == krel::string_ref("AnsweredElsewhere"))
        info.kind = CallInfo::AnsweredElsewhere;
    else if (reason == krel::string_ref("RejectedByDnd"))
        info.kind = CallInfo::RejectedByDnd;
    info.callId = attributeOf(call, "CallId");
    info.media = attributeOf(call, "Media");
    return info;
}

void readCalls(const krel::xml::tree& root, krel::string_ref listName, bool pending, krel::array<CallInfo>& out) {
    const std::int32_t list = root.find_node_index(listName);
    if (list < 0)
        return;
    for (const krel::xml::tree& child : root.nodes[list].nodes) {
        if (child.name.view() != krel::string_ref("Call"))
            continue;
        CallInfo info = callFrom(child);
        if (pending)
            info.kind = CallInfo::Pending;
        out.push_back(std::move(info));
    }
}

// Insertion sort: stable, and safe with a comparison that hostile keys can make inconsistent (a
// serial-less record compares by timestamp with another serial-less one but by serial with the rest),
// where std::sort's precondition would not hold. The lists are as short as a datagram allows.
void sortByCallKey(krel::array<CallInfo>& calls) {
    for (std::int32_t i = 1; i < calls.size(); ++i) {
        std::int32_t j = i;
        while (j > 0 && compareCallKeys(calls[j], calls[j - 1]) < 0) {
            std::swap(calls[j], calls[j - 1]);
            --j;
        }
    }
}

void addSignedHeaders(Packet& packet, const char* suffix, krel::string_ref token, krel::string_ref appId,
                      krel::string_ref signingText, const PushSigner* signer) {
    const auto named = [suffix](const char* base) {
        krel::string name{krel::string_ref(base)};
        name.append(krel::string_ref(suffix));
        return name;
    };
    if (signer != nullptr && !signingText.empty()) {
        krel::string signed_text(token);
        signed_text.push_back(':');
        signed_text.append(signingText);
        const krel::string signature = signer->sign(signed_text.view());
        if (!signature.empty())
            packet.addHeader(named("Signature").view(), signature.view());
    }
    packet.addHeader(named("Device-Token").view(), token);
    packet.addHeader(named("App-Id").view(), appId);
}

krel::string decimal(std::int64_t value) {
    krel::string out;
    krel::format(out, "%{}", value);
    return out;
}

krel::auto_ptr<Packet> start(krel::string_ref name, const RequestContext& context) {
    krel::auto_ptr<Packet> packet(new Packet(name, context.useDialogId));
    packet->addHeader("Selector", context.selector.view());
    return packet;
}

void finish(Packet& packet, const RequestContext& context) {
    packet.addPushCredentials(context.credentials, context.signingText.view(), context.signer, Packet::Which::All);
}

// A request about one thing the relay knows by its identifier: that header, then the platform.
krel::auto_ptr<Packet> namingRequest(krel::string_ref name, const RequestContext& context, krel::string_ref header,
                                     krel::string_ref identifier) {
    krel::auto_ptr<Packet> packet = start(name, context);
    packet->addHeader(header, identifier);
    packet->addHeader("Platform", context.platform.view());
    finish(*packet, context);
    return packet;
}

// The hand-over's two requests: the same registration headers, in this order.
krel::auto_ptr<Packet> registrationRequest(krel::string_ref name, const RequestContext& context, std::int32_t expires,
                                           krel::string_ref method) {
    krel::auto_ptr<Packet> packet = start(name, context);
    packet->addHeader("Checksum", context.checksum.view());
    packet->addHeader("Expires", decimal(expires).view());
    packet->addHeader("Method", method);
    packet->addHeader("Platform", context.platform.view());
    finish(*packet, context);
    return packet;
}

} // namespace

krel::optional<std::int64_t> readNumber(krel::string_ref text, std::int64_t minimum, std::int64_t maximum) noexcept {
    std::int64_t value = 0;
    krel::string_ref rest;
    if (!krel::parse_decimal_integer(value, minimum, maximum, text, &rest) || !rest.empty())
        return {};
    return value;
}

int compareNumberTexts(krel::string_ref a, krel::string_ref b) noexcept {
    const krel::optional<std::int64_t> x = readNumber(a);
    const krel::optional<std::int64_t> y = readNumber(b);
    if (!x.has_value() || !y.has_value())
        return (x.has_value() ? 1 : 0) - (y.has_value() ? 1 : 0);
    return *x < *y ? -1 : *x > *y ? 1 : 0;
}

int compareCallKeys(const CallInfo& a, const CallInfo& b) noexcept {
    if (!a.serial.empty() || !b.serial.empty())
        return compareNumberTexts(a.serial.view(), b.serial.view());
    return compareNumberTexts(a.timestamp.view(), b.timestamp.view());
}

std::unique_ptr<PushSigner> PushSigner::fromPem(krel::string_ref pem) {
    namespace pkc = krel::public_key_cryptography;
    pkc::pem::binary_data blocks;
    pkc::pem::decode(blocks, pem);
    std::unique_ptr<PushSigner> signer(new PushSigner());
    bool found = false;
    for (auto& entry : blocks.entries) {
        const krel::array_const_ref<unsigned char> bytes(reinterpret_cast<const unsigned char*>(entry.data.data()),
                                                         entry.data.size());
        krel::der::cursor content;
        krel::der::cursor rest;
        if (!found && krel::der::read_element(krel::der::tag::sequence, bytes, content, rest) && rest.empty()) {
            if (entry.label.view() == krel::string_ref("PRIVATE KEY")) {
                pkc::private_key_info info;
                found = info.parse_content(krel::der::tag::sequence, content) &&
                        rsa::private_key_from_pkcs8(signer->_key, info);
            } else if (entry.label.view() == krel::string_ref("RSA PRIVATE KEY")) {
                found = rsa::decode_private_key(signer->_key, content);
            }
        }
        if (!entry.data.empty())
            std::memset(entry.data.data(), 0, static_cast<std::size_t>(entry.data.size()));
    }
    if (!found)
        return nullptr;
    return signer;
}

krel::string PushSigner::sign(krel::string_ref text) const {
    const krel::array<unsigned char> signature = rsa::sign_sha1_pkcs1_v15(
        _key, krel::array_const_ref<unsigned char>(reinterpret_cast<const unsigned char*>(text.data()), text.size()));
    krel::string out;
    if (!signature.empty())
        krel::base64::append_encoded(out, signature.view());
    return out;
}

krel::string newRequestId() {
    unsigned char bytes[6];
    krel::random::secure_bytes(bytes, sizeof bytes);
    krel::string encoded;
    krel::base64::append_encoded(encoded, krel::array_const_ref<unsigned char>(bytes, 6));
    const int low = bytes[0] & 15;
    for (char& c : encoded) {
        if (c == '+')
            c = static_cast<char>('A' + low);
        else if (c == '/')
            c = static_cast<char>('z' - low);
    }
    std::memset(bytes, 0, sizeof bytes);
    return encoded;
}

krel::string_ref methodForIncomingCallMode(krel::string_ref icm) noexcept {
    return icm == krel::string_ref("push") || icm == krel::string_ref("localPush") ? krel::string_ref("tunnel")
                                                                                   : krel::string_ref("off");
}

Packet::Packet(krel::string_ref packetName, bool dialogId) : name(packetName), mRequestId(newRequestId()) {
    addHeader("Version", dialogId ? krel::string_ref("2.1") : krel::string_ref("2.0"));
    addHeader("Supported", dialogId ? krel::string_ref("dialogId") : krel::string_ref("noDialogId"));
    addHeader("RequestId", mRequestId.view());
}

krel::auto_ptr<Packet> Packet::copyForResend(const Packet& packet) {
    krel::auto_ptr<Packet> copy(new Packet(packet));
    if (Header* id = copy->findHeader("RequestId")) {
        copy->mRequestId = newRequestId();
        id->value = copy->mRequestId;
    }
    return copy;
}

void Packet::addHeader(krel::string_ref headerName, krel::string_ref value) {
    headers.push_back(Header{krel::string(headerName), krel::string(value)});
}

const Header* Packet::findHeader(krel::string_ref headerName, std::int32_t start) const noexcept {
    if (start < 0)
        return nullptr;
    for (std::int32_t i = start; i < headers.size(); ++i)
        if (headers[i].name.view() == headerName)
            return &headers[i];
    return nullptr;
}

Header* Packet::findHeader(krel::string_ref headerName, std::int32_t start) noexcept {
    return const_cast<Header*>(static_cast<const Packet*>(this)->findHeader(headerName, start));
}

void Packet::addPushCredentials(const PushTokenData& credentials, krel::string_ref signingText,
                                const PushSigner* signer, Which which) {
    const krel::string& t1 = credentials.deviceTokens[PushTokenData::IncomingCall];
    const krel::string& a1 = credentials.appIds[PushTokenData::IncomingCall];
    const krel::string& t2 = credentials.deviceTokens[PushTokenData::Other];
    const krel::string& a2 = credentials.appIds[PushTokenData::Other];
    if (t1.view() == t2.view() && a1.view() == a2.view()) {
        if (!t1.empty())
            addSignedHeaders(*this, "", t1.view(), a1.view(), signingText, signer);
        return;
    }
    if ((which == Which::All || which == Which::IncomingCall) && !t1.empty())
        addSignedHeaders(*this, "-Incoming-Call", t1.view(), a1.view(), signingText, signer);
    if ((which == Which::All || which == Which::Other) && !t2.empty())
        addSignedHeaders(*this, "-Other", t2.view(), a2.view(), signingText, signer);
}

krel::string Packet::serialize() const {
    krel::string out;
    out.append(name.view());
    out.append(krel::string_ref("\r\n"));
    for (const Header& h : headers) {
        out.append(h.name.view());
        out.append(krel::string_ref(": "));
        out.append(h.value.view());
        out.append(krel::string_ref("\r\n"));
    }
    out.append(krel::string_ref("\r\n"));
    return out;
}

krel::auto_ptr<Packet> Packet::parse(krel::string_ref bytes) {
    if (bytes.empty() || bytes.size() > maxParsedBytes)
        return {};
    const std::string_view text(bytes.data(), static_cast<std::size_t>(bytes.size()));
    const std::size_t firstEnd = text.find("\r\n");
    if (firstEnd == std::string_view::npos || firstEnd + 2 >= text.size())
        return {};
    krel::auto_ptr<Packet> packet(new Packet());
    packet->name = ref(text.substr(0, firstEnd));

    std::size_t at = firstEnd + 2;
    std::string_view body;
    while (at < text.size()) {
        std::size_t end = text.find("\r\n", at);
        const bool last = end == std::string_view::npos;
        if (last)
            end = text.size();
        const std::string_view line = text.substr(at, end - at);
        at = last ? text.size() : end + 2;
        if (line.empty()) {
            body = text.substr(at);
            break;
        }
        const std::size_t colon = line.find(':');
        const std::string_view headerName = trimmed(line.substr(0, colon));
        const std::string_view value = colon == std::string_view::npos ? std::string_view() : trimmed(line.substr(colon + 1));
        if (headerName.empty())
            return {};
        packet->addHeader(ref(headerName), ref(value));
        if (headerName == "RequestId")
            packet->mRequestId = ref(value);
    }

    krel::xml::tree root;
    if (body.empty() || !root.parse(ref(body)))
        return packet;
    readCalls(root, "IncomingCalls", false, packet->incomingCalls);
    readCalls(root, "PendingCalls", true, packet->pendingCalls);
    const std::int32_t messages = root.find_node_index("PendingTextMessages");
    if (messages >= 0)
        if (const krel::optional<std::int64_t> count =
                readNumber(attributeOf(root.nodes[messages], "Count"), INT32_MIN, INT32_MAX))
            packet->pendingTextMessages = static_cast<std::int32_t>(*count);
    sortByCallKey(packet->incomingCalls);
    sortByCallKey(packet->pendingCalls);
    return packet;
}

krel::auto_ptr<Packet> aboutToRegisterRequest(const RequestContext& context, std::int32_t expires,
                                              krel::string_ref method) {
    return registrationRequest("ABOUT-TO-REGISTER", context, expires, method);
}

krel::auto_ptr<Packet> registeredRequest(const RequestContext& context, std::int32_t expires, krel::string_ref method,
                                         krel::string_ref gotCallsUpTo, krel::string_ref gotCallsUpToSerial) {
    krel::auto_ptr<Packet> packet = registrationRequest("REGISTERED", context, expires, method);
    if (!gotCallsUpTo.empty())
        packet->addHeader("Got-Calls-Up-To", gotCallsUpTo);
    if (!gotCallsUpToSerial.empty())
        packet->addHeader("Got-Calls-Up-To-Serial", gotCallsUpToSerial);
    return packet;
}

krel::auto_ptr<Packet> pushTestRequest(const RequestContext& context, std::int32_t expires) {
    krel::auto_ptr<Packet> packet = start("PUSH-TEST", context);
    packet->addHeader("Checksum", context.checksum.view());
    packet->addHeader("Expires", decimal(expires).view());
    packet->addHeader("Platform", context.platform.view());
    finish(*packet, context);
    return packet;
}

krel::auto_ptr<Packet> pushTestOkRequest(const RequestContext& context, krel::string_ref pushId) {
    return namingRequest("PUSH-TEST-OK", context, "PushId", pushId);
}

krel::auto_ptr<Packet> aboutToWantIncomingCallRequest(const RequestContext& context, krel::string_ref callId) {
    return namingRequest("ABOUT-TO-WANT-INCOMING-CALL", context, "Call-Id", callId);
}

} // namespace Rurezizer::Pelso
