/*
 * Resolves a stream party to a known identity and remembers the answer. A match first builds a
 * cache key from the untouched party; a hit replaces the party, while a miss applies the domain
 * rules, runs the sources over the same party object, gives it a generic address if it has none
 * and stores the result. The sources communicate only through the party's fields and the returned
 * flags, so their order decides whose writes survive. The first store also registers change
 * listeners that empty the cache. Callers without a matcher of their own go through the current
 * one, which a scope object can replace for a while.
 */
#include "shared/EventHistory/ContactMatcher.h"

#include <string_view>
#include <utility>

#include "krel_exception.h"
#include "krel_network_address.h"
#include "shared/Contacts/ContactIndex.h"
#include "shared/CountryCode/CountryCodeDetector.h"
#include "shared/Contacts/QuickDialStorage.h"
#include "shared/Contacts/SmartContacts.h"
#include "shared/Mergeable/MergedTree.h"
#include "shared/PreferenceKeys/LibtessaraSharedKeys.h"
#include "shared/PreferenceKeys/PreferenceKeysService.h"
#include "shared/EventHistory/EventHistoryUtils.h"
#include "shared/SdkServiceHolder.h"
#include "shared/SoftphoneContext.h"

namespace Rurezizer::EventHistory {

namespace {

constexpr char keepDomainText[] = "keep_domain";
constexpr char quickDialPrefix[] = "qd:";
constexpr char buddyPrefix[] = "bl:";

// One slot shared by the scope objects, the destructor and the lookup of the current matcher. It
// is returned by reference so that the same function serves for reading and for writing; it starts
// as null.
ContactMatcher*& installedMatcher() noexcept {
    static ContactMatcher* installed = nullptr;
    return installed;
}

// Copies nothing, so the viewed text must outlive the result. Passing a temporary string is fine
// only within the same full expression.
std::string_view sv(krel::array_const_ref<char> text) noexcept {
    return std::string_view(text.data(), static_cast<std::size_t>(text.size()));
}

// The counterpart of sv: makes an owned copy, for text that must survive its source. Lengths are
// narrowed to the 32-bit sizes of the krel types.
krel::string text(std::string_view view) {
    return krel::string(krel::array_const_ref<char>(view.data(), static_cast<std::int32_t>(view.size())));
}

// --- the SDK's collaborators ---

krel::shared_ptr<Account::AccountService> accountService() noexcept {
    // The lookup can throw and the lock can give null, so both cases end as an empty pointer and
    // callers need just one check.
    try {
        return SdkServiceHolder::get<Account::AccountService>().lock();
    } catch (const krel::exception&) {
        // Outside the stages that hold services there is simply no account.
        return {};
    }
}

PreferenceKeys::LibtessaraSharedKeys* sharedKeys() noexcept { return sharedKeysOrNull(); }

// A property that is absent or holds another type than text reads as an empty string, so callers
// cannot tell missing from empty.
krel::string textProp(Account::AccountService& accounts, krel::string_ref name, const Account::AccountSelector& account) {
    const Account::TypeErasedProp prop = accounts.getTypeErasedProp(name, Account::PropType::Text, account);
    if (const krel::string* value = std::get_if<krel::string>(&prop.value))
        return *value;
    return {};
}

// Each callback looks its collaborator up when called instead of capturing it, so a service that
// appears, goes away or is replaced later is seen by the next match without rebuilding the
// matcher.
ContactMatcher::Environment sdkEnvironment() {
    ContactMatcher::Environment environment;
    environment.accountSettings = [](const Account::AccountSelector& account) {
        krel::optional<ContactMatcher::AccountSettings> settings;
        const auto accounts = accountService();
        if (!accounts || !accounts->getAccountSettings(account))
            return settings;
        // From here on the account exists, so the result is filled even if single properties are
        // missing; those keep their defaults: empty host, domain not ignored, minimum length 0.
        ContactMatcher::AccountSettings& values = settings.emplace();
        values.host = textProp(*accounts, "host", account);
        const krel::optional<bool> ignore = Account::boolProp(
            accounts->getTypeErasedProp("ignoreRemoteUserDomain", Account::PropType::Bool, account));
        // A missing property counts as false; only an explicit true lets the remote domain be
        // ignored.
        values.ignoreRemoteUserDomain = ignore && *ignore;
        const Account::TypeErasedProp minimum =
            accounts->getTypeErasedProp("minNumberLengthToIgnoreRemoteUserDomain", Account::PropType::Integer, account);
        if (const std::int32_t* value = std::get_if<std::int32_t>(&minimum.value))
            values.minNumberLengthToIgnoreRemoteUserDomain = *value;
        return settings;
    };
    environment.accountId = [](const Account::AccountSelector& account) {
        krel::optional<krel::string> id;
        const auto accounts = accountService();
        if (!accounts)
            return id;
        // Goes through the settings instead of echoing the selector, so the default-account marker
        // also yields a real id. An empty node id is reported as none.
        if (const auto settings = accounts->getAccountSettings(account)) {
            const krel::stable_array<char>& found = Mergeable::nodeId(settings->root());
            if (!found.empty())
                id.emplace(krel::string(krel::array_const_ref<char>(found.data(), found.size())));
        }
        return id;
    };
    environment.contactMatchOrder = [] {
        if (PreferenceKeys::LibtessaraSharedKeys* keys = sharedKeys())
            return keys->contactMatchOrder.getCurrentValue();
        return krel::string(krel::string_ref(ContactMatcher::defaultContactMatchOrder));
    };
    environment.minNumberSuffixForContactMatch = [] {
        if (PreferenceKeys::LibtessaraSharedKeys* keys = sharedKeys())
            return static_cast<std::int32_t>(keys->minNumberSuffixForContactMatch.getCurrentValue());
        return ContactMatcher::defaultMinNumberSuffix;
    };
    environment.contactSourceOrder = [] {
        if (PreferenceKeys::LibtessaraSharedKeys* keys = sharedKeys())
            return keys->contactSourceType.getStringValue();
        return krel::string(krel::string_ref("ab"));
    };
    environment.countryCodeDetector = []() -> CountryCode::DefaultDetector* {
        return Context::currentOrNull() != nullptr ? Context::currentCountryCodeDetector() : nullptr;
    };
    environment.contactIndex = [] { return Context::currentContactIndex(); };
    environment.contactStorage = [] {
        Contacts::PersistentStorage* storage = nullptr;
        Context::currentContactStorageOrNull(storage);
        return storage;
    };
    environment.quickDialStorage = []() -> QuickDial::Storage* {
        return Context::currentOrNull() != nullptr ? Context::currentQuickDialStorage() : nullptr;
    };
    // No registration agent of this layer has smart contacts, an agent to canonise addresses or a
    // cloud directory: the inert stand-ins answer.
    return environment;
}

// --- the domain rules ---

// Only white space, the digits, "*#,+;" and the separators "-()/.", with at least one digit.
bool isDialable(std::string_view user) noexcept {
    // Tracks that at least one digit was seen: "+49 (30) 123" passes, "*#" fails for want of a
    // digit, and "alice7" fails at its first letter. Empty text is not dialable.
    bool digit = false;
    for (const char c : user) {
        if (c >= '0' && c <= '9') {
            digit = true;
            continue;
        }
        if (c == ' ' || c == '\t' || c == '\n' || c == '\r' || c == '\v' || c == '\f')
            continue;
        if (std::string_view("*#,+;-()/.").find(c) == std::string_view::npos)
            return false;
    }
    return digit;
}

bool containsNoCase(std::string_view haystack, std::string_view needle) noexcept {
    // A needle longer than the haystack is refused first; otherwise every start position that
    // leaves room is tried. With 12 and 11 characters those are offsets 0 and 1.
    if (needle.size() > haystack.size())
        return false;
    for (std::size_t at = 0; at + needle.size() <= haystack.size(); ++at)
        if (krel::equals_nocase(krel::array_const_ref<char>(haystack.data() + at, static_cast<std::int32_t>(needle.size())),
                                krel::array_const_ref<char>(needle.data(), static_cast<std::int32_t>(needle.size()))))
            return true;
    return false;
}

// The host of a host part: before its port and its parameters. A bracketed IPv6 host keeps its
// brackets and its colons, which a cut at the first ":" would break apart.
std::string_view cutHost(std::string_view host) noexcept {
    // For "[::1]:5060" the closing bracket is at index 4, so the first five characters, "[::1]",
    // are kept. Without a closing bracket the text falls through to the plain cuts below.
    if (!host.empty() && host.front() == '[') {
        const std::size_t close = host.find(']');
        if (close != std::string_view::npos)
            return host.substr(0, close + 1);
    }
    // Cutting twice handles a port and parameters in either order: "pbx:5060;transport=udp"
    // becomes "pbx" at the first cut, and "pbx;a:b" becomes "pbx;a" and then "pbx". A separator
    // that is not found leaves the text whole.
    host = host.substr(0, host.find(':'));
    return host.substr(0, host.find(';'));
}

bool isNumericHost(std::string_view host) {
    const krel::network::address parsed =
        krel::network::address::parse(krel::array_const_ref<char>(host.data(), static_cast<std::int32_t>(host.size())), 0, true);
    // Numeric means that parsing left no host name over and produced an address. An IPv4 value of
    // 0 is not enough by itself, since it also stands for no address parsed.
    return parsed.host.empty() && (parsed.ipv4 != 0 || parsed.has_ipv6());
}

// Blank text gives an empty view. Once a first non-space character is found a last one must exist
// too, so the length cannot go wrong: for " qd " it is 2 - 1 + 1 = 2.
std::string_view trim(std::string_view name) noexcept {
    const std::string_view space = " \t\r\n\v\f";
    const std::size_t first = name.find_first_not_of(space);
    if (first == std::string_view::npos)
        return {};
    return name.substr(first, name.find_last_not_of(space) - first + 1);
}

// The separator is written even for an empty part. This keeps neighbouring fields apart: "ab" then
// "c" differs from "a" then "bc", and a value in one field differs from the same value in the
// next.
void appendKeyPart(krel::string& key, krel::array_const_ref<char> part, bool first = false) {
    if (!first)
        key.push_back('\v');
    key.append(part);
}

} // namespace

// --- construction ---

ContactMatcher::ContactMatcher() : ContactMatcher(sdkEnvironment()) {}

// The shared pointer holds this matcher's address and is its sign of life: listeners keep only a
// weak reference and reach the matcher through it.
ContactMatcher::ContactMatcher(Environment environment)
    : _environment(std::move(environment)), _self(std::make_shared<ContactMatcher*>(this)) {}

// The sign of life is made anew, because a copied one would lead to the other matcher's address.
ContactMatcher::ContactMatcher(const ContactMatcher& other)
    : _environment(other._environment), _entries(other._entries), _subscribed(other._subscribed),
      _self(std::make_shared<ContactMatcher*>(this)) {}

// The listeners are removed while the members still exist, since finding the registries again
// needs the environment. The installed slot is emptied only if it points here, so destroying one
// matcher does not uninstall another.
ContactMatcher::~ContactMatcher() {
    unsubscribe();
    if (installedMatcher() == this)
        installedMatcher() = nullptr;
}

// --- the cache ---

void ContactMatcher::clearCache() noexcept {
    _entries.clear();
}

// A missing callback and a null answer both end at the inert object, so callers can use the
// reference without a check.
Contacts::SmartContactsInterface& ContactMatcher::smartContacts() const {
    Contacts::SmartContactsInterface* found = _environment.smartContacts ? _environment.smartContacts() : nullptr;
    return found != nullptr ? *found : Contacts::inertSmartContacts();
}

void ContactMatcher::subscribe() {
    // Capturing a weak reference instead of this keeps a listener harmless after the matcher is
    // gone, and a strong one would keep the sign of life from ever expiring.
    const std::weak_ptr<ContactMatcher*> self = _self;
    const auto clear = [self] {
        if (const std::shared_ptr<ContactMatcher*> alive = self.lock())
            (*alive)->clearCache();
    };
    // The key is derived from this object's address; unsubscribe computes the same key again to
    // find its listeners.
    const std::uintptr_t owner = Contacts::ChangeListeners::ownerKey(this);
    if (QuickDial::Storage* quickDial = _environment.quickDialStorage ? _environment.quickDialStorage() : nullptr)
        quickDial->changeListeners().add(owner, clear);
    if (Index::ContactIndex* index = _environment.contactIndex ? _environment.contactIndex() : nullptr)
        index->changeListeners().add(owner, clear);
    smartContacts().changeListeners().add(owner, clear);
    // Set only after all registrations went through; if one throws, the flag stays false and the
    // next store tries again.
    _subscribed = true;
}

void ContactMatcher::unsubscribe() noexcept {
    if (!_subscribed)
        return;
    const std::uintptr_t owner = Contacts::ChangeListeners::ownerKey(this);
    try {
        if (QuickDial::Storage* quickDial = _environment.quickDialStorage ? _environment.quickDialStorage() : nullptr)
            quickDial->changeListeners().remove(owner);
        if (Index::ContactIndex* index = _environment.contactIndex ? _environment.contactIndex() : nullptr)
            index->changeListeners().remove(owner);
        smartContacts().changeListeners().remove(owner);
    } catch (const krel::exception&) {
        // A collaborator that cannot be reached any more holds no listener that could still run:
        // every one left behind checks that this matcher is alive.
    }
    _subscribed = false;
}

void ContactMatcher::setCached(krel::string&& key, CachedMatch&& value) {
    // The listeners are registered before the first entry is stored, so no entry exists whose
    // sources could change unnoticed in between.
    if (!_subscribed)
        subscribe();
    _entries.set(std::move(key), std::move(value));
}

// --- texts ---

krel::string ContactMatcher::accountText(const Account::AccountSelector& account) {
    // Must come first: a valueless variant holds none of the alternatives, so the std::get at the
    // end would throw.
    if (account.valueless_by_exception())
        return krel::string(krel::string_ref("!!!"));
    if (std::holds_alternative<Account::DefaultAccountMarker>(account))
        return krel::string(krel::string_ref("DefaultAccount"));
    if (const krel::string* id = std::get_if<krel::string>(&account))
        return *id;
    const krel::stable_array<char>& shared = std::get<krel::stable_array<char>>(account);
    return krel::string(krel::array_const_ref<char>(shared.data(), shared.size()));
}

krel::string ContactMatcher::canonizeContactId(krel::array_const_ref<char> contactId) {
    return krel::string(contactId);
}

krel::string ContactMatcher::canonizeTransportUri(const krel::generic_peer_address& address,
                                                  krel::array_const_ref<char> accountId) {
    // An agent that is missing, or that answers none, leaves the address text as it is.
    if (_environment.canonizeWithAgent)
        if (krel::optional<krel::string> canonical = _environment.canonizeWithAgent(address, accountId))
            return std::move(*canonical);
    return address.text;
}

// --- match ---

ContactMatcher::MatchResult ContactMatcher::match(StreamParty& party, const Account::AccountSelector& account,
                                                  std::int32_t exact) {
    // The key must be complete before anything below writes to the party, because the result is
    // stored under what the caller passed in. An inexact match for the default account starts with
    // "DefaultAccount", a separator and "r"; every nonzero exact value shares "s".
    krel::string key = accountText(account);
    appendKeyPart(key, krel::string_ref(exact != 0 ? "s" : "r"));
    appendKeyPart(key, party.genericUri);
    appendKeyPart(key, party.transportAddress().text);
    appendKeyPart(key, party.displayName);
    appendKeyPart(key, party.quickDialRecordId);
    appendKeyPart(key, party.contactId);
    appendKeyPart(key, party.contactSource ? party.contactSource->to_string() : krel::string_ref());
    appendKeyPart(key, party.contactLabel);
    appendKeyPart(key, party.buddyUri);
    appendKeyPart(key, party.cloudUsername);
    appendKeyPart(key, party.networkId);
    appendKeyPart(key, party.externalId);

    if (const CachedMatch* cached = _entries.find(key)) {
        // The whole party is replaced, not merged, so the caller gets the same fields and flags as
        // the match that filled the entry.
        party = cached->party;
        return cached->result;
    }

    MatchResult result;
    if (party.currentTransportUri.empty() && !party.cloudUsername.empty()) {
        // Known only by its cloud identity: no address to normalise or look up.
        if (matchByCloudUsername(party))
            result.flags = MatchResult::MatchedContacts;
        if (party.displayName.empty())
            party.displayName = party.cloudUsername;
    } else {
        krel::string host;
        bool ignoreDomain = false;
        std::int32_t minimumLength = 0;
        if (_environment.accountSettings)
            if (krel::optional<AccountSettings> settings = _environment.accountSettings(account)) {
                const std::string_view raw = sv(settings->host);
                // Drops the port so that "pbx:5060" compares equal to a remote domain "pbx".
                // Without account settings the host stays empty and the domain is not ignored.
                host = text(raw.substr(0, raw.find(':')));
                ignoreDomain = settings->ignoreRemoteUserDomain;
                minimumLength = settings->minNumberLengthToIgnoreRemoteUserDomain < 0
                                    ? 0
                                    : settings->minNumberLengthToIgnoreRemoteUserDomain;
            }

        // Taken before the transport address is rewritten below; the user part, the domain and the
        // normalised number all come from this original form.
        const krel::generic_peer_address address = party.transportAddress();
        krel::string normalised;
        if (address.kind == krel::generic_peer_address::phone_number)
            normalised = CountryCode::normalizedNumber(
                _environment.countryCodeDetector ? _environment.countryCodeDetector() : nullptr, address.text);
        const krel::string user(address.user_part());
        std::string_view domain;
        if (address.kind == krel::generic_peer_address::uri)
            if (const auto part = address.host_part())
                domain = sv(*part);
        // Tested before cutHost, because the marker may sit in the parameters that are cut off:
        // "pbx;keep_domain" has 15 characters and contains it. The marker has 11 characters, so
        // shorter domains need no search.
        const bool keepDomain = domain.size() > 10 && containsNoCase(domain, keepDomainText);

        // Saves the address as it arrived, since the steps below may drop its domain or replace
        // its number.
        putAttribute(party.attributes, StreamParty::fullTransportUriKey, party.currentTransportUri, AttributeText);
        domain = cutHost(domain);

        // The sources get their own flag: it can be tightened for names, while the caller's value
        // stays the one in the cache key.
        std::int32_t sourceExact = exact;
        if (address.kind == krel::generic_peer_address::uri) {
            const bool dialable = isDialable(sv(user));
            // A name is only ever matched whole: a suffix of "alice" says nothing about "malice".
            if (!dialable)
                sourceExact = 1;
            bool strip;
            // With a minimum of 7, "5551234" loses its domain here, while "555" and "alice" go on
            // to the next tests. A minimum of 0 switches the length test off and then applies to
            // names as well.
            if (ignoreDomain && (minimumLength == 0 || (dialable && user.size() >= minimumLength)))
                strip = true;
            else if (krel::equals_nocase(krel::array_const_ref<char>(domain.data(), static_cast<std::int32_t>(domain.size())),
                                         host))
                strip = true;
            else
                // A numeric address names a device, not a domain the user could be told apart by.
                strip = (domain.empty() || isNumericHost(domain)) && !keepDomain;
            if (strip)
                party.currentTransportUri = user;
        } else if (address.kind == krel::generic_peer_address::phone_number) {
            party.currentTransportUri = normalised;
        }

        // Kept aside because the sources may overwrite the display name; the "displayName" entry
        // of the order puts this value back.
        const krel::string arrivedName = party.displayName;
        const krel::string order = _environment.contactMatchOrder
                                       ? _environment.contactMatchOrder()
                                       : krel::string(krel::string_ref(defaultContactMatchOrder));
        // The names are views into the order text, which therefore has to live until the loop over
        // them ends.
        krel::array<std::string_view> names;
        std::string_view rest = sv(order);
        while (true) {
            const std::size_t comma = rest.find(',');
            // Without a further comma the rest of the text is the last name. An empty order yields
            // one empty name, which selects no source.
            names.push_back(trim(rest.substr(0, comma)));
            if (comma == std::string_view::npos)
                break;
            rest = rest.substr(comma + 1);
        }
        // From the last name to the first, so that the first name's writes prevail.
        for (std::int32_t i = names.size() - 1; i >= 0; --i) {
            // With the default order, "displayName" runs first, then "qd", "smartContacts" and
            // finally "contacts", whose name wins. "buddies" has no branch here and is skipped
            // like an unknown name. Flags add up: contacts and quick dial together give 1 + 8 = 9.
            const std::string_view name = names[i];
            if (name == "contacts") {
                if (matchInContacts(party, host, sourceExact))
                    result.flags |= MatchResult::MatchedContacts;
            } else if (name == "smartContacts") {
                if (matchInSmartContacts(party, host, sourceExact))
                    result.flags |= MatchResult::MatchedSmartContacts;
            } else if (name == "qd") {
                if (matchInQuickDial(party, sourceExact))
                    result.flags |= MatchResult::MatchedQuickDial;
            } else if (name == "displayName") {
                if (!arrivedName.empty())
                    party.displayName = arrivedName;
            }
        }
        // Reached with an empty name only if neither the caller nor a source supplied one; the
        // address after the domain rules is then shown.
        if (party.displayName.empty())
            party.displayName = party.currentTransportUri;
    }

    // The strongest identity is tried first: quick-dial record, then contact, then buddy, then the
    // bare address. A contact with id "42" from a source written "ab" becomes "ab:42". An address
    // the party brought along survives even when a source matched something.
    if (party.genericUri.empty()) {
        if (!party.quickDialRecordId.empty()) {
            party.genericUri = krel::string(krel::string_ref(quickDialPrefix));
            party.genericUri.append(party.quickDialRecordId);
        } else if (party.contactSource && !party.contactId.empty()) {
            const krel::string id = canonizeContactId(party.contactId);
            if (!id.empty()) {
                party.genericUri = krel::string(party.contactSource->to_string());
                party.genericUri.push_back(':');
                party.genericUri.append(id);
            }
        } else if (party.buddyUri.empty()) {
            const krel::optional<krel::string> id =
                _environment.accountId ? _environment.accountId(account) : krel::optional<krel::string>();
            party.genericUri = krel::string(krel::string_ref(unknownPartyKeyPrefix));
            // The address is read from the party again, after the domain rules, so dropped domains
            // do not split one unknown caller into several identities. The account id tells the
            // agent lookup whose rules apply and is empty when none is known.
            party.genericUri.append(canonizeTransportUri(party.transportAddress(), id ? id->view() : krel::string_ref()));
        } else {
            party.genericUri = krel::string(krel::string_ref(buddyPrefix));
            party.genericUri.append(party.buddyUri);
        }
    }

    // Stored last, so that a later hit also brings the display name and the generic address. The
    // key is moved away here and must not be used afterwards.
    setCached(std::move(key), CachedMatch{party, result});
    return result;
}

// --- the matcher of the context ---

ContactMatcher* currentContactMatcher() noexcept {
    // An installed matcher takes precedence over the context's and works even without a context.
    if (ContactMatcher* installed = installedMatcher())
        return installed;
    return Context::currentOrNull() != nullptr ? Context::currentContactMatcher() : nullptr;
}

// Remembers the matcher that was installed before, so scopes can nest; they must end in reverse
// order for the slot to be restored correctly. Only a pointer is kept, so the matcher has to
// outlive the scope.
ScopedContactMatcher::ScopedContactMatcher(ContactMatcher& matcher) noexcept : _previous(installedMatcher()) {
    installedMatcher() = &matcher;
}

ScopedContactMatcher::~ScopedContactMatcher() {
    installedMatcher() = _previous;
}

bool StreamParty::matchAddress(StreamParty& party, krel::array_const_ref<char> accountId) {
    ContactMatcher* matcher = currentContactMatcher();
    if (matcher == nullptr) {
        // Without a matcher nothing new is found: a party keeps the identity it came with (one
        // matched earlier counts as matched), and an unmatched one gets the generic address of what
        // was looked for, so that two unknown parties with different addresses stay apart.
        if (party.genericUri.empty()) {
            party.genericUri = krel::string(krel::string_ref(unknownPartyKeyPrefix));
            party.genericUri.append(party.transportAddress().text);
        }
        const krel::string_ref prefix(unknownPartyKeyPrefix);
        // The length is compared first so that the prefix is never cut from a shorter text.
        // "ab:42" counts as matched; an address with the unknown-party prefix does not.
        return !(party.genericUri.size() >= prefix.size() && party.genericUri.view().sub(0, prefix.size()) == prefix);
    }
    // An empty id means the default account; the account service resolves it.
    const Account::AccountSelector account =
        accountId.empty() ? Account::AccountSelector(Account::DefaultAccountMarker{})
                          : Account::AccountSelector(std::in_place_type<krel::string>, krel::string(accountId));
    // Here only the sources decide: a party that keeps its earlier generic address but is found by
    // none of them answers false. Matching is inexact, so number suffixes may count.
    return matcher->match(party, account, 0).flags != 0;
}

} // namespace Rurezizer::EventHistory
