// Session descriptions in the bodies of a call's messages: written as "application/sdp", or as
// "multipart/mixed" with the caller's location as a PIDF-LO part (RFC 6442 location conveyance), and
// read from a plain SDP body or from the last SDP part of a multipart one.

#include "Sip_Call.h"

#include "krel_hash_sha1.h"
#include "krel_multipart.h"
#include "krel_network_address.h"
#include "krel_sdp_parser.h"
#include "krel_sdp_writer.h"
#include "krel_xml_writer.h"

namespace Sip {

namespace {

bool isSdp(const krel::mime::content_type& type) {
    return type.is_application() && type.has_subtype("sdp");
}

text_ref withoutBrackets(text_ref t) {
    if (t.size() >= 2 && t[0] == '[' && t[t.size() - 1] == ']')
        return t.sub(1, t.size() - 2);
    return t;
}

// An IPv4 or IPv6 literal of a message attribute ("localhost", "host"); false for anything else.
bool readAddress(krel::network::address& out, text_ref text) {
    const text_ref literal = withoutBrackets(text);
    return krel::network::address::parse_ipv4(out.ipv4, literal, true) ||
           krel::network::address::parse_ipv6(out.ipv6, literal);
}

void appendLowerHex(krel::string& out, const unsigned char* bytes, std::int32_t digits) {
    for (std::int32_t i = 0; i < digits; ++i) {
        const unsigned char b = bytes[i / 2];
        out.push_back("0123456789abcdef"[i % 2 == 0 ? b >> 4 : b & 0xF]);
    }
}

} // namespace

krel::string Call::findSessionDescriptionBody(const tree& message) {
    const tree& contentType = child(child(message, "Headers"), "Content-Type");
    krel::mime::content_type type;
    if (!type.parse(attribute(contentType, "type")))
        return {};
    const text_ref body = child(message, "Body").data.view();
    if (isSdp(type))
        return krel::string(body);
    if (!type.is_multipart())
        return {};
    krel::mime::multipart parts;
    if (!parts.parse(body, attribute(child(contentType, "Params"), "boundary")))
        return {};
    // The last SDP part wins: a sender that adds a replacement description puts it after the first.
    for (std::int32_t i = parts.parts.size() - 1; i >= 0; --i) {
        krel::mime::content_type partType;
        if (partType.parse(parts.parts[i]->headers.value_of("Content-Type").view()) && isSdp(partType))
            return parts.parts[i]->body;
    }
    return {};
}

bool Call::readSessionDescription(krel::auto_ptr<MessageSessionDescription>& target, const tree& message,
                                  Shared& engine) {
    const krel::string text = findSessionDescriptionBody(message);
    if (text.empty())
        return false;
    krel::auto_ptr<MessageSessionDescription> read(new MessageSessionDescription);
    if (!krel::sdp::parse(read->description, text.view()))
        return false;
    read->headers = child(message, "Headers");
    disableSdesIfNecessary(engine, read->description);
    undoTranslatedAddressRewriting(engine, read->description, message);
    if (target)
        *target = std::move(*read);
    else
        target = std::move(read);
    return true;
}

void Call::writeSessionDescriptionBody(tree& message, const krel::sdp::session_description& description) {
    trace("Sip::Call::writeSessionDescriptionBody");
    tree& headers = child_add(message, "Headers");
    tree& contentType = child_add(headers, "Content-Type");
    contentType.remove_nodes("Params");
    krel::string sdp = krel::sdp::to_string(description);
    if (!_parameters || !_parameters->location) {
        set_attribute(contentType, "type", "application/sdp");
        child_add(message, "Body").data = krel::stable_array<char>(sdp.view());
        return;
    }

    const Settings& settings = _engine->settings();
    const text_ref scheme = _engine->sipScheme();
    Uri account;
    account.user = settings.UserName;
    account.host = settings.Domain;
    account.port = settings.Optional_.DomainPort;
    tree document;
    krel::pidf::civic_location_to_xml(*_parameters->location, document,
                                      krel::stable_array<char>(account.toText(scheme).view()), {});
    const krel::string pidf = krel::xml::to_string_indented(document, 2, 0);

    // RFC 6442 section 4.1: the location travels by reference to a body part of the same message.
    unsigned char digest[krel::hash::sha1::computer_optimized::digest_size];
    krel::hash::sha1::computer_optimized sha1;
    sha1.update(reinterpret_cast<const unsigned char*>(pidf.data()), static_cast<std::size_t>(pidf.size()));
    sha1.finish(digest);
    krel::string contentId;
    appendLowerHex(contentId, digest, 10);
    contentId.push_back('@');
    contentId.append(settings.Domain.view());

    krel::mime::multipart body;
    krel::mime::multipart::part& sdpPart = body.add_part();
    sdpPart.headers.append("Content-Type", "application/sdp");
    sdpPart.body = std::move(sdp);
    krel::mime::multipart::part& pidfPart = body.add_part();
    pidfPart.headers.append("Content-Type", "application/pidf+xml");
    krel::string bracketed("<");
    bracketed.append(contentId.view());
    bracketed.push_back('>');
    pidfPart.headers.append("Content-ID", bracketed.view());
    pidfPart.body = pidf;
    const krel::string boundary = body.generate_boundary();
    krel::string text;
    body.format(text, boundary.view());

    set_attribute(contentType, "type", "multipart/mixed");
    set_attribute(child_add(contentType, "Params"), "boundary", boundary.view());
    child_add(message, "Body").data = krel::stable_array<char>(text.view());
    krel::string geolocation("<cid:");
    geolocation.append(contentId.view());
    geolocation.push_back('>');
    child_add(headers, "Geolocation").data = krel::stable_array<char>(geolocation.view());
    child_add(headers, "Geolocation-Routing").data = krel::stable_array<char>("yes");
}

void Call::undoTranslatedAddressRewriting(Shared& engine, krel::sdp::session_description& description,
                                          const tree& message) {
    krel::network::address local;
    // Only the IPv4 side of a 464XLAT client (RFC 6877: 192.0.0.0/29) receives translated messages.
    if (!readAddress(local, attribute(message, "localhost")) || local.has_ipv6() ||
        (local.ipv4 & 0xFFFFFFF8u) != 0xC0000000u)
        return;
    krel::network::address remote;
    if (!readAddress(remote, attribute(message, "host")) || remote.has_ipv6() || remote.ipv4 == 0)
        return;
    if (description.connection)
        undoAddressRewriting(engine, *description.connection, local, remote);
    for (krel::sdp::media_description& media : description.media)
        for (krel::sdp::connection& connection : media.connections)
            undoAddressRewriting(engine, connection, local, remote);
}

} // namespace Sip
