// What each tab button's badge counts: the badge manager's counters named by the tab's kind, or the
// unread events of a recents page.
//
// Thread: the main thread.
#pragma once

#include "Gui/Common/TabButton/Tabs.h"
#include "krel_array.h"
#include "krel_string.h"

#include <cstdint>

namespace BadgeUtils {

struct TabBadgeSource {
    enum Kind : std::int32_t {
        // The count under a key.
        Key = 0,
        // The count under a key for the tab button's identifier: each browser tab has its own.
        KeyPerTab = 1,
        // The unread events of the streams a recents mode shows.
        RecentsUnread = 2,
    };
    std::int32_t kind = Key;
    // The kind whose default key is used when the key is empty.
    Tab::Type keyKind = Tab::Type::invalid();
    // The recents mode, for RecentsUnread.
    std::int32_t parameter = 2;
    krel::string key;
};

// Where the counts come from.
class Counts {
public:
    virtual ~Counts() = default;
    virtual unsigned keyCount(krel::string_ref key) = 0;
    virtual unsigned keyCountFor(krel::string_ref key, krel::string_ref identifier) = 0;
    virtual unsigned recentsUnreadCount(std::int32_t recentsMode) = 0;
};

// The badge manager's counters (0 while it is gone); no recents page counts anything yet.
class SdkCounts final : public Counts {
public:
    unsigned keyCount(krel::string_ref key) override;
    unsigned keyCountFor(krel::string_ref key, krel::string_ref identifier) override;
    unsigned recentsUnreadCount(std::int32_t recentsMode) override;
};

// The sources of a kind's badge; none for kinds that show no badge.
krel::array<TabBadgeSource> tabBadgeSources(Tab::Type kind, std::int32_t historyRecentsMode);
// "browser" for the browser kinds, the kind's own name for conferencing to messages, "calls" for the
// call log, "invalid" for any other.
krel::string_ref defaultBadgeKey(Tab::Type kind) noexcept;
unsigned badgeCount(const TabBadgeSource& source, krel::string_ref identifier, Counts& counts);
// The sum of a tab's sources; 0 for a kind without any.
int tabBadgeCount(Tab::Type kind, krel::string_ref identifier, std::int32_t historyRecentsMode, Counts& counts);

} // namespace BadgeUtils
