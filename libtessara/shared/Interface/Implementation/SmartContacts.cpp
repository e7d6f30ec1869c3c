#include "shared/Interface/Implementation/SmartContacts.h"

#include "shared/Contacts/SmartContacts.h"
#include "shared/Interface/Observer.h"
#include "shared/PreferenceKeys/LibtessaraSharedKeys.h"
#include "shared/SdkServiceHolder.h"
#include "shared/SmartContacts/SmartContactsService.h"
#include "shared/SoftphoneContext.h"

#include <string_view>

namespace Rurezizer {

using Rurezizer::Contacts::ChangeListeners;
using Rurezizer::Contacts::SmartContactsInterface;

namespace {

// The context's smart contacts, or null without a context.
SmartContactsInterface* current() {
    Context* context = Context::currentOrNull();
    return context ? &context->smartContacts() : nullptr;
}

bool permittedText(std::string_view text) noexcept {
    return text == "1" || (text.size() == 2 && (text[0] | 0x20) == 'o' && (text[1] | 0x20) == 'n');
}

} // namespace

Instance::Contacts::Smart::~Smart() = default;

Implementation::Contacts::Smart::Smart(Implementation& facade) : _facade(facade) {
    if (SmartContactsInterface* smart = current()) {
        smart->changeListeners().add(ChangeListeners::ownerKey(this), [this] {
            if (Observer* observer = _facade.observer())
                observer->onSmartContactsChanged();
        });
        _registeredOn = smart;
    }
}

Implementation::Contacts::Smart::~Smart() {
    if (SmartContactsInterface* smart = current())
        smart->changeListeners().remove(ChangeListeners::ownerKey(this));
    // The context may have moved on from the stand-in since; its registry lives for the process, so
    // a listener left there would call into this object after it is gone.
    SmartContactsInterface& inert = Rurezizer::Contacts::inertSmartContacts();
    if (_registeredOn == &inert)
        inert.changeListeners().remove(ChangeListeners::ownerKey(this));
}

const krel::json::dict* Implementation::Contacts::Smart::smartContactFor(krel::string_ref numberOrAddress) {
    // The agents' smart-contact caches are not kept in this build: no record is known.
    (void)numberOrAddress;
    return nullptr;
}

krel::generic_peer_address Implementation::Contacts::Smart::smartAddressFor(const krel::generic_peer_address& address) {
    SmartContactsInterface* smart = current();
    return smart ? smart->peerAddressFor(address) : krel::generic_peer_address();
}

bool Implementation::Contacts::Smart::isPermitted() {
    Context* context = Context::currentOrNull();
    if (!context)
        return false;
    try {
        const krel::string text = context->sharedKeys().smartContactsPermitted.getStringValue();
        return permittedText(std::string_view(text.data(), static_cast<std::size_t>(text.size())));
    } catch (const krel::exception&) {
        // The key service is gone (the SDK stops).
        return false;
    }
}

const krel::json::dict& Implementation::Contacts::Smart::allSmartContacts() {
    static const krel::json::dict* const none = new krel::json::dict();
    return *none;
}

void Implementation::Contacts::Smart::refresh() {}

krel::handle2 Implementation::Contacts::Smart::sendInvitations(const krel::array<krel::string>& invitees,
                                                               const krel::string& message,
                                                               Invite::Request::Completion completion) {
    krel::shared_ptr<SmartContacts::SmartContactsService> service;
    try {
        service = SdkServiceHolder::get<SmartContacts::SmartContactsService>().lock();
    } catch (const krel::exception&) {
    }
    if (!service)
        return {};
    const krel::shared_ptr<Invite::Request> request = service->invite(invitees, message, std::move(completion));
    return request ? krel::handle2(request) : krel::handle2();
}

} // namespace Rurezizer
