#include "shared/Registrator/DialledTarget.h"

#include <string_view>
#include <utility>

#include "krel_peer_address.h"
#include "shared/EventHistory/EventHistoryUtils.h"

namespace Registrator {

namespace {

using Rurezizer::EventHistory::CallEvent;

bool startsWithNocase(std::string_view text, std::string_view prefix) noexcept {
    if (text.size() < prefix.size())
        return false;
    for (std::size_t i = 0; i < prefix.size(); ++i) {
        const char c = text[i] >= 'A' && text[i] <= 'Z' ? static_cast<char>(text[i] - 'A' + 'a') : text[i];
        if (c != prefix[i])
            return false;
    }
    return true;
}

bool isTelephoneText(krel::string_ref text) noexcept {
    return startsWithNocase(std::string_view(text), "tel:") || krel::generic_peer_address::is_phone_number(text);
}

} // namespace

DialledTarget dialledTarget(CallEvent& event, const Account& account,
                            const std::function<krel::string(const krel::string&)>& rewrite) {
    DialledTarget out;
    out.forceOffnet = event.attribute(CallEvent::dialActionKey).value == krel::string_ref("forceOffnet");
    // An event without remote parties dials the placeholder party's "__dummy__".
    const Rurezizer::EventHistory::RemoteUser& party = Rurezizer::EventHistory::getRemoteUser(event);
    krel::string dialled = event.attribute(CallEvent::dialActionRewrittenTransportUriKey).value;
    if (dialled.empty())
        dialled = party.transportUri;
    krel::generic_peer_address target = krel::generic_peer_address::parse(std::move(dialled));

    const Rurezizer::EventHistory::Attribute& smartUri =
        Rurezizer::EventHistory::findAttribute(party.attributes, Rurezizer::EventHistory::RemoteUser::smartUriKey);
    if (!smartUri.value.empty() && !out.forceOffnet) {
        target = krel::generic_peer_address::parse(smartUri.value);
        out.smart = true;
    }
    if (target.kind == krel::generic_peer_address::phone_number &&
        account.uriSchemeForNumbers == krel::string_ref("tel")) {
        krel::string tel("tel:");
        tel.append(target.text);
        target = krel::generic_peer_address::parse(std::move(tel));
    }

    out.dial = rewrite(target.text);
    if (isTelephoneText(out.dial.view())) {
        const std::string_view view(out.dial.view());
        if (const std::size_t cut = view.find_first_of(",;"); cut != std::string_view::npos) {
            out.postDial = krel::string(view.substr(cut));
            out.dial = krel::string(view.substr(0, cut));
        }
    }
    event.setAttribute(CallEvent::rewrittenTransportUriKey, out.dial);
    return out;
}

} // namespace Registrator
