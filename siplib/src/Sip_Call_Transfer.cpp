// Call transfer (RFC 3515 REFER, RFC 3891 Replaces, RFC 3892 Referred-By) in its three roles: the
// transferor sends the REFER and waits for its outcome, the transferee holds a received REFER for the
// layer above and reports the new call's progress back in NOTIFY requests, and the transfer target
// recognises the dialog a Replaces header names.

#include "Sip_Call.h"

#include <string_view>

#include "krel_incident.h"
#include "krel_mime.h"
#include "krel_multipart.h"
#include "sip/sip_parser.h"
#include "sip/sip_writer.h"

namespace Sip {

namespace {

using text = krel::array_const_ref<char>;

// Unanswered progress NOTIFYs of ours beyond which provisional reports are dropped: a new call that
// keeps ringing (a 180 after every 180) must not pile up requests towards a transferor that does not
// answer them. The final status always goes, since it ends the subscription.
constexpr std::int32_t provisionalProgressLimit = 16;
// How long the transferee has to report the final status of its new call once it accepted our REFER.
constexpr std::int32_t transferConfirmationTimeoutMs = 30000;

bool beginsWith2(text code) noexcept { return !code.empty() && code[0] == '2'; }

bool isDigit(char c) noexcept { return c >= '0' && c <= '9'; }

// The status code of a sipfrag's status line (RFC 3515 section 2.4.5, RFC 3261 section 25.1:
// "SIP/" 1*DIGIT "." 1*DIGIT SP 3DIGIT, then a blank or the end of the line); empty for anything else,
// which is then no status at all.
text sipfragStatusCode(text fragment) noexcept {
    const std::int32_t size = fragment.size();
    if (size < 4 || fragment.sub(0, 4) != text("SIP/"))
        return {};
    std::int32_t p = 4;
    const auto digits = [&] {
        const std::int32_t start = p;
        while (p < size && isDigit(fragment[p]))
            ++p;
        return p > start;
    };
    if (!digits() || p >= size || fragment[p] != '.')
        return {};
    ++p;
    if (!digits() || p >= size || fragment[p] != ' ')
        return {};
    ++p;
    if (size - p < 3 || !isDigit(fragment[p]) || !isDigit(fragment[p + 1]) || !isDigit(fragment[p + 2]))
        return {};
    const std::int32_t end = p + 3;
    if (end < size && fragment[end] != ' ' && fragment[end] != '\r' && fragment[end] != '\n')
        return {};
    return fragment.sub(p, 3);
}

// Control characters (C0 and DEL) in an embedded header would reach the header of the INVITE the
// layer above makes from it: a CR LF there starts a header of the peer's choosing.
bool hasControlCharacter(text value) noexcept {
    for (const char c : value)
        if (static_cast<unsigned char>(c) < 0x20 || c == 0x7f)
            return true;
    return false;
}

// Whether the header goes out as one line that a parser with the usual limits reads: a longer one is
// refused by the peer (our own parser among them), and the REFER with it would only fail there.
bool fitsOneLine(const tree& header) {
    krel::string line;
    header_writer_for(header.name.view())(line, header, false);
    return line.size() + 2 <= parser_limits().line;
}

bool isSipfragType(text type) {
    krel::mime::content_type parsed;
    return parsed.parse(type) && parsed.is_message() && parsed.has_subtype("sipfrag");
}

// The sipfrag of a NOTIFY: the body itself, or the last sipfrag part of a multipart body.
krel::string sipfragOf(const tree& notify) {
    const tree& contentType = child(child(notify, "Headers"), "Content-Type");
    const text type = attribute(contentType, "type");
    const text body = child(notify, "Body").data.view();
    if (isSipfragType(type))
        return krel::string(body);
    krel::mime::content_type parsed;
    if (!parsed.parse(type) || !parsed.is_multipart())
        return {};
    const text boundary = attribute(child(contentType, "Params"), "boundary");
    krel::mime::multipart parts;
    if (boundary.empty() || !parts.parse(body, boundary))
        return {};
    for (std::int32_t i = parts.parts.size(); i-- > 0;) {
        const krel::mime::multipart::part& part = *parts.parts[i];
        const krel::mime::parameter* partType = part.headers.find("Content-Type");
        if (partType && isSipfragType(partType->value.view()))
            return part.body;
    }
    return {};
}

// The three dialog texts of a call that has no dialog yet, from the headers it saved last.
struct SavedDialogTexts {
    text callId;
    text fromTag;
    text toTag;
};

SavedDialogTexts savedDialogTexts(const tree& saved) {
    // The saved record is the "Headers" node itself; a whole message is accepted as well.
    const tree& headers = child(saved, "Headers").name.empty() ? saved : child(saved, "Headers");
    const tree& callId = child(headers, "Call-ID");
    return {callId.data.view(), attribute(child(child(headers, "From"), "Params"), "tag"),
            attribute(child(child(headers, "To"), "Params"), "tag")};
}

} // namespace

// ---- transferor

std::optional<Call::ReplacesKey> Call::replacesKeyOf(Call& other) {
    KREL_ASSERT_SEQUENCE(_sequence);
    trace("Sip::Call::replacesKeyOf");
    ReplacesKey key;
    if (other._dialog) {
        // The peer of the other dialog reads the key from its own side: its local tag is our remote one.
        const DialogId& id = other._dialog->id();
        key = {krel::string(id.callId.view()), krel::string(id.remoteTag.view()), krel::string(id.localTag.view())};
    } else if (other._state == State::Ringing) {
        const SavedDialogTexts saved = savedDialogTexts(other._savedHeaders);
        key = {krel::string(saved.callId), krel::string(saved.toTag), krel::string(saved.fromTag)};
    } else {
        return std::nullopt;
    }
    if (key.callId.empty() || key.toTag.empty() || key.fromTag.empty())
        return std::nullopt;
    return key;
}

bool Call::canTransferTo(Call& other) {
    KREL_ASSERT_SEQUENCE(_sequence);
    trace("Sip::Call::canTransferTo");
    return _state == State::Established && !_transfer.completion &&
           (other._state == State::Ringing || other._state == State::Established) && replacesKeyOf(other).has_value();
}

void Call::transferTo(const Uri& target, Call& other, TransferCompletion completion) {
    KREL_ASSERT_SEQUENCE(_sequence);
    trace("Sip::Call::transferTo");
    const std::optional<ReplacesKey> key = replacesKeyOf(other);
    if (!key) {
        // A Replaces with missing parts would name no dialog, and the peer would place a second call
        // instead of replacing the other one: the attended transfer fails here.
        if (_transfer.completion) {
            _transfer.refer.reset();
            finishTransfer();
        }
        _transfer.completion = std::move(completion);
        _transfer.referResultCode = krel::string();
        _transfer.transferResultCode = krel::string();
        finishTransfer();
        return;
    }
    krel::string replaces(key->callId.view());
    replaces.append(text(";to-tag="));
    replaces.append(key->toTag.view());
    replaces.append(text(";from-tag="));
    replaces.append(key->fromTag.view());
    transferTo(target, replaces.view(), std::move(completion));
}

void Call::transferTo(const Uri& target, text_ref replaces, TransferCompletion completion) {
    KREL_ASSERT_SEQUENCE(_sequence);
    trace("Sip::Call::transferTo");
    // The completion of a transfer that a newer one replaces still runs once, as promised.
    if (_transfer.completion) {
        _transfer.refer.reset();
        finishTransfer();
    }
    const text scheme = _engine->sipScheme();
    krel::auto_ptr<tree> request = newRequest("REFER");
    if (request) {
        tree& headers = child_add(*request, "Headers");
        tree& referTo = child_add(headers, "Refer-To");
        target.writeNameAddr(referTo, scheme);
        // RFC 3891 section 5: the Replaces travels as a header of the Refer-To URI.
        if (!replaces.empty())
            set_attribute(child_add(child_add(referTo, "Uri"), "Headers"), "Replaces", replaces);
        // No Call-ID or tag holds a control character (RFC 3891 section 6, RFC 3261 section 25.1):
        // a Replaces with one names no dialog, and the transferee that unescapes it would write a CR LF
        // of the layer above into the header block of its INVITE. Such a transfer, and one whose
        // Refer-To the peer cannot read, fails here without a REFER.
        const bool unsendable = hasControlCharacter(replaces) || !fitsOneLine(referTo);
        Uri referrer;
        if (_parameters && _parameters->identities && !_parameters->identities->fromTo.isEmpty()) {
            referrer = _parameters->identities->fromTo;
        } else {
            const Settings& settings = _engine->settings();
            referrer.displayName = settings.Optional_.UserDisplayName;
            referrer.user = settings.UserName;
            referrer.host = settings.Domain;
            referrer.port = settings.Optional_.DomainPort;
        }
        referrer.writeNameAddr(child_add(headers, "Referred-By"), scheme);
        if (unsendable) {
            if (auto s = krel::incident::log_debug(KREL_LOCATION, _logContext.view()))
                s.message("Sip::Call::transferTo\nThe Refer-To cannot be sent; the transfer fails.");
            request.reset();
        }
    }
    _transfer.completion = std::move(completion);
    _transfer.referResultCode = krel::string();
    _transfer.transferResultCode = krel::string();
    if (request && _dialog)
        _transfer.refer = _dialog->writeClientRequest(std::move(request),
                                                      Shared::ResponseHandler(this, &Call::referResponseHandler),
                                                      Shared::ErrorHandler(this, &Call::referErrorHandler));
    // Nothing went out (no dialog, or the peer does not allow REFER): the transfer has failed.
    if (!_transfer.refer)
        finishTransfer();
}

void Call::referResponseHandler(krel::auto_ptr<tree>, krel::auto_ptr<tree> response) {
    KREL_ASSERT_SEQUENCE(_sequence);
    trace("Sip::Call::referResponseHandler");
    if (!response)
        return;
    saveHeaders(*response);
    const text code = attribute(*response, "code");
    if (!code.empty() && code[0] == '1')
        return;
    _transfer.refer.reset();
    _transfer.referResultCode = krel::string(code);
    if (!_engine->settings().Optional_.WaitForTransferConfirmation)
        _transfer.transferResultCode = krel::string(text("200"));
    if (beginsWith2(code) && _transfer.transferResultCode.empty())
        _transfer.source.post_delayed(krel::make_message([this, round = _transferRound] {
                                          if (round == _transferRound)
                                              transferToTimeout();
                                      }),
                                      transferConfirmationTimeoutMs);
    else
        finishTransfer();
}

void Call::referErrorHandler(krel::shared_ptr<const krel::error_stack> errors) {
    KREL_ASSERT_SEQUENCE(_sequence);
    trace("Sip::Call::referErrorHandler");
    _transfer.refer.reset();
    if (auto s = krel::incident::log_debug(KREL_LOCATION, _logContext.view())) {
        s.message("Sip::Call::referErrorHandler\nREFER request failed.");
        s.add_field("Call State", text(stateName(_state)));
        if (errors)
            s.add_field("Error", *errors);
    }
    finishTransfer();
}

void Call::transferToTimeout() {
    KREL_ASSERT_SEQUENCE(_sequence);
    trace("Sip::Call::transferToTimeout");
    finishTransfer();
}

void Call::finishTransfer() {
    KREL_ASSERT_SEQUENCE(_sequence);
    trace("Sip::Call::finishTransfer");
    // Not a cancel of the whole source: the completion of an earlier transfer that ended in this same
    // turn may still be queued there, and it must run.
    ++_transferRound;
    if (!_transfer.completion)
        return;
    const bool outcome = beginsWith2(_transfer.referResultCode.view()) && beginsWith2(_transfer.transferResultCode.view());
    _transfer.source.post(krel::make_message([completion = _transfer.completion, outcome] { completion(outcome); }));
    _transfer.completion.reset();
}

void Call::readTransferProgress(const tree& notify) {
    KREL_ASSERT_SEQUENCE(_sequence);
    trace("Sip::Call::readTransferProgress");
    const krel::string fragment = sipfragOf(notify);
    const text code = sipfragStatusCode(fragment.view());
    if (code.empty())
        return;
    // Provisional progress, and a challenge the transferee is about to answer, leave the transfer going.
    if (code[0] == '1' || code == text("401"))
        return;
    _transfer.transferResultCode = krel::string(code);
    if (!_transfer.referResultCode.empty())
        finishTransfer();
}

// ---- transferee

void Call::serverRequestREFER(id_type requestId, krel::auto_ptr<tree> request) {
    KREL_ASSERT_SEQUENCE(_sequence);
    trace("Sip::Call::serverRequestREFER");
    if (!request)
        return;
    const auto answer = [&](text code, text phrase) {
        if (_dialog)
            _dialog->writeServerResponse(requestId, createResponse(*_engine, code, phrase, *request));
    };
    if (_transfer.heldRefer) {
        answer("491", "Request Pending");
        return;
    }
    if (!_transfer.offered.holds()) {
        answer("488", "Not Acceptable Here");
        return;
    }
    const tree& headers = child(*request, "Headers");
    const tree& referTo = child(headers, "Refer-To");
    const tree& referredBy = child(headers, "Referred-By");
    const tree& referToUri = child(referTo, "Uri");
    const tree& referredByUri = child(referredBy, "Uri");
    // Referred-By is optional (RFC 3515 section 2.4.2 leaves it to RFC 3892, which makes it a
    // choice of the referrer): peers that send none are followed, and the new INVITE then carries
    // none. One that is sent must name somebody.
    const bool referrerUnusable =
        !referredBy.empty() && (attribute(referredByUri, "user").empty() || attribute(referredByUri, "host").empty());
    if (attribute(referToUri, "user").empty() || attribute(referToUri, "host").empty() || referrerUnusable) {
        answer("400", "Bad Request");
        return;
    }
    for (const krel::xml::attribute& embedded : child(referToUri, "Headers").attributes)
        if (same_nocase(embedded.name.view(), "Replaces") && hasControlCharacter(embedded.value.view())) {
            answer("400", "Bad Request");
            return;
        }
    const text scheme = _engine->sipScheme();
    _transfer.target = Uri();
    _transfer.target.readNameAddr(referTo, scheme);
    _transfer.referrer = Uri();
    if (!referredBy.empty())
        _transfer.referrer.readNameAddr(referredBy, scheme);
    _transfer.replaces = tree();
    for (const krel::xml::attribute& embedded : child(referToUri, "Headers").attributes) {
        if (!same_nocase(embedded.name.view(), "Replaces"))
            continue;
        // Kept in the form the message writer reads ("call-id" and the tag parameters), with the text
        // as received beside it.
        tree parsed(shared_name("Headers"));
        if (find_header("Replaces").parser(parsed, "Replaces", embedded.value.view()))
            _transfer.replaces = child(parsed, "Replaces");
        _transfer.replaces.name = shared_name("Replaces");
        _transfer.replaces.data = embedded.value;
        break;
    }
    _transfer.heldReferId = requestId;
    _transfer.heldRefer = std::move(request);
    _transfer.offered.post();
}

void Call::notifyTransferOffered(krel::auto_ptr<krel::message> notice) {
    KREL_ASSERT_SEQUENCE(_sequence);
    trace("Sip::Call::notifyTransferOffered");
    _transfer.offered.cancel_all();
    if (notice)
        notice->stamp_origin(KREL_LOCATION);
    _transfer.offered = std::move(notice);
}

void Call::cancelTransferOffered() {
    KREL_ASSERT_SEQUENCE(_sequence);
    trace("Sip::Call::cancelTransferOffered");
    _transfer.offered.reset();
}

const Uri& Call::transferOffer() {
    KREL_ASSERT_SEQUENCE(_sequence);
    trace("Sip::Call::transferOffer");
    return _transfer.target;
}

Call::TransferContext Call::acceptTransferOffer() {
    KREL_ASSERT_SEQUENCE(_sequence);
    trace("Sip::Call::acceptTransferOffer");
    TransferContext context;
    if (!_transfer.heldRefer)
        return context;
    if (_dialog)
        _dialog->writeServerResponse(_transfer.heldReferId,
                                     createResponse(*_engine, "202", "Accepted", *_transfer.heldRefer));
    _transfer.heldRefer.reset();
    _transfer.heldReferId = 0;
    context.call = link();
    context.referrer = _transfer.referrer;
    context.replaces = _transfer.replaces;
    return context;
}

void Call::rejectTransferOffer() {
    KREL_ASSERT_SEQUENCE(_sequence);
    trace("Sip::Call::rejectTransferOffer");
    if (!_transfer.heldRefer)
        return;
    if (_dialog)
        _dialog->writeServerResponse(_transfer.heldReferId,
                                     createResponse(*_engine, "488", "Not Acceptable Here", *_transfer.heldRefer));
    _transfer.heldRefer.reset();
    _transfer.heldReferId = 0;
}

// RFC 3515 section 2.4.4: the implicit subscription reports each response of the new call's INVITE
// as a sipfrag of its status line, and ends with the final one.
void Call::notifyInviteResponse(const tree& response) {
    KREL_ASSERT_SEQUENCE(_sequence);
    trace("Sip::Call::notifyInviteResponse");
    if (!_dialog)
        return;
    const text code = attribute(response, "code");
    const bool provisional = !code.empty() && code[0] == '1';
    if (provisional) {
        std::int32_t outstanding = 0;
        for (const krel::auto_ptr<RequestSlot>& slot : _notifyRequests)
            outstanding += slot->request ? 1 : 0;
        if (outstanding >= provisionalProgressLimit)
            return;
    }
    krel::auto_ptr<tree> request = newRequest("NOTIFY");
    if (!request)
        return;
    tree& headers = child_add(*request, "Headers");
    set_attribute(child_add(headers, "Event"), "package", "refer");
    set_attribute(child_add(headers, "Subscription-State"), "state",
                  provisional ? text("active") : text("terminated"));
    set_attribute(child_add(headers, "Content-Type"), "type", "message/sipfrag");
    const text version = attribute(response, "version");
    krel::string fragment(version.empty() ? text("SIP/2.0") : version);
    fragment.push_back(' ');
    fragment.append(code);
    fragment.push_back(' ');
    fragment.append(attribute(response, "phrase"));
    fragment.append(text("\r\n"));
    child_add(*request, "Body").data = krel::stable_array<char>(std::move(fragment));
    writeNOTIFY(std::move(request));
}

// ---- transfer target

bool Call::replacesMatch(const ReplacesKey& key) {
    KREL_ASSERT_SEQUENCE(_sequence);
    trace("Sip::Call::replacesMatch");
    if (_dialog) {
        const DialogId& id = _dialog->id();
        return id.callId.view() == key.callId.view() && id.localTag.view() == key.toTag.view() &&
               id.remoteTag.view() == key.fromTag.view();
    }
    if (_state != State::Trying && _state != State::Ringing)
        return false;
    const SavedDialogTexts saved = savedDialogTexts(_savedHeaders);
    if (saved.callId.empty() || saved.fromTag.empty() || saved.toTag.empty())
        return false;
    return saved.callId == key.callId.view() && saved.fromTag == key.toTag.view() && saved.toTag == key.fromTag.view();
}

} // namespace Sip
