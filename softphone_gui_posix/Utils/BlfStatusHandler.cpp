/*
 * Finds the lamp state of a number, a contact or a list of entries, and shows a state on an
 * indicator with an optional text beside it. The queries share a lookup bound to the default
 * account, and those over several numbers return the first state that is not Unknown. For display,
 * lookOf gives each state its colour, text and style property, and setBlfState puts them on the
 * widgets and repolishes the indicator. setWidgets has to come first, since without an indicator
 * the display calls do nothing.
 */
#include "Utils/BlfStatusHandler.h"

#include "Qt/krel_qt_str_utils.h"
#include "Qt/krel_qt_string.h"
#include "Themes/Resources.h"
#include "Utils/QWidgetUtils.h"
#include "krel_json.h"
#include "shared/Account/AccountService.h"
#include "shared/Interface/Contacts.h"
#include "shared/Interface/Registration.h"
#include "shared/Interface/Rurezizer.h"
#include "shared/SdkServiceHolder.h"

#include <QLabel>
#include <QStyle>
#include <QWidget>

namespace {

using State = BlfStatusHandler::State;
using Id = State::id;

struct Look {
    const char* property; // null: not known
    const char* colourKey;
    const char* textKey; // null: no text
};

// Unknown, and a value that matches no case, leave the switch and get the idle colour with neither
// property nor text.
Look lookOf(const State& state) {
    switch (state.get()) {
    case Id::WaitingForFirstStatusUpdate:
        return {nullptr, "desktopth_color_blf_idle", "tarvento_blf_state_waiting"};
    case Id::NotFound:
        return {nullptr, "desktopth_color_blf_idle", "tarvento_blf_state_not_found"};
    case Id::Idle:
        return {"idle", "desktopth_color_blf_idle", "tarvento_blf_state_idle"};
    case Id::Ringing:
        return {"ringing", "desktopth_color_blf_ringing", "tarvento_blf_state_ringing"};
    case Id::Established:
        return {"established", "desktopth_color_blf_oncall", "tarvento_blf_state_on_call"};
    case Id::DoNotDisturb:
        return {"dnd", "desktopth_color_blf_dnd", "tarvento_blf_state_dnd"};
    case Id::Error:
        return {"error", "desktopth_color_blf_error", "tarvento_blf_state_error"};
    case Id::Unknown:
        break;
    }
    return {nullptr, "desktopth_color_blf_idle", nullptr};
}

// Each property that lookOf can return has to be listed here too, as applyBlfStateProperties sets
// and clears only these.
const char* const stateProperties[] = {"ringing", "established", "error", "idle", "dnd"};

// The lamps are the default account's subscriptions.
BlfStatusHandler::Lookup sdkLookup() {
    // An empty Lookup stands for a missing SDK, registration, account service or default account;
    // the queries test for it and answer with a default State.
    Rurezizer::Instance* sdk = Rurezizer::instance();
    if (sdk == nullptr || !sdk->registration)
        return {};
    const auto accounts = Rurezizer::SdkServiceHolder::get<Rurezizer::Account::AccountService>().lock();
    if (!accounts)
        return {};
    const auto account = accounts->getAccountId(Rurezizer::Account::DefaultAccountMarker{});
    if (!account || account->empty())
        return {};
    // The lambda holds its own copy of the account Id, because the account value ends with this
    // function. The SDK is held as a plain pointer, and the queries here use the lookup at once
    // and do not keep it.
    const krel::string id(account->view());
    return BlfStatusHandler::Lookup([sdk, id](krel::string_ref number) {
        return sdk->registration->getBlfState(id.view(), number).state;
    });
}

} // namespace

void BlfStatusHandler::setWidgets(QWidget* indicator, QWidget* container, QWidget* textFrame, QLabel* label) {
    _indicator = indicator;
    // In this mode the other three widgets are neither stored nor touched later, so they may be
    // null. Otherwise setBlfState uses the container and the label without a test, and both must
    // be given.
    if (_indicatorOnly)
        return;
    _container = container;
    _textFrame = textFrame;
    _label = label;
}

void BlfStatusHandler::setBlfState(const State& state) {
    // An unchanged state costs no restyling. Without an indicator the state is not recorded
    // either, so one that arrives before setWidgets has to be set again afterwards.
    if (krel::string_enum::string_enum_common::compare(state, _current) == 0 || !_indicator)
        return;
    const QString text = getBlfStateText(state);
    if (isBlfStateKnown(state) && !text.isEmpty()) {
        _indicator->show();
        if (_indicatorOnly) {
            applyBlfStateProperties(_indicator, state);
        } else {
            _label->setText(text);
            applyBlfStateProperties(_textFrame, state);
            applyBlfStateProperties(_indicator, state);
            _container->show();
        }
    } else {
        // With no known state or no text to show, the indicator stays visible only for Idle, and
        // the text and its container go away.
        _indicator->setVisible(state == Id::Idle);
        applyBlfStateProperties(_indicator, state);
        if (!_indicatorOnly) {
            _label->setText(QString());
            _container->hide();
        }
    }
    _current = state;
    // A change of state also drops the selected and hover look; it returns with the next
    // onSelectedChanged or onHoverChanged call.
    _indicator->setProperty("selected", false);
    _indicator->setProperty("hover", false);
    restyleIndicator();
}

void BlfStatusHandler::onSelectedChanged(bool selected) {
    if (!_indicator)
        return;
    // Both properties move together, so selection and hover share one look and the latest call
    // decides it.
    _indicator->setProperty("selected", selected);
    _indicator->setProperty("hover", selected);
    restyleIndicator();
}

void BlfStatusHandler::onHoverChanged(bool hovered) {
    onSelectedChanged(hovered);
}

// Style sheet rules that select on a property are not evaluated again when the property changes,
// so the style is removed and applied anew. Callers have checked the indicator before this.
void BlfStatusHandler::restyleIndicator() {
    _indicator->style()->unpolish(_indicator);
    _indicator->style()->polish(_indicator);
}

State BlfStatusHandler::getBlfStateForNumber(krel::string_ref number) {
    const Lookup lookup = sdkLookup();
    return lookup ? lookup(number) : State();
}

// The first source that knows the contact decides alone: later sources are not asked, even when
// its entries give no state. Entries that are not dictionaries or whose type is not exactly "tel"
// are passed over.
State BlfStatusHandler::getBlfStateForContact(krel::string_ref contactId) {
    const Lookup lookup = sdkLookup();
    if (!lookup)
        return State();
    // No null test is needed here: sdkLookup has just returned a lookup, which it does only with
    // an SDK instance.
    Rurezizer::Instance* sdk = Rurezizer::instance();
    if (!sdk->contacts)
        return State();
    for (const auto& source : sdk->contacts->sourceTypes()) {
        const auto contact = sdk->contacts->contactById(source, contactId);
        if (!contact)
            continue;
        const krel::json::object* entries = contact->find(krel::string_ref("contactEntries"));
        const krel::json::array* list = entries != nullptr ? entries->array_if() : nullptr;
        if (list == nullptr)
            return State();
        for (const krel::json::object& entry : *list) {
            const krel::json::dict* fields = entry.dict_if();
            if (fields == nullptr)
                continue;
            const krel::json::object* type = fields->find(krel::string_ref("type"));
            if (type == nullptr || type->string_if() == nullptr || type->string_if()->view() != krel::string_ref("tel"))
                continue;
            const krel::json::object* curi = fields->find(krel::string_ref("curi"));
            const krel::json::object* uri = fields->find(krel::string_ref("uri"));
            krel::string number;
            // A non-empty "curi" is preferred and "uri" is the fallback. With neither, the lookup
            // is asked for an empty number.
            if (curi != nullptr && curi->string_if() != nullptr && !curi->string_if()->empty())
                number = *curi->string_if();
            else if (uri != nullptr && uri->string_if() != nullptr)
                number = *uri->string_if();
            const State found = lookup(number.view());
            // An Unknown number does not end the search: if the first is Unknown and the second is
            // Ringing, the contact is Ringing.
            if (!(found == Id::Unknown))
                return found;
        }
        return State();
    }
    return State();
}

State BlfStatusHandler::getBlfStateForEntries(const QList<Entry>& entries) {
    const Lookup lookup = sdkLookup();
    return lookup ? getBlfStateForEntries(entries, lookup) : State();
}

// Takes its lookup from the caller, so it works without the SDK; the lookup must not be empty, as
// it is called without a test. The type is compared without regard to case, so "TEL" counts as
// well.
State BlfStatusHandler::getBlfStateForEntries(const QList<Entry>& entries, const Lookup& lookup) {
    for (const Entry& entry : entries) {
        if (entry.first.compare(QLatin1String("tel"), Qt::CaseInsensitive) != 0)
            continue;
        const State found = lookup(krel::qt::to_string(entry.second).view());
        if (!(found == Id::Unknown))
            return found;
    }
    return State();
}

QString BlfStatusHandler::getBlfStateColor(const State& state) {
    return Resources::instance().getColor(QLatin1String(lookOf(state).colourKey), QStringLiteral("#00000000"));
}

QString BlfStatusHandler::getBlfStateText(const State& state) {
    const char* key = lookOf(state).textKey;
    if (key == nullptr)
        return QString();
    return krel::qt::to_qstring(krel::qt::translate(krel::string_ref(key)).view());
}

bool BlfStatusHandler::isBlfStateKnown(const State& state) {
    // The test is on the numeric values of the states, so renumbering them or adding one between 3
    // and 7 changes which count as known.
    return state.value() >= 3 && state.value() <= 7;
}

// Makes one property true and the other four false: Ringing sets "ringing" and clears
// "established", "error", "idle" and "dnd". A state without a property leaves the widget's
// properties as they were. The widget is not repolished here; setBlfState does that for the
// indicator.
void BlfStatusHandler::applyBlfStateProperties(QWidget* widget, const State& state) {
    const char* own = lookOf(state).property;
    if (widget == nullptr || own == nullptr)
        return;
    for (const char* property : stateProperties)
        QWidgetUtils::setBoolProperty(widget, QLatin1String(property), std::string_view(property) == own);
}
