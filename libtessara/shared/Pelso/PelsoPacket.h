// The relay's messages: one text message per UDP datagram, shaped like a SIP or HTTP head (a first
// line naming the message, "Name: value" header lines, an empty line) and, in responses, an XML body
// that reports the calls and text messages the relay collected. A response is matched to its request
// by its "RequestId" header (the UDP client link pairs them).
//
// Every text is 8-bit and taken as it is; names compare byte for byte. The parser takes each datagram
// as hostile: it reads only what it was given, refuses inputs over maxParsedBytes, and a bad body
// never rejects a message (it only leaves the call lists empty).
//
// Signatures over push tokens are made only with a key the owner configures (PushSigner); there is
// none by default, and without one no "Signature" header is sent.
//
// Plain values; one thread at a time.
#pragma once

#include <cstdint>
#include <memory>

#include "krel_array.h"
#include "krel_optional.h"
#include "krel_rsa_key.h"
#include "krel_shared_ptr.h"
#include "krel_string.h"
#include "shared/PushNotificationProcessor/PushTokenData.h"
#include "shared/UdpClient/UdpClientLink.h"

namespace Rurezizer::Pelso {

using PushNotificationProcessor::PushTokenData;

// One call the relay reports.
struct CallInfo {
    enum Kind : std::int32_t { Missed = 1, Pending = 2, AnsweredElsewhere = 3, RejectedByDnd = 4 };

    krel::string userName;
    krel::string userDisplayName;
    // "Domain", with ":" and "DomainPort" when that is present and not empty.
    krel::string domain;
    // Decimal seconds since 1970 in the relay's clock, as received.
    krel::string timestamp;
    // A decimal number as received; may be empty.
    krel::string serial;
    Kind kind = Missed;
    krel::string callId;
    krel::string media;
};

// The whole text as a decimal integer within [minimum, maximum] (an optional sign, digits, nothing else).
krel::optional<std::int64_t> readNumber(krel::string_ref text, std::int64_t minimum = INT64_MIN,
                                        std::int64_t maximum = INT64_MAX) noexcept;
// Texts read as signed 64-bit numbers: numbers by value, a text that is not a number before every
// number, two texts that are not numbers equal. Negative, zero or positive.
int compareNumberTexts(krel::string_ref a, krel::string_ref b) noexcept;
// The sort key comparison of two calls: their serials when either has one, else their timestamps.
int compareCallKeys(const CallInfo& a, const CallInfo& b) noexcept;

struct Header {
    krel::string name;
    krel::string value;
};

// The RSA key that signs push tokens (RSASSA-PKCS1-v1_5 over SHA-1). Its secret numbers stay in
// protected buffers, unlocked only while a signature is made.
class PushSigner {
public:
    // The first RSA key of a PEM text ("PRIVATE KEY" in PKCS #8 or "RSA PRIVATE KEY"); null when the
    // text holds none.
    static std::unique_ptr<PushSigner> fromPem(krel::string_ref pem);

    // The standard Base64 text of the signature over the bytes; empty when signing failed.
    krel::string sign(krel::string_ref text) const;

private:
    PushSigner() = default;
    krel::public_key_cryptography::rsa::private_key _key;
};

class Packet final : public UdpClient::AbstractPacket {
public:
    // Which push-credential headers a request carries.
    enum class Which : std::int32_t { IncomingCall = 0, Other = 1, All = 65535 };

    // Refused longer inputs: no datagram can be this long.
    static constexpr std::int32_t maxParsedBytes = 65535;

    // A request: the name, a new request id and the headers "Version" ("2.1" with the dialog-id flag,
    // else "2.0"), "Supported" ("dialogId" / "noDialogId") and "RequestId".
    Packet(krel::string_ref name, bool dialogId);
    Packet(const Packet& other) = default;
    Packet& operator=(const Packet& other) = default;

    // A copy with a new request id, written into the first "RequestId" header too; a copy without such
    // a header keeps the old id.
    static krel::auto_ptr<Packet> copyForResend(const Packet& packet);

    // Appends; never replaces or merges.
    void addHeader(krel::string_ref name, krel::string_ref value);
    // The first header at or after `start` with exactly that name; null when none (also for a start
    // outside the list).
    const Header* findHeader(krel::string_ref name, std::int32_t start = 0) const noexcept;
    Header* findHeader(krel::string_ref name, std::int32_t start = 0) noexcept;

    // Appends the device-token and application-id headers of the credentials, each preceded by its
    // signature over "token:signingText" when a signer is given and the signing text is not empty.
    // Identical pairs for both kinds give one unsuffixed set ("Signature", "Device-Token", "App-Id");
    // otherwise the "-Incoming-Call" and "-Other" sets that `which` asks for, each only with a token.
    void addPushCredentials(const PushTokenData& credentials, krel::string_ref signingText,
                            const PushSigner* signer, Which which = Which::All);

    // ---- AbstractPacket
    const krel::string& requestId() const override { return mRequestId; }
    // The first line, every header as "name: value", each line ended by CR LF, then an empty line. The
    // call lists are not written.
    krel::string serialize() const override;

    // The reading of one datagram; null for an empty datagram, one of a first line only, one with a
    // header line whose name is empty after trimming, and one longer than maxParsedBytes.
    static krel::auto_ptr<Packet> parse(krel::string_ref bytes);

    krel::string name;
    krel::array<Header> headers;
    // Responses only, each ascending by call key.
    krel::array<CallInfo> incomingCalls;
    krel::array<CallInfo> pendingCalls;
    std::int32_t pendingTextMessages = 0;

private:
    Packet() = default;
    krel::string mRequestId;
};

// The parser the relay's UDP link uses.
struct Parser {
    static krel::auto_ptr<Packet> parse(krel::string_ref bytes) { return Packet::parse(bytes); }
};

using RelayLink = UdpClient::Link<Parser>;

// 8 letters and digits from 6 secure random bytes.
krel::string newRequestId();

// "tunnel" for the incoming-call modes "push" and "localPush", else "off".
krel::string_ref methodForIncomingCallMode(krel::string_ref icm) noexcept;

// What every request carries besides its own fields.
struct RequestContext {
    krel::string selector;
    // Requests that name the account's registration document carry its checksum.
    krel::string checksum;
    krel::string platform;
    bool useDialogId = false;
    PushTokenData credentials;
    krel::string signingText;
    // Not owned; null: no signatures.
    const PushSigner* signer = nullptr;
};

// The requests, each with "Version", "Supported" and "RequestId", its own headers in the documented
// order, then the push credentials (all kinds).
krel::auto_ptr<Packet> aboutToRegisterRequest(const RequestContext& context, std::int32_t expires,
                                              krel::string_ref method);
// "Got-Calls-Up-To" and "Got-Calls-Up-To-Serial" follow the credentials when not empty.
krel::auto_ptr<Packet> registeredRequest(const RequestContext& context, std::int32_t expires,
                                         krel::string_ref method, krel::string_ref gotCallsUpTo,
                                         krel::string_ref gotCallsUpToSerial);
krel::auto_ptr<Packet> pushTestRequest(const RequestContext& context, std::int32_t expires);
krel::auto_ptr<Packet> pushTestOkRequest(const RequestContext& context, krel::string_ref pushId);
krel::auto_ptr<Packet> aboutToWantIncomingCallRequest(const RequestContext& context, krel::string_ref callId);

} // namespace Rurezizer::Pelso
