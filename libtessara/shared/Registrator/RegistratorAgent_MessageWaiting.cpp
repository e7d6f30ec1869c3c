// Message-waiting indication: the message-summary subscription while registered, and the summaries
// the user agent receives.

#include "Sip_MessageSummary.h"
#include "krel_incident.h"
#include "shared/Logs/SdkLogScope.h"
#include "shared/PreferenceKeys/LibtessaraSharedKeys.h"
#include "shared/Registrator/RegistratorAgent.h"

namespace Registrator {

// Keeps the account's voicemail status in step with the server. A Registered state subscribes
// anew, while NotRegistered, Unauthorized and an Error that is not repaired drop the subscription.
// Bodies of the summary type go to onMessageSummary, which parses them, replaces the stored status
// and raises the notice on a difference. Dropping the subscription leaves the last stored status
// as it was.
void Agent::dropMessageSummarySubscription() {
    _messageSummarySubscription.reset();
}

void Agent::subscribeForMessageSummary() {
    // Dropped ahead of the checks: when a setting has been switched off since the last call, the
    // early return leaves no old subscription running.
    dropMessageSummarySubscription();
    if (!_userAgent || !_keys || !preferenceBoolean(_keys->vmcheck.getStringValue().view()) ||
        !getAccount().subscribeForVoicemail)
        return;
    // A separate voicemail user replaces both the display name and the user part, but the host and
    // port stay the account's: username 100 with voicemail user 200 subscribes to 200 at the same
    // host.
    const bool ownUser = !getAccount().voiceMailSubscriptionUsername.empty();
    Sip::Uri target;
    target.scheme = krel::stable_array<char>(uriScheme().view());
    target.displayName = krel::stable_array<char>(ownUser ? getAccount().voiceMailSubscriptionUsername.view()
                                                          : getAccount().userDisplayName.view());
    target.user = krel::stable_array<char>(ownUser ? getAccount().voiceMailSubscriptionUsername.view()
                                                   : getAccount().username.view());
    target.host = krel::stable_array<char>(hostText().view());
    // Port 0 means none is configured, so the target's port is left unset.
    if (getAccount().host.port != 0)
        target.port = krel::stable_array<char>(std::string_view(std::to_string(getAccount().host.port)));
    krel::auto_ptr<Sip::Subscription::Parameters> parameters(new Sip::Subscription::Parameters());
    parameters->uri = target;
    parameters->to = target;
    parameters->package = krel::string("message-summary");
    parameters->accept.push_back(krel::string("application/simple-message-summary"));
    // The SIP layer hands the subscription's own notifications to the subscription, not to the user
    // agent's handler of the body type (which sees the unsolicited ones): both feed the summary, and
    // a summary heard twice is no change.
    _messageSummarySubscription = _userAgent->core().sipUserAgent().newSubscription(
        std::move(parameters), Sip::Subscription::TextCallback([this](krel::string type, krel::string body) {
            if (type.view() == krel::string_ref("application/simple-message-summary"))
                onMessageSummary(body.view());
        }));
}

void Agent::onMessageSummary(krel::string_ref body) {
    Sip::MessageSummary parsed;
    // A body that cannot be parsed keeps the previous status and raises nothing.
    if (!Sip::parseMessageSummary(parsed, body))
        return;
    MessageSummary summary;
    summary.newMessages = parsed.voice.newMessages;
    summary.oldMessages = parsed.voice.oldMessages;
    // Taken from the summary's own flag, not worked out from the voice counts, so the two may
    // disagree.
    summary.waiting = parsed.messagesWaiting;
    summary.known = true;
    const krel::string_ref ma = parsed.messageAccount.view();
    summary.account = messageAccountText(std::string_view(ma.data(), static_cast<std::size_t>(ma.size())),
                                         getAccount().host, std::string_view(getAccount().transport.data(),
                                                                         static_cast<std::size_t>(getAccount().transport.size())));
    // Compared before the move below overwrites the old status; the notice comes last, so its
    // listeners read the new one.
    const bool changed = !(summary == voicemailStatus());
    mutableVoicemailStatus() = std::move(summary);
    if (changed)
        raiseVoicemail();
}

} // namespace Registrator
