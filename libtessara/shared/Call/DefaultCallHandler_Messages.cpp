// Outgoing message events: the dial action chosen for a message decides what becomes of it. The
// messaging actions ("text", "forceOffnetText", "off" and an empty one) send it through the
// registration agents; "copyNumber" copies the first party's address. The actions that turn a
// message into calls, sheets or the branded client are refused until they are built.

#include "krel_random_fortuna.h"

#include "shared/Account/AccountService.h"
#include "shared/AppInterfaces/SoftphoneAppInterface.h"
#include "shared/Call/DefaultCallHandler.h"
#include "shared/Contacts/SmartContacts.h"
#include "shared/EventHistory/EventHistoryStorage.h"
#include "shared/EventHistory/EventStream.h"
#include "shared/Registrator/Account.h"

#include <string_view>
#include <utility>

namespace Ids = Rurezizer::DialAction::Ids;

namespace {

constexpr char messageDialActionKind[] = "msg";
constexpr char encryptionKeyKey[] = "encryptionKey";
constexpr std::int32_t attachmentKeyBytes = 16;
constexpr std::uint32_t attachmentComplete = 2;
// Failure codes of a message that cannot go: no network, or none that may carry the account's
// communication.
constexpr std::int32_t failedNoNetwork = 1;
constexpr std::int32_t failedCommunicationNotAllowed = 2;

bool sendsTheMessage(std::string_view id) {
    return id.empty() || id == Ids::text || id == Ids::forceOffnetText || id == Ids::off;
}

// Each party's smart contact, when the interface knows one and the action allows it; otherwise the
// party goes to its own address.
void applySmartContacts(Rurezizer::EventHistory::MessageEvent& event, Rurezizer::Contacts::SmartContactsInterface* smart,
                        bool forceOffnet) {
    const krel::string key{krel::string_ref(Rurezizer::EventHistory::RemoteUser::smartUriKey)};
    const bool inUse = smart && smart->inUse();
    for (Rurezizer::EventHistory::RemoteUser& party : event.remoteUsers) {
        krel::generic_peer_address contact;
        if (inUse && !forceOffnet)
            contact = smart->peerAddressFor(krel::generic_peer_address::parse(krel::string(party.transportUri.view())));
        if (contact.kind == krel::generic_peer_address::none) {
            if (party.attributes.contains(key)) {
                party.attributes.erase(key);
                party.markModified();
                event.markModified();
            }
            continue;
        }
        party.attributes[key].value = contact.text;
        party.markModified();
        event.markModified();
    }
}

// A transfer cut off by an exit starts again; every attachment still to be sent gets its own key.
void prepareAttachments(Rurezizer::EventHistory::MessageEvent& event) {
    event.resetInterruptedAttachments();
    for (Rurezizer::EventHistory::EventAttachment& attachment : event.attachments) {
        if (attachment.status == attachmentComplete || attachment.attributes.contains(krel::string(krel::string_ref(encryptionKeyKey))))
            continue;
        krel::array<unsigned char> bytes;
        bytes.resize(attachmentKeyBytes);
        krel::random::secure_bytes(bytes.data(), static_cast<std::size_t>(bytes.size()));
        krel::optional<krel::array<unsigned char>> key;
        key.emplace(std::move(bytes));
        attachment.setEncryptionKey(key);
        attachment.markModified();
        event.markModified();
    }
}

} // namespace

bool DefaultCallHandler::sendMessage(MessageEventPointer event, const krel::string& dialActionId, Completion) {
    assertSequence();
    if (!event)
        return false;
    const std::string_view id(dialActionId.view());
    if (id == Ids::copyNumber) {
        if (event->remoteUsers.empty() || !_appInterface)
            return false;
        return _appInterface->copyNumber(event->remoteUsers[0].transportUri);
    }
    if (!sendsTheMessage(id))
        return false;

    // The conversation stays loaded while the message is handed on, so that the event's writes
    // and the transport's find the same stream object.
    Rurezizer::EventHistory::StreamPointer stream;
    if (!event->streamKey.empty())
        stream = Rurezizer::EventHistory::EventStream::load(event->streamKey.view());
    if (Rurezizer::EventHistory::Storage* storage = Rurezizer::EventHistory::currentStorage())
        (void)storage->saveEvent(*event);

    krel::string accountId;
    if (const auto accounts = services().accounts.lock())
        if (const auto defaultId = accounts->getAccountId(Rurezizer::Account::DefaultAccountMarker{}))
            accountId = krel::string(defaultId->view());
    if (!canSendMessage(*event, accountId))
        return false;

    applySmartContacts(*event, environment().smartContacts(), id == Ids::forceOffnetText);
    event->clearGenericErrorCode();
    prepareAttachments(*event);

    if (environment().sendMessage(event))
        return true;
    if (_appInterface)
        _appInterface->messageSendingComplete(nullptr, event, false);
    if (messageSendingCompleteListener)
        messageSendingCompleteListener(nullptr, event, false);
    return false;
}

bool DefaultCallHandler::sendMessageWithParameters(MessageEventPointer event, CallParameters parameters, Completion) {
    const Rurezizer::DialAction::Id* found = parameters.find(krel::string_ref(messageDialActionKind));
    return sendMessage(std::move(event), found ? found->text : krel::string(), Completion());
}

bool DefaultCallHandler::canSendMessage(Rurezizer::EventHistory::MessageEvent& event, krel::string_ref accountId) {
    const Registrator::Account* account = environment().accountById(accountId);
    if (!account)
        return false;
    if (!networkIsUp()) {
        event.setGenericErrorCode(failedNoNetwork);
        return false;
    }
    if (!environment().isCommunicationAllowed(*account)) {
        event.setGenericErrorCode(failedCommunicationNotAllowed);
        return false;
    }
    return true;
}
