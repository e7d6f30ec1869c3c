/*
 * Keeps the store's contact sources and number rules in memory, and the observers of the contact
 * synchronisation. Sources sit in one ordered list that updateSources edits and sourceTypes
 * summarises by kind. Rules are held as one document per kind, and setNumberRewriter reports
 * whether that document changed.
 */
#include "shared/Contacts/PersistentStorage.h"

#include "krel_incident.h"
#include "krel_xml_writer.h"

#include <algorithm>
#include <functional>

namespace Rurezizer::Contacts {

namespace {
// std::less orders pointers to unrelated objects consistently, which the built-in < does not
// promise.
bool before(const void* a, const void* b) noexcept {
    return std::less<const void*>()(a, b);
}
} // namespace

krel::optional<krel::json::dict> PersistentStorage::contact(const ContactSourceType&, krel::array_const_ref<char>) {
    return {};
}

bool PersistentStorage::setNumberRewriter(const ContactSourceType& source, const krel::xml::tree& rules) {
    for (auto& [type, kept] : _numberRewriters)
        if (type == source) {
            if (krel::xml::to_string(kept).view() == krel::xml::to_string(rules).view())
                return false;
            kept = rules;
            return true;
        }
    _numberRewriters.emplace_back(source, rules);
    return true;
}

// The result points into the vector, so a later setNumberRewriter that adds another kind may leave
// it dangling.
const krel::xml::tree* PersistentStorage::numberRewriter(const ContactSourceType& source) const noexcept {
    for (const auto& [type, kept] : _numberRewriters)
        if (type == source)
            return &kept;
    return nullptr;
}

krel::array<ContactSourceType> PersistentStorage::sourceTypes() const {
    krel::array<ContactSourceType> types;
    for (const auto& source : _sources) {
        const ContactSourceType type = source->type();
        // Sources of kinds dav, google, dav give dav, google.
        if (std::find(types.begin(), types.end(), type) == types.end())
            types.push_back(type);
    }
    return types;
}

// Removal runs before adding, so a kind named in both lists is replaced: the old dav source goes
// and the new one stays. Null sources are dropped, as sourceTypes dereferences every entry.
void PersistentStorage::updateSources(Sources added, const krel::array<ContactSourceType>& removed) {
    for (const ContactSourceType& type : removed) {
        if (auto s = krel::incident::log_info(KREL_LOCATION))
            s.message("Removing contact source %{}", type.to_string());
        std::erase_if(_sources, [&type](const std::unique_ptr<Source::Base>& source) { return source->type() == type; });
    }
    for (auto& source : added)
        if (source)
            _sources.push_back(std::move(source));
}

void TarventoContactSync::addObserver(const void* owner, Observer observer) {
    // Finds the owner's entry or, failing that, the place where inserting keeps the list sorted.
    auto at = std::lower_bound(_observers.begin(), _observers.end(), owner,
                               [](const auto& entry, const void* o) { return before(entry.first, o); });
    if (at != _observers.end() && at->first == owner)
        at->second = std::move(observer);
    else
        _observers.insert(at, {owner, std::move(observer)});
}

void TarventoContactSync::removeObserver(const void* owner) noexcept {
    std::erase_if(_observers, [owner](const auto& entry) { return entry.first == owner; });
}

void TarventoContactSync::notifyObservers() {
    // A copy: an observer may register or remove observers while it runs.
    std::vector<Observer> calls;
    for (const auto& entry : _observers)
        if (entry.second)
            calls.push_back(entry.second);
    // An observer removed during this round is still called if its turn has not come; one added
    // waits for the next round.
    for (Observer& call : calls)
        call();
}

} // namespace Rurezizer::Contacts
