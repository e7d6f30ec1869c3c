// The source matchers of the contact matcher: contacts and smart contacts through the contact
// index, quick-dial records, and contacts by cloud identity.
#include "shared/EventHistory/ContactMatcher.h"

#include <string_view>
#include <utility>

#include "krel_incident.h"
#include "shared/Contacts/ContactIndex.h"
#include "shared/Contacts/PersistentStorage.h"
#include "shared/Contacts/QuickDialStorage.h"
#include "shared/Contacts/SmartContacts.h"
#include "shared/EventHistory/Event.h"
#include "shared/EventHistory/EventStream.h"

namespace Rurezizer::EventHistory {

namespace {

// The index look-up reverses its search terms before querying this field, which turns "ends with"
// into "starts with", something a prefix query can answer.
constexpr char reversedEntriesField[] = "contactEntriesReversed";
constexpr char sourceField[] = "source";

// The view borrows the characters without copying them, so the text behind it must outlive the
// view.
std::string_view sv(krel::array_const_ref<char> text) noexcept {
    return std::string_view(text.data(), static_cast<std::size_t>(text.size()));
}

krel::array_const_ref<char> textRef(std::string_view view) noexcept {
    return krel::array_const_ref<char>(view.data(), static_cast<std::int32_t>(view.size()));
}

// This reverses bytes, not characters, so a multi-byte UTF-8 letter comes out with its bytes
// swapped. A term can therefore match only text that was reversed the same way.
std::string reversed(std::string_view text) {
    return std::string(text.rbegin(), text.rend());
}

// A text member of a JSON object; empty when missing or not a text.
krel::array_const_ref<char> member(const krel::json::dict& object, krel::array_const_ref<char> key) noexcept {
    // The result points into the object's own text. Callers copy it into a krel::string to keep
    // it, or use it only while the object lives.
    const krel::json::object* found = object.find(key);
    const krel::string* text = found != nullptr ? found->string_if() : nullptr;
    return text != nullptr ? text->view() : krel::array_const_ref<char>();
}

// The contact id is appended directly to the given text, so that text has to end with its label.
// The matchers call this after applyContact, so the line shows what the party holds afterwards,
// which may be its old values if nothing was applied.
void logFound(krel::array_const_ref<char> what, const StreamParty& party) {
    if (auto s = krel::incident::log_debug(KREL_LOCATION)) {
        krel::string line(what);
        line.append(party.contactId);
        line.append(krel::string_ref(", Number:"));
        line.append(party.transportAddress().text);
        line.append(krel::string_ref(", Display Name:"));
        line.append(party.displayName);
        line.push_back('\n');
        s.message(line);
    }
}

// The most recent conversation of a contact: the timestamp of its one-to-one stream's latest event,
// or none.
krel::optional<double> latestConversation(krel::array_const_ref<char> source, krel::array_const_ref<char> id) {
    // The key is the one-to-one prefix, the source, a colon and the contact id: source "ab" with
    // id "42" gives the prefix followed by "ab:42".
    krel::string key{krel::string_ref(EventStream::singlePrefix)};
    key.append(source);
    key.push_back(':');
    key.append(id);
    const StreamPointer stream = EventStream::load(key);
    if (!stream)
        return {};
    const Event::Pointer latest = Event::load(stream->eventId);
    if (!latest)
        return {};
    return latest->timestamp;
}

} // namespace

// The result says whether the index found a contact, not whether the party changed: applyContact
// may still leave the party as it was, for example when it is bound to another contact. An exact
// of 0 permits suffix matching; any other value forces whole matches.
bool ContactMatcher::matchInContacts(StreamParty& party, krel::array_const_ref<char> accountHost, std::int32_t exact) {
    const krel::string address = party.transportAddress().text;
    krel::string id;
    krel::optional<Contacts::ContactSourceType> source;
    krel::string entry;
    if (!lookUpContactIndex(exact, party.displayName, address, accountHost, id, source, entry))
        return false;
    applyContact(party, id, source, entry);
    logFound(krel::string_ref("Found Match In Contacts: Contact Id:"), party);
    return true;
}

// This is the same index look-up as for plain contacts, but made with the address that the smart
// contacts give for the party's transport address. The party's own address is only translated for
// the search and not replaced by it.
bool ContactMatcher::matchInSmartContacts(StreamParty& party, krel::array_const_ref<char> accountHost,
                                          std::int32_t exact) {
    Contacts::SmartContactsInterface& smart = smartContacts();
    if (!smart.inUse())
        return false;
    const krel::generic_peer_address peer = smart.peerAddressFor(party.transportAddress());
    if (peer.kind == krel::generic_peer_address::none)
        return false;
    krel::string id;
    krel::optional<Contacts::ContactSourceType> source;
    krel::string entry;
    if (!lookUpContactIndex(exact, party.displayName, peer.text, accountHost, id, source, entry))
        return false;
    applyContact(party, id, source, entry);
    logFound(krel::string_ref("Found Match In Smart Contacts: Contact Id:"), party);
    return true;
}

// Searches for the user part, the full address and the display name in one query, then narrows
// several hits to one: first by source order, then by latest conversation. The output arguments
// may already be filled when it returns false, so callers use them only after true.
bool ContactMatcher::lookUpContactIndex(std::int32_t exact, krel::array_const_ref<char> displayName,
                                        krel::array_const_ref<char> address, krel::array_const_ref<char> accountHost,
                                        krel::string& contactId, krel::optional<Contacts::ContactSourceType>& source,
                                        krel::string& entryId) {
    Index::ContactIndex* index = _environment.contactIndex ? _environment.contactIndex() : nullptr;
    if (index == nullptr)
        return false;

    // Skip a scheme such as "sip:"; a bare number is also tried at the account's own host.
    const std::string_view whole = sv(address);
    // For "sip:1234@host" the colon is at 3, the user starts at 4 and the "@" is at 8, giving user
    // "1234" and full "1234@host".
    const std::size_t colon = whole.find(':');
    const std::size_t userStart = colon == std::string_view::npos ? 0 : colon + 1;
    const std::size_t at = whole.find('@', userStart);
    std::string user;
    std::string full;
    if (at == std::string_view::npos) {
        user = std::string(whole.substr(userStart));
        // With account host "pbx", a bare "1234" becomes "1234@pbx", so an entry stored with or
        // without the host can match.
        full = user + "@" + std::string(sv(accountHost));
    } else {
        user = std::string(whole.substr(userStart, at - userStart));
        full = std::string(whole.substr(userStart));
    }
    std::string userReversed = reversed(user);
    std::string fullReversed = reversed(full);

    // Values below 1 would cut to nothing (or a negative length): such a setting asks for no
    // suffix matching at all, so those look-ups are exact.
    const std::int32_t setting =
        _environment.minNumberSuffixForContactMatch ? _environment.minNumberSuffixForContactMatch() : defaultMinNumberSuffix;
    const bool suffix = exact == 0 && setting >= 1;
    const std::size_t length = suffix ? static_cast<std::size_t>(setting) : 0;
    // This is the length of "@" plus the host, because full always begins with user. For
    // "1234@pbx" it is 8 - 4 = 4.
    const std::size_t hostLength = full.size() - user.size();
    // Reversing puts the end of the number first, so cutting the tail keeps the last digits. With
    // a setting of 3, "4321" becomes "432", and "xbp@4321" is cut to 3 + 4 = 7 characters,
    // "xbp@432". The host must stay whole, or numbers at other hosts would match.
    if (suffix) {
        if (userReversed.size() > length)
            userReversed.resize(length);
        if (fullReversed.size() > length + hostLength)
            fullReversed.resize(length + hostLength);
    }

    krel::array<std::unique_ptr<Index::Query>> leaves;
    // A prefix query is used only when the term has the full suffix length. With a setting of 3,
    // the number "12" is searched exactly; as a prefix it would match every longer number ending
    // in 12.
    leaves.push_back(Index::Query::leaf(suffix && userReversed.size() == length ? Index::Query::Prefix : Index::Query::Exact,
                                        krel::string_ref(reversedEntriesField), textRef(userReversed)));
    leaves.push_back(Index::Query::leaf(suffix && fullReversed.size() == length + hostLength ? Index::Query::Prefix
                                                                                             : Index::Query::Exact,
                                        krel::string_ref(reversedEntriesField), textRef(fullReversed)));
    // The display name is searched in the same entries field, so a party whose name is itself a
    // number can be found by it. It is cut by the same length rule as the user part.
    if (!displayName.empty()) {
        std::string nameReversed = reversed(sv(displayName));
        if (suffix && nameReversed.size() > length)
            nameReversed.resize(length);
        leaves.push_back(Index::Query::leaf(suffix && nameReversed.size() == length ? Index::Query::Prefix
                                                                                    : Index::Query::Exact,
                                            krel::string_ref(reversedEntriesField), textRef(nameReversed)));
    }
    // One matching leaf is enough for a hit, so a contact may be found by its number, its full
    // address or the party's display name.
    const std::unique_ptr<Index::Query> query = Index::Query::node(Index::Query::Or, std::move(leaves));

    const krel::array<Index::Hit> hits = index->search(*query, 0, true);
    if (hits.empty())
        return false;
    // The first hit is the fallback when neither pass below picks another, so its source must
    // parse before any choice is made.
    krel::optional<Contacts::ContactSourceType> firstSource = Contacts::parseContactSourceType(hits[0].field(sourceField));
    if (!firstSource)
        return false;
    std::int32_t chosen = 0;
    source = firstSource;
    contactId = hits[0].contactId;

    if (hits.size() > 1) {
        // The preferred source first: the first hit of the first listed source that has one.
        const krel::string order = _environment.contactSourceOrder ? _environment.contactSourceOrder()
                                                                   : krel::string(krel::string_ref("ab"));
        // The names are read as views into order, which therefore has to live as long as this
        // loop.
        std::string_view rest = sv(order);
        bool found = false;
        while (!found) {
            const std::size_t comma = rest.find(',');
            std::string_view name = rest.substr(0, comma);
            const std::size_t first = name.find_first_not_of(" \t\r\n");
            // Blanks around a name are trimmed: in "ab, cd" the second piece " cd" has its first
            // letter at 1 and its last at 2, so 2 - 1 + 1 = 2 characters remain. A blank piece
            // becomes empty and skips the scan.
            name = first == std::string_view::npos ? std::string_view() : name.substr(first, name.find_last_not_of(" \t\r\n") - first + 1);
            for (std::int32_t i = 0; i < hits.size() && !name.empty(); ++i) {
                if (sv(hits[i].field(sourceField)) != name)
                    continue;
                // A hit whose source does not parse is passed over, and the scan goes on to the
                // next hit of the same name.
                if (auto parsed = Contacts::parseContactSourceType(hits[i].field(sourceField))) {
                    chosen = i;
                    source = parsed;
                    contactId = hits[i].contactId;
                    found = true;
                    break;
                }
            }
            if (comma == std::string_view::npos)
                break;
            rest = rest.substr(comma + 1);
        }
        // Then the contact the user spoke with last; a later hit must be strictly more recent.
        double best = 0;
        // This pass runs over all hits and overrides the source order as soon as one has a
        // conversation later than 0. Without such a conversation the choice made above stands.
        // With latest times of none, 100 and 100, the second hit wins and the third does not
        // replace it.
        for (std::int32_t i = 0; i < hits.size(); ++i) {
            const krel::optional<double> latest = latestConversation(hits[i].field(sourceField), hits[i].contactId);
            if (!latest || !(*latest > best))
                continue;
            if (auto parsed = Contacts::parseContactSourceType(hits[i].field(sourceField))) {
                chosen = i;
                source = parsed;
                contactId = hits[i].contactId;
                best = *latest;
            }
        }
    }

    // The entry ids are asked for the chosen hit only, after both passes, because they must belong
    // to the contact that is returned.
    const krel::array<krel::string> entries = index->matchedEntryIds(hits[chosen]);
    if (entries.empty()) {
        entryId.clear();
        return false;
    }
    entryId = entries[0];
    return true;
}

// Copies the stored contact record into the party. All the checks come before the first write, so
// each early return leaves the party untouched, and the caller is not told which happened.
void ContactMatcher::applyContact(StreamParty& party, krel::array_const_ref<char> contactId,
                                  const krel::optional<Contacts::ContactSourceType>& source,
                                  krel::array_const_ref<char> entryId) {
    if (!source || contactId.empty())
        return;
    Contacts::PersistentStorage* storage = _environment.contactStorage ? _environment.contactStorage() : nullptr;
    if (storage == nullptr)
        return;
    const krel::optional<krel::json::dict> record = storage->contact(*source, contactId);
    if (!record)
        return;
    // A party bound to one contact is never rebound to another by a later match.
    if (party.contactSource && !party.contactId.empty() &&
        (*party.contactSource != *source || party.contactId.view() != contactId))
        return;
    const krel::optional<Contacts::ContactSourceType> recordSource = Contacts::parseContactSourceType(member(*record, "src"));
    if (!recordSource)
        return;
    // From here on the party is overwritten. A member missing from the record reads as empty, so a
    // record without a display name clears the party's name.
    party.contactId = krel::string(member(*record, "contactId"));
    party.contactSource = recordSource;
    party.displayName = krel::string(member(*record, "displayName"));

    if (const krel::json::object* entries = record->find(krel::string_ref("contactEntries")))
        if (const krel::json::array* list = entries->array_if())
            for (const krel::json::object& item : *list) {
                const krel::json::dict* entry = item.dict_if();
                // Only the entry that matched supplies the label and address spelling. The cloud
                // look-up passes an empty entry id, so entries that carry an id are passed over
                // there.
                if (entry == nullptr || member(*entry, "entryId") != entryId)
                    continue;
                party.contactLabel = krel::string(member(*entry, "label"));
                const krel::string uri(member(*entry, "uri"));
                const krel::generic_peer_address entryAddress = krel::generic_peer_address::parse(uri);
                const krel::generic_peer_address partyAddress = party.transportAddress();
                // The same address as the contact writes it: keep the contact's spelling.
                if (entryAddress.kind == partyAddress.kind && entryAddress.text.view() == partyAddress.text.view())
                    party.currentTransportUri = uri;
                break;
            }

    const krel::array_const_ref<char> cloudUsername = member(*record, "cloudUsername");
    const krel::array_const_ref<char> networkId = member(*record, "networkId");
    // The two values identify someone only as a pair, and matchByCloudUsername searches for both.
    // A record with just one of them leaves the party's earlier pair in place rather than mixing
    // old and new.
    if (!cloudUsername.empty() && !networkId.empty()) {
        party.cloudUsername = krel::string(cloudUsername);
        party.networkId = krel::string(networkId);
    }
}

// A first match by address stores the record's id in the party, so later calls go by id and still
// find the record after its address changes. If a bound record no longer exists, the result is no
// match.
bool ContactMatcher::matchInQuickDial(StreamParty& party, std::int32_t exact) {
    QuickDial::Storage* storage = _environment.quickDialStorage ? _environment.quickDialStorage() : nullptr;
    if (storage == nullptr)
        return false;
    krel::optional<QuickDial::Record> record;
    if (!party.quickDialRecordId.empty()) {
        // A party bound to a record is only that record: its address is not tried.
        record = storage->recordById(party.quickDialRecordId);
    } else {
        record = storage->recordByAddress(party.transportAddress(), exact == 0);
        if (record)
            party.quickDialRecordId = record->id;
    }
    if (!record)
        return false;
    // Name and label are taken from the record on each match, so edits made to the record reach a
    // party that was bound earlier.
    party.displayName = record->displayName;
    party.contactLabel = record->label;
    if (auto s = krel::incident::log_debug(KREL_LOCATION)) {
        krel::string line(krel::string_ref("Found Match In QuickDial: QuickDial Record Id:"));
        line.append(party.quickDialRecordId);
        line.append(krel::string_ref(", Display Name:"));
        line.append(party.displayName);
        line.push_back('\n');
        s.message(line);
    }
    return true;
}

// Tries the contact index first and the user's own identity second, and logs a warning when
// neither fits. It reads the party's cloud user name and network id, which must be set beforehand.
bool ContactMatcher::matchByCloudUsername(StreamParty& party) {
    if (Index::ContactIndex* index = _environment.contactIndex ? _environment.contactIndex() : nullptr) {
        krel::array<std::unique_ptr<Index::Query>> leaves;
        leaves.push_back(Index::Query::leaf(Index::Query::Exact, krel::string_ref("cloudUsername"), party.cloudUsername));
        leaves.push_back(Index::Query::leaf(Index::Query::Exact, krel::string_ref("networkId"), party.networkId));
        // Both leaves must hold for the same contact: an equal user name in a different network is
        // not a match.
        const std::unique_ptr<Index::Query> query = Index::Query::node(Index::Query::And, std::move(leaves));
        const krel::array<Index::Hit> hits = index->search(*query, 1, false);
        if (!hits.empty()) {
            const krel::optional<Contacts::ContactSourceType> source =
                Contacts::parseContactSourceType(hits[0].field(sourceField));
            if (!source)
                return false;
            // The match is on identity, not on a phone number or address, so there is no entry to
            // name.
            applyContact(party, hits[0].contactId, source, krel::string_ref());
            return true;
        }
    }
    // The user's own identity counts only when it has a display name, since that name is all the
    // party gains from it. No contact id is set on this path.
    if (_environment.ownCloudIdentity)
        if (const krel::optional<CloudIdentity> own = _environment.ownCloudIdentity())
            if (own->userName.view() == party.cloudUsername.view() && own->networkId.view() == party.networkId.view() &&
                !own->displayName.empty()) {
                party.displayName = own->displayName;
                return true;
            }
    if (auto s = krel::incident::log_warning(KREL_LOCATION)) {
        s.message("ContactMatcher::matchByCloudUsername unable to resolve contact cloud username");
        s.add_field("Cloud Username", party.cloudUsername);
        s.add_field("Network ID", party.networkId);
    }
    return false;
}

} // namespace Rurezizer::EventHistory
