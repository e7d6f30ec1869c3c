/*
 * Turns a tab's kind into a list of counter sources and adds up what they count. tabBadgeCount
 * takes the list from tabBadgeSources, and badgeCount settles each source's key and reads the
 * number through the Counts it is given. SdkCounts answers from the badge manager, which it looks
 * up again on each call instead of keeping it.
 */
#include "Utils/BadgeUtils.h"

#include "shared/Badges/BadgeManager.h"
#include "shared/SdkServiceHolder.h"

#include <limits>

namespace BadgeUtils {

namespace {

// The result is null once the manager is gone, so callers test it; while they hold it, the manager
// stays alive.
krel::shared_ptr<Rurezizer::BadgeManager> badges() {
    return Rurezizer::SdkServiceHolder::get<Rurezizer::BadgeManager>().lock();
}

TabBadgeSource source(std::int32_t kind, Tab::Type keyKind, std::int32_t parameter, const char* key = "") {
    return TabBadgeSource{kind, keyKind, parameter, krel::string(krel::string_ref(key))};
}

} // namespace

unsigned SdkCounts::keyCount(krel::string_ref key) {
    const auto manager = badges();
    return manager ? manager->getChannelBadgeCount(key) : 0;
}

unsigned SdkCounts::keyCountFor(krel::string_ref key, krel::string_ref identifier) {
    const auto manager = badges();
    return manager ? manager->getSubchannelBadgeCount(key, identifier) : 0;
}

unsigned SdkCounts::recentsUnreadCount(std::int32_t) {
    return 0;
}

krel::array<TabBadgeSource> tabBadgeSources(Tab::Type kind, std::int32_t historyRecentsMode) {
    krel::array<TabBadgeSource> out;
    // Every browser kind gets the same source with the plain browser kind in it; the tab's
    // identifier, passed later to badgeCount, tells their counters apart.
    if (Tab::isBrowser(kind)) {
        out.push_back(source(TabBadgeSource::KeyPerTab, Tab::Type::browser(), 2));
        return out;
    }
    switch (kind.get()) {
    case Tab::Type::id::conferencing:
    case Tab::Type::id::jaxter_messaging:
        out.push_back(source(TabBadgeSource::Key, kind, 2));
        break;
    case Tab::Type::id::history:
        out.push_back(source(TabBadgeSource::RecentsUnread, Tab::Type::invalid(), historyRecentsMode));
        break;
    case Tab::Type::id::messages:
        out.push_back(source(TabBadgeSource::RecentsUnread, Tab::Type::invalid(), 2));
        break;
    // Two counters share this badge: the empty key of the first resolves to the calls channel,
    // while the second names the voicemail channel itself, so its invalid kind is not consulted.
    // With 3 calls and 2 voicemails the badge shows 5.
    case Tab::Type::id::server_history:
        out.push_back(source(TabBadgeSource::Key, Tab::Type::server_history(), 2));
        out.push_back(source(TabBadgeSource::Key, Tab::Type::invalid(), 2, Rurezizer::Badges::voicemailChannel));
        break;
    default:
        break;
    }
    return out;
}

krel::string_ref defaultBadgeKey(Tab::Type kind) noexcept {
    if (Tab::isBrowser(kind))
        return krel::string_ref(Rurezizer::Badges::browserChannel);
    if (kind == Tab::Type::server_history())
        return krel::string_ref(Rurezizer::Badges::callsChannel);
    // This range relies on the numeric order of the tab kinds: a kind placed between these two
    // gets its own name as key.
    if (kind.value() >= Tab::Type::conferencing().value() && kind.value() <= Tab::Type::messages().value())
        return Tab::typeName(kind);
    return krel::string_ref("invalid");
}

// A source's own key wins over its kind's default. The identifier matters only to KeyPerTab, and
// an unknown kind of source counts as 0.
unsigned badgeCount(const TabBadgeSource& source, krel::string_ref identifier, Counts& counts) {
    const krel::string_ref key = source.key.empty() ? defaultBadgeKey(source.keyKind) : source.key.view();
    switch (source.kind) {
    case TabBadgeSource::Key:
        return counts.keyCount(key);
    case TabBadgeSource::KeyPerTab:
        return counts.keyCountFor(key, identifier);
    case TabBadgeSource::RecentsUnread:
        return counts.recentsUnreadCount(source.parameter);
    default:
        return 0;
    }
}

int tabBadgeCount(Tab::Type kind, krel::string_ref identifier, std::int32_t historyRecentsMode, Counts& counts) {
    // Counters are unsigned and may be large: the sum is kept within the badge's int.
    unsigned long long sum = 0;
    for (const TabBadgeSource& s : tabBadgeSources(kind, historyRecentsMode))
        sum += badgeCount(s, identifier, counts);
    // Two counters of 2,000,000,000 add up to 4,000,000,000, which is returned as 2,147,483,647
    // where int has 32 bits.
    return sum > static_cast<unsigned long long>(std::numeric_limits<int>::max()) ? std::numeric_limits<int>::max()
                                                                                  : static_cast<int>(sum);
}

} // namespace BadgeUtils
