/*
 * Blocks and unblocks users by editing marked entries in the service-wide do-not-disturb plan, and
 * writes moderation links. Each block, unblock or query first loads the plan into a local
 * DndDataManager through reload, so no copy of it is kept between calls. Changes go through store,
 * which hands the whole plan back, saves the settings and only then tells the bus and the
 * listeners. The services arrive in acquire_dependencies; until then reload fails and nothing can
 * be blocked. The link writer touches neither the plan nor the services.
 */
#include "gui/shared/ContentModeration/Impl/ContentModerationServiceImpl.h"

#include "krel_incident.h"
#include "krel_url.h"
#include "shared/Events/Events.h"
#include "shared/Events/GenericBus.h"
#include "shared/OfficeHours/DndDataManager.h"
#include "shared/OfficeHours/DndService.h"
#include "shared/PreferenceKeys/PrefKeySettingsService.h"
#include "shared/PreferenceKeys/Settings.h"
#include "shared/SdkServiceHolder.h"

namespace Rurezizer {

namespace {

// An absent address counts as unusable, so callers may dereference the optional once this returns
// true.
bool usable(const krel::optional<krel::generic_peer_address>& address) {
    return address && (address->kind == krel::generic_peer_address::phone_number ||
                       address->kind == krel::generic_peer_address::uri);
}

// The comment is the only mark that separates a blocked user from other entries of the plan;
// without this test, unblocking could delete a do-not-disturb rule that merely lists the same
// number.
bool isBlockedUserEntry(const DndEntry& entry) {
    return entry.comment.view() == krel::array_const_ref<char>(ContentModerationServiceImpl::blockedUserComment);
}

// Texts must be equal as they stand: nothing is normalised here, so both sides have to come from
// the same address parsing. An empty address list matches no entry.
bool listsAny(const DndEntry& entry, const krel::array<krel::string>& addresses) {
    for (const DndContactInfo& contact : entry.contacts)
        for (const krel::string& address : addresses)
            if (contact.phone.text.view() == address.view())
                return true;
    return false;
}

bool blocked(const DndDataManager& plan, krel::array_const_ref<char> address) {
    for (const DndEntry& entry : plan.entries())
        if (isBlockedUserEntry(entry))
            for (const DndContactInfo& contact : entry.contacts)
                if (contact.phone.text.view() == address)
                    return true;
    return false;
}

void appendEncoded(krel::string& out, krel::array_const_ref<char> text) {
    // Only ASCII letters and digits pass: a "+" of a number must reach the link as "%2B".
    krel::url::append_encoded(out, text, krel::url_encoding(krel::array_const_ref<char>(), false));
}

} // namespace

void ContentModerationServiceImpl::registerService(krel::service_collection& bundle) {
    bundle.register_service(
        krel::service_definition::make<ContentModerationServiceImpl, ContentModerationService>([] {
            return krel::shared_ptr<krel::service_base>(krel::make_shared<ContentModerationServiceImpl>());
        }));
}

// With this lookup a user known only by a contact reference ends as NothingToBlock. The bus is
// looked up on each announcement rather than held, and the announcement is skipped when the bus is
// gone.
ContentModerationServiceImpl::Environment ContentModerationServiceImpl::defaultEnvironment() {
    Environment environment;
    // The contact storage of this build keeps no contacts.
    environment.findContact = krel::callback<krel::optional<StoredContact>(const ContactReference&)>(
        [](const ContactReference&) { return krel::optional<StoredContact>(); });
    environment.announce = krel::callback<void()>([] {
        if (const auto bus = SdkServiceHolder::get<Events::SdkBus>().lock())
            bus->post(Events::SdkEvent(Events::Event::SettingsChanged{}));
    });
    return environment;
}

ContentModerationServiceImpl::ContentModerationServiceImpl(Environment environment)
    : _environment(std::move(environment)) {}

// Only weak references are kept, so every use has to lock them and cope with a service that has
// gone.
void ContentModerationServiceImpl::acquire_dependencies(const krel::service_resolver* resolver) {
    _dnd = resolver->resolve<Dnd::Service>();
    _settings = resolver->resolve<PreferenceKeys::PrefKeySettingsService>();
}

// On false the plan was not filled. Callers must stop there, since storing the still empty plan
// would replace all the entries the service holds.
bool ContentModerationServiceImpl::reload(DndDataManager& plan) {
    const auto dnd = _dnd.lock();
    if (!dnd)
        return false;
    plan.fromXml(dnd->getGlobalDndPlan());
    return true;
}

bool ContentModerationServiceImpl::store(const DndDataManager& plan) {
    const auto dnd = _dnd.lock();
    if (!dnd)
        return false;
    dnd->setGlobalDndPlan(plan.toXml());
    // Missing settings count as a failed save, because the change would not outlast the process.
    const auto settings = _settings.lock();
    ::PreferenceKeys::Settings* store = settings ? settings->settings() : nullptr;
    if (store == nullptr || !store->save()) {
        if (auto s = krel::incident::log_warning(KREL_LOCATION))
            s.message("Failed to save the blocked users");
        return false;
    }
    // Announcing comes after the save, so a failed save notifies nobody, and a listener that asks
    // isUserBlocked reads the plan with the change in it.
    if (_environment.announce)
        _environment.announce();
    _listeners.invokeAll();
    return true;
}

// Gathers the direct address and the contact's numbers together, whereas blockUser looks at the
// contact only when the address is unusable. A user with a number and a stored contact of two
// phones yields three texts. Stored phones pass through the same parse as in blockUser, so that
// they compare equal to what it wrote.
krel::array<krel::string> ContentModerationServiceImpl::addressesOf(const User& user) {
    krel::array<krel::string> out;
    if (usable(user.address))
        out.push_back(user.address->text);
    if (user.contact && _environment.findContact)
        if (const krel::optional<StoredContact> contact = _environment.findContact(*user.contact))
            for (const krel::string& phone : contact->phones)
                out.push_back(krel::generic_peer_address::parse(phone).text);
    return out;
}

ContentModerationService::BlockResult ContentModerationServiceImpl::blockUser(const User& user) {
    DndDataManager plan;
    if (!reload(plan))
        return BlockResult::Failed;
    // A single entry carries all the user's new addresses. Weekdays 127 is 1+2+4+8+16+32+64, one
    // bit for each of the seven days.
    DndEntry entry;
    entry.enabled = true;
    entry.from = krel::string(krel::array_const_ref<char>("00:00"));
    entry.to = krel::string(krel::array_const_ref<char>("23:59"));
    entry.weekdays = 127;
    entry.comment = krel::string(krel::array_const_ref<char>(blockedUserComment));
    entry.unknownContact = false;
    // Tells "no address at all" from "addresses found, but blocked already"; in both cases the
    // entry ends up without contacts.
    bool known = false;
    if (usable(user.address)) {
        known = true;
        if (!blocked(plan, user.address->text.view())) {
            DndContactInfo contact;
            contact.name = user.name && !user.name->empty() ? *user.name : krel::string(krel::array_const_ref<char>("Untitled"));
            contact.phone = *user.address;
            entry.contacts.push_back(std::move(contact));
        }
    } else if (user.contact) {
        // The lookup callback may be unset in a custom environment, which counts as a contact
        // nobody stores.
        const krel::optional<StoredContact> stored =
            _environment.findContact ? _environment.findContact(*user.contact) : krel::optional<StoredContact>();
        if (stored) {
            // Taken before blocked numbers are filtered out: with two phones both blocked, known
            // stays true and the result is AlreadyBlocked. With one of the two blocked, the new
            // entry lists just the other.
            known = !stored->phones.empty();
            for (const krel::string& phone : stored->phones) {
                DndContactInfo contact;
                contact.name = stored->displayName;
                contact.phone = krel::generic_peer_address::parse(phone);
                if (blocked(plan, contact.phone.text.view()))
                    continue;
                contact.identifier = user.contact->identifier;
                contact.source = user.contact->source;
                entry.contacts.push_back(std::move(contact));
            }
        }
        if (!known)
            if (auto s = krel::incident::log_warning(KREL_LOCATION)) {
                s.message("Cannot block a contact that has no number or is not stored");
                s.add_field("Identifier", user.contact->identifier);
            }
    }
    // This test has to precede the one for an empty entry, which would otherwise report a user
    // without addresses as already blocked.
    if (!known)
        return BlockResult::NothingToBlock;
    if (entry.contacts.empty())
        return BlockResult::AlreadyBlocked;
    plan.addEntry(entry);
    return store(plan) ? BlockResult::Blocked : BlockResult::Failed;
}

bool ContentModerationServiceImpl::unblockUser(const User& user) {
    DndDataManager plan;
    if (!reload(plan))
        return false;
    const krel::array<krel::string> addresses = addressesOf(user);
    if (addresses.empty())
        return false;
    bool removed = false;
    // Runs from the last index down, so a removal shifts only entries already visited. With three
    // entries i takes 2, 1, 0; with none the body is skipped.
    for (std::int32_t i = plan.count(); i-- > 0;) {
        const DndEntry& entry = plan.entries()[i];
        if (isBlockedUserEntry(entry) && listsAny(entry, addresses)) {
            // The whole entry goes, so other numbers of the same contact listed in it are
            // unblocked too. The entry reference must not be used after this call.
            plan.removeEntry(i);
            removed = true;
        }
    }
    // Without a match nothing is written and no listener is called.
    return removed && store(plan);
}

// One blocked address is enough for true, so blockUser may still add the remaining numbers of a
// user reported as blocked. An unavailable plan reads as not blocked.
bool ContentModerationServiceImpl::isUserBlocked(const User& user) {
    DndDataManager plan;
    if (!reload(plan))
        return false;
    const krel::array<krel::string> addresses = addressesOf(user);
    for (const DndEntry& entry : plan.entries())
        if (isBlockedUserEntry(entry) && listsAny(entry, addresses))
            return true;
    return false;
}

krel::string ContentModerationServiceImpl::moderationUrl(Action action, const krel::optional<User>& user,
                                                         const krel::array<std::pair<krel::string, krel::string>>& extra) {
    krel::string out(krel::array_const_ref<char>("app:content_moderation"));
    // The bare link drops the extra pairs as well.
    if (action == Action::None || !user)
        return out;
    switch (action) {
    case Action::Block:
        out.append(krel::array_const_ref<char>("/block_user"));
        break;
    case Action::Unblock:
        out.append(krel::array_const_ref<char>("/unblock_user"));
        break;
    default:
        out.append(krel::array_const_ref<char>("/report_user"));
        break;
    }
    // The map sorts the keys and the array under each keeps insertion order. Blocking a user named
    // Ann at +12 gives "app:content_moderation/block_user?name=Ann&uri=%2B12".
    krel::array_map<krel::string, krel::array<krel::string>> parameters;
    if (usable(user->address))
        parameters[krel::string(krel::array_const_ref<char>("uri"))].push_back(user->address->text);
    if (user->name && !user->name->empty())
        parameters[krel::string(krel::array_const_ref<char>("name"))].push_back(*user->name);
    // Identifier and source are written as a pair or not at all.
    if (user->contact && !user->contact->identifier.empty() && user->contact->source) {
        parameters[krel::string(krel::array_const_ref<char>("contact_id"))].push_back(user->contact->identifier);
        parameters[krel::string(krel::array_const_ref<char>("contact_source"))].push_back(
            krel::string(user->contact->source->to_string()));
    }
    // Extras come last, so under a shared key the user's own value stays first: name=Ann, then
    // name=x.
    for (const auto& [key, value] : extra)
        parameters[key].push_back(value);
    bool first = true;
    for (const auto& [key, values] : parameters)
        for (const krel::string& value : values) {
            out.push_back(first ? '?' : '&');
            first = false;
            appendEncoded(out, key.view());
            out.push_back('=');
            appendEncoded(out, value.view());
        }
    return out;
}

krel::handle2 ContentModerationServiceImpl::onBlockedUsersChanged(krel::callback<void()> listener) {
    return krel::handle2(_listeners.add(std::move(listener)));
}

} // namespace Rurezizer
