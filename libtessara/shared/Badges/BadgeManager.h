// Rurezizer::BadgeManager: the one store of the unread-style counters ("badges") the screens show:
// missed calls, unread messages, voicemail and whatever counter a part of the system or a push message
// keeps. It stores counters, it computes none. A counter is addressed by a channel and a subchannel (the
// empty subchannel is a valid one) and remembers the identifiers of the items it has counted, so that
// an item reported twice counts once.
//
// Every change is told to the registered callbacks by a message posted to the message loop: callbacks
// never run inside the operation that made the change, and each change posts its own message.
//
// Thread: the core message loop's (the main thread); no lock.
#pragma once

#include "krel_array.h"
#include "krel_callback.h"
#include "krel_handle.h"
#include "krel_optional.h"
#include "krel_service_locator.h"
#include "krel_stable_array.h"
#include "krel_string.h"
#include "krel_variant.h"

#include <cstdint>

namespace krel::xml {
class tree;
}

namespace Rurezizer {

namespace Badges {
// The channels the rest of the system uses; the manager gives none of them a meaning of its own.
inline constexpr const char* callsChannel = "calls";
inline constexpr const char* messagesChannel = "messages";
inline constexpr const char* voicemailChannel = "voicemail";
inline constexpr const char* browserChannel = "browser";
inline constexpr const char* quickDialChannel = "quick_dial";
inline constexpr const char* contactsChannel = "contacts";
inline constexpr const char* conferencingChannel = "conferencing";
inline constexpr const char* jaxterConferencingChannel = "jaxter_conferencing";
inline constexpr const char* jaxterMessagingChannel = "jaxter_messaging";
} // namespace Badges

struct BadgeKey {
    krel::string channel;
    krel::string subchannel;
};

struct BadgeValue {
    std::uint32_t count = 0;
    // Identifiers of the items already counted, in the order they were added.
    krel::array<krel::string> ids;

    friend bool operator==(const BadgeValue& a, const BadgeValue& b) noexcept {
        if (a.count != b.count || a.ids.size() != b.ids.size())
            return false;
        for (std::int32_t i = 0; i < a.ids.size(); ++i)
            if (a.ids[i].view() != b.ids[i].view())
                return false;
        return true;
    }
};

// A badge change carried by a push message.
struct BadgeRequest {
    struct Increment {
        std::uint32_t amount = 1;
    };
    struct Count {
        std::uint32_t value = 0;
    };

    krel::string channel;
    // Absent: the empty subchannel.
    krel::optional<krel::string> subChannel;
    krel::variant<Increment, Count> action;
    // The counted items of an increment.
    krel::optional<krel::array<krel::string>> ids;
};

class BadgeManager : public virtual krel::service_base {
public:
    ~BadgeManager() override = default;

    // Registers a callback called (from the message loop) after every change; releasing the handle
    // unregisters it.
    [[nodiscard]] virtual krel::handle2 addBadgeCountChangeCallback(krel::callback<void()>&& callback) = 0;
    // Applies the first "badge" child element of an XML push payload: its children "channel",
    // "subchannel" (missing: `defaultSubchannel`), "increment" (exactly "1": add one for "id"), else a
    // set to "count" (an unsigned decimal, anything else 0) with the data of the children of "ids". False
    // when the payload has no "badge" child.
    virtual bool processBadgeNotification(const krel::xml::tree& payload,
                                          const krel::stable_array<char>& defaultSubchannel) = 0;
    // Applies a push badge request; always true.
    virtual bool processBadgeRequest(const BadgeRequest& request) = 0;
    // Adds `amount` (1 when absent, wrapping at 32 bits) to the counter, once per non-empty id; an empty
    // id counts every time. True when the counter changed.
    virtual bool incrementBadge(const BadgeKey& key, const krel::string& id, krel::optional<unsigned> amount) = 0;
    // Replaces the counter. With an empty subchannel the key stands for the whole channel: the channel's
    // counters are replaced by one for the empty subchannel (none when the count is 0). Without `force`
    // an equal value changes nothing and answers false.
    virtual bool setBadge(const BadgeKey& key, BadgeValue value, bool force) = 0;
    virtual void clearChannel(krel::array_const_ref<char> channel) = 0;
    virtual void clearAllBadges() = 0;

    // Sums (32-bit, wrapping); the get forms give 0 where the find forms give nothing. A counter of 0
    // still exists and makes the find forms answer.
    virtual unsigned getTotalBadgeCount() = 0;
    virtual unsigned getChannelBadgeCount(krel::array_const_ref<char> channel) = 0;
    // An empty subchannel matches every subchannel of the channel.
    virtual unsigned getSubchannelBadgeCount(krel::array_const_ref<char> channel,
                                             krel::array_const_ref<char> subchannel) = 0;
    virtual krel::optional<unsigned> findTotalBadgeCount() = 0;
    virtual krel::optional<unsigned> findChannelBadgeCount(krel::array_const_ref<char> channel) = 0;
    virtual krel::optional<unsigned> findSubchannelBadgeCount(krel::array_const_ref<char> channel,
                                                              krel::array_const_ref<char> subchannel) = 0;
    virtual krel::optional<unsigned> findBadgeCount(const BadgeKey& key) = 0;

    // Reads badges.bson; false (nothing changed) when the file cannot be read. A malformed file gives
    // an empty store and answers true.
    virtual bool loadBadges() = 0;
    // Distinct names, sorted bytewise.
    virtual krel::array<krel::string> getChannels() = 0;
    virtual krel::array<krel::string> getSubchannels(krel::array_const_ref<char> channel) = 0;
};

} // namespace Rurezizer
