// Rurezizer::EventHistory::ContactMatcher decides who the other party of a call or conversation is.
//
// `match` takes a stream party holding at least a transport address and fills it in place: it
// normalises the address (drops a remote domain that carries no information, replaces a telephone
// number by the detector's normalised form), looks the party up among the contacts, the smart
// contacts and the quick-dial records in the order of the preference "contactMatchOrder" (the first
// name of the list acts last, so its writes prevail), and gives the party its generic address, the
// key by which streams and parties are identified:
//   "qd:" + quick-dial record id, "<source>:" + contact id, "nx:" + canonical transport address,
//   "bl:" + buddy address. A generic address the party already has is never changed.
//
// Every outcome, "nothing matched" included, is cached under a key covering every party field that
// can influence it, the account and the exact flag. The cache is cleared wholesale when the contact
// index, the quick-dial records or the default account's smart contacts report a change (the
// listeners are registered on the first cached result) and by clearCache. Nothing expires by time.
//
// Collaborators come from an Environment; the default one reaches the SDK context and its services
// at each use, and each collaborator may be missing (that source then matches nothing).
//
// A copy starts with copies of the entries and the "subscribed" flag but registers nothing of its
// own: destroying it leaves the listeners of the matcher it was copied from in place.
//
// Thread: the SDK context's (the main message loop); no lock. The listeners are called there too.
#pragma once

#include <cstdint>
#include <memory>

#include "krel_array_map.h"
#include "krel_callback.h"
#include "krel_optional.h"
#include "krel_peer_address.h"
#include "krel_string.h"
#include "shared/Account/AccountService.h"
#include "shared/Contacts/ContactSourceType.h"
#include "shared/EventHistory/StreamParty.h"

namespace Rurezizer {
namespace Index {
class ContactIndex;
}
namespace Contacts {
class PersistentStorage;
class SmartContactsInterface;
} // namespace Contacts
namespace QuickDial {
class Storage;
}
namespace CountryCode {
class DefaultDetector;
}
} // namespace Rurezizer

namespace Rurezizer::EventHistory {

class ContactMatcher {
public:
    // Which sources matched; 0 when none did.
    struct MatchResult {
        enum Flag : std::uint32_t {
            MatchedContacts = 1,      // contacts, or resolved by cloud user name
            MatchedSmartContacts = 2,
            MatchedQuickDial = 8,
        };
        std::uint32_t flags = 0;

        friend bool operator==(const MatchResult&, const MatchResult&) = default;
    };

    // The settings of an account that the domain rules read.
    struct AccountSettings {
        krel::string host;
        bool ignoreRemoteUserDomain = false;
        // Negative values count as 0.
        std::int32_t minNumberLengthToIgnoreRemoteUserDomain = 0;
    };

    // The signed-in user's own cloud identity and the display name that goes with it.
    struct CloudIdentity {
        krel::string userName;
        krel::string networkId;
        krel::string displayName;
    };

    // What the matcher reads from the rest of the SDK; an empty callback reads as "none".
    struct Environment {
        // None when there is no such account.
        krel::callback<krel::optional<AccountSettings>(const Account::AccountSelector&)> accountSettings;
        // The id of the selected account, none when there is none.
        krel::callback<krel::optional<krel::string>(const Account::AccountSelector&)> accountId;
        // Preferences: "contactMatchOrder", "minNumberSuffixForContactMatch", "contactSourceType" (as
        // text, names joined by ",").
        krel::callback<krel::string()> contactMatchOrder;
        krel::callback<std::int32_t()> minNumberSuffixForContactMatch;
        krel::callback<krel::string()> contactSourceOrder;
        krel::callback<CountryCode::DefaultDetector*()> countryCodeDetector;
        krel::callback<Index::ContactIndex*()> contactIndex;
        krel::callback<Contacts::PersistentStorage*()> contactStorage;
        krel::callback<QuickDial::Storage*()> quickDialStorage;
        // The default account's smart contacts; null reads as the inert stand-in.
        krel::callback<Contacts::SmartContactsInterface*()> smartContacts;
        // The account's registration agent canonising the address under a rewriting context whose
        // contact matching answers 0; none when the account has no agent.
        krel::callback<krel::optional<krel::string>(const krel::generic_peer_address&, krel::array_const_ref<char>)>
            canonizeWithAgent;
        krel::callback<krel::optional<CloudIdentity>()> ownCloudIdentity;
    };

    // The value cached per key.
    struct CachedMatch {
        StreamParty party;
        MatchResult result;
    };

    // The preference defaults.
    static constexpr char defaultContactMatchOrder[] = "contacts,smartContacts,buddies,qd,displayName";
    static constexpr std::int32_t defaultMinNumberSuffix = 9;

    // The SDK's collaborators (see above).
    ContactMatcher();
    explicit ContactMatcher(Environment environment);
    ContactMatcher(const ContactMatcher& other);
    ContactMatcher& operator=(const ContactMatcher&) = delete;
    // Removes the listeners it registered (each looked up by this matcher's identity), then the
    // entries.
    virtual ~ContactMatcher();

    // The entry point; `exact` 1 asks the sources for whole-value equality only (no suffix matching).
    MatchResult match(StreamParty& party, const Account::AccountSelector& account, std::int32_t exact);

    // Removes every cached result; the listeners stay.
    void clearCache() noexcept;
    std::int32_t cachedCount() const noexcept { return _entries.size(); }
    bool subscribed() const noexcept { return _subscribed; }

    // The source matchers (ContactSourceMatching.cpp), called by match on the party after the domain
    // rules. Each writes what it finds into the party and answers whether it matched; a matcher that
    // fails leaves the party unchanged.
    virtual bool matchInContacts(StreamParty& party, krel::array_const_ref<char> accountHost, std::int32_t exact);
    virtual bool matchInQuickDial(StreamParty& party, std::int32_t exact);
    virtual bool matchInSmartContacts(StreamParty& party, krel::array_const_ref<char> accountHost, std::int32_t exact);
    virtual bool matchByCloudUsername(StreamParty& party);

    // A copy of its argument.
    virtual krel::string canonizeContactId(krel::array_const_ref<char> contactId);

    // "DefaultAccount", the id itself, or "!!!" for a valueless selector.
    static krel::string accountText(const Account::AccountSelector& account);

protected:
    // The account's agent canonises the address; without an agent, the address text unchanged.
    virtual krel::string canonizeTransportUri(const krel::generic_peer_address& address,
                                              krel::array_const_ref<char> accountId);

    // Finds a contact for the address in the contact index (suffix queries on the reversed entries
    // unless `exact`), breaking ties by the preferred source order and then by the most recent
    // conversation; answers the contact and the first matched entry id.
    bool lookUpContactIndex(std::int32_t exact, krel::array_const_ref<char> displayName,
                            krel::array_const_ref<char> address, krel::array_const_ref<char> accountHost,
                            krel::string& contactId, krel::optional<Contacts::ContactSourceType>& source,
                            krel::string& entryId);
    // Copies the contact's identity into the party unless the party is bound to another contact.
    void applyContact(StreamParty& party, krel::array_const_ref<char> contactId,
                      const krel::optional<Contacts::ContactSourceType>& source, krel::array_const_ref<char> entryId);

    const Environment& environment() const noexcept { return _environment; }

private:
    void setCached(krel::string&& key, CachedMatch&& value);
    void subscribe();
    void unsubscribe() noexcept;
    Contacts::SmartContactsInterface& smartContacts() const;

    Environment _environment;
    // Sorted by key bytes; unique keys.
    krel::array_map<krel::string, CachedMatch> _entries;
    bool _subscribed = false;
    // The listeners hold it weakly: one that outlives this matcher (its registry was not the one
    // found again at destruction) finds it gone and does nothing.
    std::shared_ptr<ContactMatcher*> _self;
};

// The matcher StreamParty::matchAddress uses: the one installed by a ScopedContactMatcher, else the
// SDK context's; null when there is none.
ContactMatcher* currentContactMatcher() noexcept;

// Makes a matcher the current one for its lifetime (restoring the previous one afterwards).
class ScopedContactMatcher {
public:
    explicit ScopedContactMatcher(ContactMatcher& matcher) noexcept;
    ~ScopedContactMatcher();
    ScopedContactMatcher(const ScopedContactMatcher&) = delete;
    ScopedContactMatcher& operator=(const ScopedContactMatcher&) = delete;

private:
    ContactMatcher* _previous;
};

} // namespace Rurezizer::EventHistory
