// What the logged-user panel shows for the signed-in (default) account, as values and rules that
// need no widget: the status record the panel is fed, where its title line comes from, the
// translation keys of the tooltip, the theme colour of the status indicator and the initials.
//
// Outside input: "accountBubbleTextSource" comes from provisioning and the settings file. A text that
// names none of the three sources (a file written elsewhere, or by an older release) is logged as a
// Warning and read as "Username", so the panel keeps showing the account instead of losing its
// status computation to the conversion's exception.
//
// Thread: the main thread (translations); the rules without texts on any thread.
#pragma once

#include "krel_array.h"
#include "krel_stable_array.h"
#include "krel_string.h"
#include "krel_variant.h"

#include "gui.softphone/shared/PreferenceKeys/SoftphoneGuiSharedKeys.h"

#include <QString>

#include <cstdint>

namespace LoggedUserInfo {

using AccountBubbleText = Rurezizer::PreferenceKeys::SoftphoneGuiSharedKeys::AccountBubbleText;

// The registration states of an account's agent, by their numbers (the SDK's Registrator::State::Type).
namespace RegistrationState {
inline constexpr std::int32_t None = 0;
inline constexpr std::int32_t Discovering = 1;
inline constexpr std::int32_t NotRegistered = 2;
inline constexpr std::int32_t PushHandshake = 3;
inline constexpr std::int32_t Registering = 4;
inline constexpr std::int32_t Registered = 5;
inline constexpr std::int32_t Unregistering = 6;
inline constexpr std::int32_t Unauthorized = 7;
inline constexpr std::int32_t Error = 8;
} // namespace RegistrationState

// The kinds of call forwarding, by their numbers.
enum class ForwardingType : std::int32_t {
    Disabled = 0,
    Always = 1,
    Busy = 2,
    NoAnswer = 3,
    NotReachable = 4
};

// There is no default account to show.
struct NoAccountStatusInfo {
    friend bool operator==(const NoAccountStatusInfo&, const NoAccountStatusInfo&) = default;
};

struct AccountStatusInfo {
    krel::stable_array<char> bubbleText; // UTF-8
    std::int32_t registrationState = RegistrationState::None;
    bool dndActive = false;
    bool autoAnswerActive = false;
    krel::array<ForwardingType> forwardingTypes; // ascending, each once
};

using StatusInfo = krel::variant<NoAccountStatusInfo, AccountStatusInfo>;

// The setting's text as a source, the names in any letter case; anything else is "Username", with a
// Warning naming the text.
AccountBubbleText bubbleTextSourceFrom(krel::array_const_ref<char> text);

// The translation key of a registration state ("!!Invalid!!" outside 0 to 8).
const char* registrationStateKey(std::int32_t state) noexcept;
// The translation key of a forwarding kind ("invalid" for an unknown one).
const char* forwardingKey(ForwardingType type) noexcept;
// The theme colour name of the status indicator for a registration state; `forwarding` chooses the
// forwarding colour for a registered account.
const char* registrationColorName(std::int32_t state, bool forwarding) noexcept;

// The panel's tooltip: "<account> <bubble text> <state>", then the do-not-disturb line alone, or one
// line per forwarding kind in ascending order and the auto-answer line.
QString statusTooltip(const AccountStatusInfo& info);

// The colour text (for a style sheet) of a theme colour the panel and the company avatar use: the
// program's built-in theme, whose colours stand until theme packages are read; "#00000000" for a name
// it does not know, as for a theme without that colour.
QString themeColor(const char* name);
// The font family of the built-in theme's "globalFont".
QString themeFont();

// The initials of a name, upper case: the first letter or digit of each part (split at spaces), more
// of them from the last part until two are found, "--" when there are none.
QString initials(const QString& name);

// The display title of an account from its properties: the title, else the user name, else the id;
// "---" without an account.
QString accountTitle(krel::array_const_ref<char> title, krel::array_const_ref<char> username,
                     krel::array_const_ref<char> accountId, bool hasAccount);

} // namespace LoggedUserInfo
