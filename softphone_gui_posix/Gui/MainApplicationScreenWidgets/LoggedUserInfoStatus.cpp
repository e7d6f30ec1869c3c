#include "Gui/MainApplicationScreenWidgets/LoggedUserInfoStatus.h"

#include "Qt/krel_qt_str_utils.h"
#include "Rurezizer/Utils/ContactUtils/ContactUtils.h"
#include "krel_incident.h"

namespace LoggedUserInfo {

namespace {

QString translatedText(const char* key) {
    return krel::qt::to_qstring(krel::qt::translate(krel::array_const_ref<char>(key)));
}

} // namespace

AccountBubbleText bubbleTextSourceFrom(krel::array_const_ref<char> text) {
    if (const krel::optional<AccountBubbleText> source = AccountBubbleText::from_string(text))
        return *source;
    if (auto s = krel::incident::log_warning(KREL_LOCATION)) {
        s.message("Unknown accountBubbleTextSource, showing the user name");
        s.add_field("Value", krel::string(text));
    }
    return AccountBubbleText::username();
}

const char* registrationStateKey(std::int32_t state) noexcept {
    static const char* const keys[] = {
        "tarvento_registration_state_none",           "tarvento_registration_state_discovering",
        "tarvento_registration_state_not_registered", "tarvento_registration_state_push_handshake",
        "tarvento_registration_state_registering",    "tarvento_registration_state_registered",
        "tarvento_registration_state_unregistering",  "tarvento_registration_state_unauthorized",
        "tarvento_registration_state_error",
    };
    return state >= 0 && state < 9 ? keys[state] : "!!Invalid!!";
}

const char* forwardingKey(ForwardingType type) noexcept {
    switch (type) {
    case ForwardingType::Disabled:
        return "tarvento_forwarding_disabled";
    case ForwardingType::Always:
        return "tarvento_forwarding_always";
    case ForwardingType::Busy:
        return "tarvento_forwarding_busy";
    case ForwardingType::NoAnswer:
        return "tarvento_forwarding_no_answer";
    case ForwardingType::NotReachable:
        return "tarvento_forwarding_not_reachable";
    }
    return "invalid";
}

const char* registrationColorName(std::int32_t state, bool forwarding) noexcept {
    switch (state) {
    case RegistrationState::Discovering:
    case RegistrationState::PushHandshake:
    case RegistrationState::Registering:
        return "desktopth_color_registration_registering";
    case RegistrationState::Registered:
        return forwarding ? "desktopth_color_registration_forwarding"
                          : "desktopth_color_registration_registered";
    case RegistrationState::Unregistering:
        return "desktopth_color_registration_unregistering";
    default:
        return "desktopth_color_registration_error";
    }
}

QString statusTooltip(const AccountStatusInfo& info) {
    QString text = QStringLiteral("%1 %2 %3")
                       .arg(translatedText("account"), krel::qt::to_qstring(info.bubbleText),
                            translatedText(registrationStateKey(info.registrationState)));
    if (info.dndActive) {
        text += QLatin1Char('\n') + translatedText("dnd_active");
        return text;
    }
    for (const ForwardingType type : info.forwardingTypes)
        text += QLatin1Char('\n') + translatedText(forwardingKey(type));
    if (info.autoAnswerActive)
        text += QLatin1Char('\n') + translatedText("auto_answer_active");
    return text;
}

QString themeColor(const char* name) {
    struct Entry {
        const char* name;
        const char* color;
    };
    static const Entry builtIn[] = {
        {"desktopth_color_registration_error", "#E5484D"},
        {"desktopth_color_registration_registering", "#F5A524"},
        {"desktopth_color_registration_forwarding", "#3E9BF5"},
        {"desktopth_color_registration_registered", "#30A46C"},
        {"desktopth_color_registration_unregistering", "#A0A7B0"},
        {"desktopth_color_bg_side_panel", "#1E2430"},
        {"desktopth_color_side_panel_btn_avatar_text", "#FFFFFF"},
        {"desktopth_color_side_panel_btn_avatar_bg", "#4A5568"},
        {"desktopth_color_base_error", "#E5484D"},
    };
    const krel::array_const_ref<char> wanted(name);
    for (const Entry& entry : builtIn)
        if (krel::array_const_ref<char>(entry.name) == wanted)
            return QString::fromLatin1(entry.color);
    return QStringLiteral("#00000000");
}

QString themeFont() {
    return QStringLiteral("Roboto");
}

QString initials(const QString& name) {
    return ContactUtils::initials(name);
}

QString accountTitle(krel::array_const_ref<char> title, krel::array_const_ref<char> username,
                     krel::array_const_ref<char> accountId, bool hasAccount) {
    if (!hasAccount)
        return QStringLiteral("---");
    if (!title.empty())
        return krel::qt::to_qstring(title);
    if (!username.empty())
        return krel::qt::to_qstring(username);
    return krel::qt::to_qstring(accountId);
}

} // namespace LoggedUserInfo
