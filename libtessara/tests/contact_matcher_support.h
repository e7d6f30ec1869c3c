// A small contact world for the tests of the contact matcher and of everything that matches parties:
// a contact index over a list of contacts (entries indexed reversed, as the real index does), the
// contact store holding the same contacts as JSON records, quick-dial records, smart contacts, a
// country-code detector that turns national numbers of one country into international ones, and a
// matcher environment wired to all of them. Each fake counts its calls.
#pragma once

#include <algorithm>
#include <map>
#include <string>
#include <vector>

#include "krel_json.h"
#include "shared/Contacts/ContactIndex.h"
#include "shared/CountryCode/CountryCodeDetector.h"
#include "shared/NumberRewriting/NumberRewriter.h"
#include "shared/Contacts/PersistentStorage.h"
#include "shared/Contacts/QuickDialStorage.h"
#include "shared/Contacts/SmartContacts.h"
#include "shared/EventHistory/ContactMatcher.h"

namespace matcher_test {

using namespace Rurezizer;
using EventHistory::ContactMatcher;

inline std::string str(krel::array_const_ref<char> s) {
    return std::string(s.data(), static_cast<std::size_t>(s.size()));
}
inline krel::string kstr(const std::string& s) {
    return krel::string(krel::string_ref(s));
}

struct Entry {
    std::string id;
    std::string label;
    std::string uri;
};

struct Contact {
    std::string source;
    std::string id;
    std::string displayName;
    std::vector<Entry> entries;
    std::string cloudUsername;
    std::string networkId;
};

class FakeIndex final : public Index::ContactIndex {
public:
    std::vector<Contact> contacts;
    int searches = 0;

    krel::array<Index::Hit> search(const Index::Query& query, std::int32_t maxHits, bool details) override {
        ++searches;
        krel::array<Index::Hit> hits;
        for (const Contact& contact : contacts) {
            std::vector<std::string> matched;
            if (!accepts(query, contact, matched))
                continue;
            Index::Hit hit;
            hit.contactId = kstr(contact.id);
            hit.fields.set(kstr("source"), kstr(contact.source));
            if (details) {
                krel::array<krel::string> ids;
                for (const std::string& id : matched)
                    ids.push_back(kstr(id));
                hit.matchedTerms.set(kstr("entryIds"), std::move(ids));
            }
            hits.push_back(std::move(hit));
            if (maxHits > 0 && hits.size() >= maxHits)
                break;
        }
        return hits;
    }

    krel::array<krel::string> matchedEntryIds(const Index::Hit& hit) override {
        std::vector<std::string> ids;
        if (const auto* terms = hit.matchedTerms.find(krel::string_ref("entryIds")))
            for (const krel::string& id : *terms)
                ids.push_back(str(id));
        std::sort(ids.begin(), ids.end());
        ids.erase(std::unique(ids.begin(), ids.end()), ids.end());
        krel::array<krel::string> out;
        for (const std::string& id : ids)
            out.push_back(kstr(id));
        return out;
    }

    // The entry text the index holds: the address as the matcher compares it.
    static std::string indexed(const std::string& uri) {
        return str(krel::generic_peer_address::parse(kstr(uri)).text);
    }

private:
    static bool leaf(const Index::Query& q, const std::string& term) {
        const std::string value = str(q.value);
        if (q.kind == Index::Query::Exact)
            return term == value;
        if (q.kind == Index::Query::Prefix)
            return term.compare(0, value.size(), value) == 0;
        return false;
    }

    static bool accepts(const Index::Query& q, const Contact& c, std::vector<std::string>& matched) {
        if (q.kind == Index::Query::And || q.kind == Index::Query::Or) {
            bool all = true;
            bool any = false;
            for (const auto& child : q.children) {
                const bool ok = accepts(*child, c, matched);
                all = all && ok;
                any = any || ok;
            }
            return q.kind == Index::Query::And ? all : any;
        }
        const std::string field = str(q.field);
        if (field == "contactEntriesReversed") {
            bool any = false;
            for (const Entry& e : c.entries) {
                std::string text = indexed(e.uri);
                // Addresses without a scheme are indexed as written; "sip:" ones without it.
                if (text.rfind("sip:", 0) == 0)
                    text = text.substr(4);
                const std::string reversed(text.rbegin(), text.rend());
                if (leaf(q, reversed)) {
                    matched.push_back(e.id);
                    any = true;
                }
            }
            return any;
        }
        if (field == "source")
            return leaf(q, c.source);
        if (field == "cloudUsername")
            return leaf(q, c.cloudUsername);
        if (field == "networkId")
            return leaf(q, c.networkId);
        return false;
    }
};

class FakeContactStorage final : public Contacts::PersistentStorage {
public:
    explicit FakeContactStorage(const FakeIndex& index) : _index(index) {}
    int reads = 0;

    krel::optional<krel::json::dict> contact(const Contacts::ContactSourceType& source,
                                             krel::array_const_ref<char> id) override {
        ++reads;
        for (const Contact& c : _index.contacts) {
            if (c.source != str(source.to_string()) || c.id != str(id))
                continue;
            krel::json::dict record;
            record.insert_or_assign(krel::string_ref("src"), krel::json::object(kstr(c.source)));
            record.insert_or_assign(krel::string_ref("contactId"), krel::json::object(kstr(c.id)));
            if (!c.displayName.empty())
                record.insert_or_assign(krel::string_ref("displayName"), krel::json::object(kstr(c.displayName)));
            krel::json::object entries;
            for (const Entry& e : c.entries) {
                krel::json::object entry;
                entry.as_dict().insert_or_assign(krel::string_ref("entryId"), krel::json::object(kstr(e.id)));
                entry.as_dict().insert_or_assign(krel::string_ref("label"), krel::json::object(kstr(e.label)));
                entry.as_dict().insert_or_assign(krel::string_ref("uri"), krel::json::object(kstr(e.uri)));
                entries.as_array().push_back(std::move(entry));
            }
            record.insert_or_assign(krel::string_ref("contactEntries"), std::move(entries));
            if (!c.cloudUsername.empty())
                record.insert_or_assign(krel::string_ref("cloudUsername"), krel::json::object(kstr(c.cloudUsername)));
            if (!c.networkId.empty())
                record.insert_or_assign(krel::string_ref("networkId"), krel::json::object(kstr(c.networkId)));
            return record;
        }
        return {};
    }

private:
    const FakeIndex& _index;
};

struct QuickDialEntry {
    std::string id;
    std::string displayName;
    std::string label;
    std::string address;
};

class FakeQuickDial final : public QuickDial::Storage {
public:
    std::vector<QuickDialEntry> records;
    int suffixLength = 9;

    krel::optional<QuickDial::Record> recordById(krel::array_const_ref<char> id) override {
        for (const QuickDialEntry& r : records)
            if (r.id == str(id))
                return record(r);
        return {};
    }
    krel::optional<QuickDial::Record> recordByAddress(const krel::generic_peer_address& address,
                                                      bool suffixAllowed) override {
        const std::string wanted = str(address.text);
        for (const QuickDialEntry& r : records) {
            const std::string have = FakeIndex::indexed(r.address);
            if (suffixAllowed && address.kind == krel::generic_peer_address::phone_number) {
                const auto tail = [&](const std::string& s) {
                    return s.size() > static_cast<std::size_t>(suffixLength) ? s.substr(s.size() - suffixLength) : s;
                };
                if (tail(have) == tail(wanted))
                    return record(r);
            } else if (have == wanted) {
                return record(r);
            }
        }
        return {};
    }

private:
    static QuickDial::Record record(const QuickDialEntry& r) {
        return QuickDial::Record{kstr(r.id), kstr(r.displayName), kstr(r.label)};
    }
};

class FakeSmartContacts final : public Contacts::SmartContactsInterface {
public:
    bool used = true;
    // User part -> the peer address it stands for.
    std::map<std::string, std::string> peers;

    bool inUse() override { return used; }
    krel::generic_peer_address peerAddressFor(const krel::generic_peer_address& address) override {
        const auto found = peers.find(str(address.user_part()));
        return found == peers.end() ? krel::generic_peer_address() : krel::generic_peer_address::parse(kstr(found->second));
    }
};

// National numbers of country 49 ("0" + area + number) become "+49" + area + number; the real
// detector's table and rules play no part.
class FakeDetector final : public CountryCode::DefaultDetector {
public:
    FakeDetector() : DefaultDetector(noRules(), krel::small_string_map()) {}

    bool detect(krel::array_const_ref<char> number, CountryCode::DetectionResult& result,
                const NumberRewriting::Context*) override {
        const std::string text = str(number);
        if (text.size() <= 1 || text[0] != '0' || text[1] == '0')
            return false;
        result.rewrittenNumber = kstr("+49" + text.substr(1));
        return true;
    }

private:
    static const NumberRewriting::Rewriter& noRules() {
        static const NumberRewriting::Rewriter rules;
        return rules;
    }
};

// The world and an environment reaching it; accounts by id with their settings.
struct World {
    FakeIndex index;
    FakeContactStorage contactStorage{index};
    FakeQuickDial quickDial;
    FakeSmartContacts smart;
    FakeDetector detector;
    std::map<std::string, ContactMatcher::AccountSettings> accounts;
    std::string defaultAccount;
    std::string matchOrder = ContactMatcher::defaultContactMatchOrder;
    std::string sourceOrder = "ab";
    int suffix = 9;
    bool withIndex = true;
    bool withQuickDial = true;
    krel::optional<ContactMatcher::CloudIdentity> ownIdentity;
    // Account id -> the prefix the account's agent writes before canonised addresses.
    std::map<std::string, std::string> agents;

    std::string selected(const Account::AccountSelector& account) const {
        if (std::holds_alternative<Account::DefaultAccountMarker>(account))
            return defaultAccount;
        return str(ContactMatcher::accountText(account));
    }

    ContactMatcher::Environment environment() {
        ContactMatcher::Environment e;
        e.accountSettings = [this](const Account::AccountSelector& account) {
            krel::optional<ContactMatcher::AccountSettings> out;
            const auto found = accounts.find(selected(account));
            if (found != accounts.end())
                out = found->second;
            return out;
        };
        e.accountId = [this](const Account::AccountSelector& account) {
            krel::optional<krel::string> out;
            const std::string id = selected(account);
            if (accounts.count(id))
                out = kstr(id);
            return out;
        };
        e.contactMatchOrder = [this] { return kstr(matchOrder); };
        e.minNumberSuffixForContactMatch = [this] { return static_cast<std::int32_t>(suffix); };
        e.contactSourceOrder = [this] { return kstr(sourceOrder); };
        e.countryCodeDetector = [this]() -> CountryCode::DefaultDetector* { return &detector; };
        e.contactIndex = [this]() -> Index::ContactIndex* { return withIndex ? &index : nullptr; };
        e.contactStorage = [this]() -> Contacts::PersistentStorage* { return &contactStorage; };
        e.quickDialStorage = [this]() -> QuickDial::Storage* { return withQuickDial ? &quickDial : nullptr; };
        e.smartContacts = [this]() -> Contacts::SmartContactsInterface* { return &smart; };
        e.canonizeWithAgent = [this](const krel::generic_peer_address& address, krel::array_const_ref<char> id) {
            krel::optional<krel::string> out;
            const auto found = agents.find(str(id));
            if (found != agents.end())
                out = kstr(found->second + str(address.text));
            return out;
        };
        e.ownCloudIdentity = [this] { return ownIdentity; };
        return e;
    }
};

} // namespace matcher_test
