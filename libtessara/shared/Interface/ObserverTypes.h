// The records that cross the observer interface and have no home of their own elsewhere in the SDK:
// SRV answers, subscription notification contents and ringtone descriptions; and the names under
// which the observer knows records that other units own.
//
// Thread: plain values.
#pragma once

#include "krel_array.h"
#include "krel_array_map.h"
#include "krel_string.h"

#include "shared/Permissions/PermissionKind.h"

#include <compare>
#include <cstdint>
#include <string>

namespace Registrator {
struct MessageSummary;
}

// An account's message-summary record, as the observer and the delegates name it.
namespace Voicemail {
using Record = ::Registrator::MessageSummary;
}

namespace Rurezizer {

// The permission the permission manager asks for.
using PermissionType = Permissions::PermissionKind;

namespace Microphone {
// 0 Unknown, 2 Physical, 4 Simulated: bits of the media controller's set of muted microphone types.
enum Type : std::int32_t;
} // namespace Microphone

namespace PushTestScheduleResult {
// What the relay service answered to a push-test schedule request.
enum Type : std::int32_t;
} // namespace PushTestScheduleResult

// One answer of an SRV look-up, as handed to the application. Ordered by priority, then weight, then
// target text, then port.
struct SrvRecord {
    std::uint16_t priority = 0;
    std::uint16_t weight = 0;
    krel::string target;
    std::uint16_t port = 0;

    friend bool operator==(const SrvRecord& a, const SrvRecord& b) noexcept {
        return a.priority == b.priority && a.weight == b.weight && a.target.view() == b.target.view() &&
               a.port == b.port;
    }
    friend std::strong_ordering operator<=>(const SrvRecord& a, const SrvRecord& b) noexcept {
        if (auto c = a.priority <=> b.priority; c != 0)
            return c;
        if (auto c = a.weight <=> b.weight; c != 0)
            return c;
        if (auto c = a.target.view() <=> b.target.view(); c != 0)
            return c;
        return a.port <=> b.port;
    }
};

// The content of a NOTIFY that arrived for a subscription the application added: the "type" of the
// content, a second text (empty unless a source fills it), and the parameters by name.
struct SubscriptionNotifyContent {
    krel::string type;
    krel::string subtype;
    krel::array_map<krel::string, krel::array<krel::string>> params;
};

// What the application names as a call's ringtone: a file and further texts. Both empty: no ringtone.
struct RingtoneFiles {
    std::wstring path;
    krel::array<std::wstring> texts;
};

} // namespace Rurezizer
