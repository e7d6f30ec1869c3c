/*
 * Shows one call group in a small popup card: the party's name, number and avatar above a column
 * of figures that keep updating. buildForm creates the widgets from the table of rows, and the
 * object names given there are how the rest of the code finds them again. setCallGroupId picks the
 * group and fills the heading, then refreshCallInfo fills the figures, both then and on each
 * refresh tick. What the card knows about calls comes through the functions of Environment, which
 * sdkEnvironment binds to the running SDK and a caller may replace. onCallStateChanged closes the
 * card once its group is gone or a call in it ends.
 */
#include "Gui/Call/CallInfoDialog.h"

#include "Gui/Call/CallTransferred/CallTransferParticipant.h"
#include "Gui/Translation.h"
#include "Qt/krel_qt_str_utils.h"
#include "Rurezizer/Utils/CallUtils/CallUtils.h"
#include "Services/Timer/RefreshTimerService.h"
#include "krel_peer_address.h"
#include "shared/Account/AccountService.h"
#include "shared/EventHistory/RemoteUser.h"
#include "shared/Interface/Calls.h"
#include "shared/Interface/Rurezizer.h"
#include "shared/SdkServiceHolder.h"

#include <QCoreApplication>
#include <QDebug>
#include <QFrame>
#include <QGraphicsDropShadowEffect>
#include <QHBoxLayout>
#include <QKeyEvent>
#include <QLabel>
#include <QSpacerItem>
#include <QVBoxLayout>

#include <cstring>

namespace {

// Stands for a value with nothing to show, such as a group without a call or an inactive medium;
// notAvailable is for a live call whose jitter or round trip gives no usable figure.
const QString placeholder = QStringLiteral("---");
const QString notAvailable = QStringLiteral("N/A");
const QString defaultAvatarGlyph = QStringLiteral("\u263A");
// Jitter from this value up counts as no usable measurement: refreshCallInfo shows it as not
// available and signalStrength scores it as 0.
constexpr std::int64_t jitterCeilingMs = 1000;

// The figure rows, top to bottom: the stem of their object names, their layout, the caption's own
// name, the form's caption and its translation key.
struct Row {
    // buildForm appends "Container" and "Indicator" to the stem to name the row's widgets, and
    // refreshCallInfo looks the values up by the same stem, so a stem changed here must change
    // there too.
    const char* stem;
    const char* layout;
    // Spelled out because it can't be derived from the stem: the row roundTripTime has the caption
    // roundTripTimeLossLabel.
    const char* caption;
    // Only the first text of the caption; the constructor replaces it with the translation of the
    // key.
    const char* formText;
    const char* key;
};
constexpr Row rows[] = {
    {"signalStrength", "horizontalLayout_2", "signalStrengthLabel", "Signal Strength", "signal_strength"},
    {"callState", "horizontalLayout_3", "callStateLabel", "Call State", "call_state"},
    {"network", "horizontalLayout_4", "networkLabel", "Network", "network"},
    {"codecs", "horizontalLayout_5", "codecsLabel", "Codecs", "codecs"},
    {"account", "horizontalLayout_6", "accountLabel", "Account", "account"},
    {"jitter", "horizontalLayout_7", "jitterLabel", "Jitter", "jitter"},
    {"packetLoss", "horizontalLayout_8", "packetLossLabel", "Packet Loss", "packet_loss"},
    {"roundTripTime", "horizontalLayout_9", "roundTripTimeLossLabel", "Round Trip Time", "round_trip_time"},
};

QString name(const char* stem, const char* suffix) {
    return QLatin1String(stem) + QLatin1String(suffix);
}

QString utf8(const krel::string& text) {
    return krel::qt::to_qstring(text.view());
}

// One medium's codecs: one name when both directions use the same codec, else "in/out".
QString mediumCodecs(const Call::MediaDescription& medium) {
    // The codecs are compared, but their names are shown. Receiving opus and sending PCMA gives
    // "opus/PCMA"; opus both ways gives "opus".
    if (medium.receiveCodec.view() == medium.sendCodec.view())
        return utf8(medium.receiveCodecName);
    return utf8(medium.receiveCodecName) + QLatin1Char('/') + utf8(medium.sendCodecName);
}

// Null while there is no SDK instance or it has no calls area, so each caller checks the result.
// The lambdas below ask anew on each use instead of keeping the pointer, which could outlive the
// instance.
Rurezizer::Instance::Calls* callsArea() {
    Rurezizer::Instance* const instance = Rurezizer::instance();
    return instance != nullptr ? instance->calls.get() : nullptr;
}

// A property holding another type than text yields an empty string instead of an exception, as
// std::get would throw.
krel::string textProp(const Rurezizer::Account::TypeErasedProp& prop) {
    if (const auto* text = std::get_if<krel::string>(&prop.value))
        return *text;
    return krel::string();
}

} // namespace

// The lambdas capture nothing and look the SDK up when called, so an environment may be made
// before the SDK exists. Those that go through callsArea return a neutral value without it: empty
// details, no groups, an empty id.
CallInfoDialog::Environment CallInfoDialog::sdkEnvironment() {
    Environment environment;
    environment.groupCalls = [](const krel::string& groupId) {
        const CallUtils::CallList calls = CallUtils::groupCalls(groupId);
        return std::vector<CallEventPointer>(calls.begin(), calls.end());
    };
    environment.groupStatusText = [](const krel::string& groupId) { return CallUtils::groupStatusText(groupId); };
    environment.callState = [](const CallEventPointer& call) {
        Rurezizer::Instance::Calls* const calls = callsArea();
        // Without the SDK there can be no live call, so the state falls back to Terminated.
        return calls != nullptr ? calls->getState(call) : Call::State::Terminated;
    };
    environment.networkDetails = [](const CallEventPointer& call) {
        Rurezizer::Instance::Calls* const calls = callsArea();
        return calls != nullptr ? calls->getNetworkDetails(call) : Call::NetworkDetails{};
    };
    environment.mediaStatus = [](const CallEventPointer& call) {
        Rurezizer::Instance::Calls* const calls = callsArea();
        return calls != nullptr ? calls->getMediaStatus(call) : Call::MediaDescriptions{};
    };
    environment.accountName = [](const krel::string& accountId) {
        namespace Account = Rurezizer::Account;
        // The locked pointer keeps the service alive until the lambda returns.
        auto accounts = Rurezizer::SdkServiceHolder::get<Account::AccountService>().lock();
        const Account::AccountSelector selector{accountId};
        if (!accounts || !accounts->getAccountSettings(selector))
            return QString();
        // The display name wins; the account's "title" property is read only when that name is
        // missing or empty.
        krel::string title = accounts->getDisplayName(selector).value_or(krel::string());
        if (title.empty())
            title = textProp(accounts->getTypeErasedProp("title", Account::PropType::Text, selector));
        return utf8(title);
    };
    environment.statistics = [](const CallEventPointer& call) {
        Statistics statistics;
        Rurezizer::Instance::Calls* const calls = callsArea();
        if (calls == nullptr)
            return statistics;
        const Call::RtpStatistics rtp = calls->getStatistics(call);
        statistics.lossPercent = static_cast<std::int32_t>(rtp.lossPercent);
        // A negative jitter means no measurement and leaves the optional unset. The round trip
        // below is passed on as it is, and refreshCallInfo tests its sign instead.
        if (rtp.networkJitterUs >= 0)
            statistics.networkJitterUs = rtp.networkJitterUs;
        statistics.averageRoundTripMs = rtp.averageRoundTripMs;
        return statistics;
    };
    environment.groupIds = [] {
        Rurezizer::Instance::Calls* const calls = callsArea();
        return calls != nullptr ? calls->conferences()->getGroups() : std::set<krel::string>();
    };
    environment.groupOfCall = [](const CallEventPointer& call) {
        Rurezizer::Instance::Calls* const calls = callsArea();
        return calls != nullptr ? calls->conferences()->getCallGroupId(call) : krel::string();
    };
    environment.observeRefreshTicks = [](krel::callback<void()> callback) {
        // Without an instance or a timer service the caller gets an empty handle: no ticks come,
        // and the figures change only when setCallGroupId is called.
        if (Rurezizer::instance() == nullptr)
            return krel::handle2();
        auto timer = Rurezizer::SdkServiceHolder::get<Timer::RefreshTimerService>().lock();
        return timer ? timer->observeTicks(std::move(callback)) : krel::handle2();
    };
    return environment;
}

CallInfoDialog::CallInfoDialog(QWidget* parent) : CallInfoDialog(sdkEnvironment(), parent) {}

CallInfoDialog::CallInfoDialog(Environment environment, QWidget* parent)
    : QWidget(parent), _environment(std::move(environment)) {
    // Has to come first: the code below uses _container and finds the captions by the names that
    // buildForm sets.
    buildForm();
    // A window of its own over the call screen, without a frame, so that the rounded card and its
    // shadow are all that shows; like any popup it goes when the user clicks elsewhere.
    setWindowFlags(Qt::Popup | Qt::FramelessWindowHint | Qt::NoDropShadowWindowHint);
    setAttribute(Qt::WA_TranslucentBackground);
    for (const Row& row : rows)
        findChild<QLabel*>(QLatin1String(row.caption))->setText(Rurezizer::translated(row.key));
    // The shadow has no offset, so it spreads evenly into the transparent margin that buildForm
    // leaves around the container. The container takes ownership of the effect.
    auto* shadow = new QGraphicsDropShadowEffect(_container);
    shadow->setColor(QColor(184, 176, 201, 110));
    shadow->setBlurRadius(15);
    shadow->setOffset(0, 0);
    _container->setGraphicsEffect(shadow);
    // The callback captures this, so the subscription must not outlast the dialog. An environment
    // without this function gives a card that isn't refreshed by itself.
    if (_environment.observeRefreshTicks)
        add(_environment.observeRefreshTicks([this] { refreshCallInfo(); }));
}

CallInfoDialog::~CallInfoDialog() {
    _callGroupId = krel::string();
}

// Runs once, from the constructor. The widgets belong to their Qt parents and are deleted with the
// dialog, so the member pointers are not owning.
void CallInfoDialog::buildForm() {
    setObjectName(QStringLiteral("CallInfoDialog"));
    resize(dialogWidth, dialogHeight);
    setSizePolicy(QSizePolicy::Fixed, QSizePolicy::Fixed);
    setFixedSize(dialogWidth, dialogHeight);
    setWindowTitle(QString());
    auto* outer = new QVBoxLayout(this);
    outer->setObjectName(QStringLiteral("verticalLayout_3"));
    outer->setSpacing(0);
    outer->setContentsMargins(12, 12, 12, 12);
    _container = new QFrame(this);
    _container->setObjectName(QStringLiteral("callInfoContainerWidget"));
    _container->setFrameShape(QFrame::Box);
    outer->addWidget(_container);
    auto* column = new QVBoxLayout(_container);
    column->setObjectName(QStringLiteral("verticalLayout"));
    column->setSpacing(0);
    column->setContentsMargins(32, 32, 32, 10);

    auto* contact = new QWidget(_container);
    contact->setObjectName(QStringLiteral("contactInfoWidget"));
    contact->setFixedHeight(80);
    contact->setStyleSheet(QStringLiteral("background-color: transparent;"));
    auto* contactRow = new QHBoxLayout(contact);
    contactRow->setObjectName(QStringLiteral("horizontalLayout"));
    contactRow->setSpacing(10);
    contactRow->setContentsMargins(0, 0, 0, 0);
    auto* picture = new QFrame(contact);
    picture->setObjectName(QStringLiteral("contactInitialsAndAvatarFrame"));
    picture->setFixedSize(80, 80);
    picture->setFrameShape(QFrame::StyledPanel);
    picture->setFrameShadow(QFrame::Raised);
    // The picture frame has no layout: initials and avatar are both placed by hand over the same
    // 80 by 80 pixels, and updateContactAvatar shows one and hides the other.
    _initialsContainer = new QWidget(picture);
    _initialsContainer->setObjectName(QStringLiteral("contactInitialsContainerWidget"));
    _initialsContainer->setGeometry(0, 0, 80, 80);
    _initialsContainer->setStyleSheet(
        QStringLiteral("/* Purple / $-purple-500 */\nbackground-color: #7048C7;\ncolor: #7048C7;\nborder-radius: 96px;"));
    auto* initialsLayout = new QVBoxLayout(_initialsContainer);
    initialsLayout->setObjectName(QStringLiteral("verticalLayout_5"));
    initialsLayout->setContentsMargins(0, 0, 0, 0);
    _initials = new QLabel(_initialsContainer);
    _initials->setObjectName(QStringLiteral("contactInitialsLabel"));
    _initials->setAlignment(Qt::AlignCenter);
    initialsLayout->addWidget(_initials);
    _avatar = new QLabel(picture);
    _avatar->setObjectName(QStringLiteral("contactAvatar"));
    _avatar->setGeometry(0, 0, 80, 80);
    _avatar->setAlignment(Qt::AlignCenter);
    _avatar->setText(defaultAvatarGlyph);
    _avatar->raise();
    _initialsContainer->raise();
    contactRow->addWidget(picture);

    auto* names = new QWidget(contact);
    names->setObjectName(QStringLiteral("contactNameAndNumberWidget"));
    names->setSizePolicy(QSizePolicy::Preferred, QSizePolicy::Fixed);
    auto* namesColumn = new QVBoxLayout(names);
    namesColumn->setObjectName(QStringLiteral("verticalLayout_2"));
    namesColumn->setSpacing(10);
    namesColumn->setContentsMargins(0, 0, 0, 0);
    _title = new QLabel(names);
    _title->setObjectName(QStringLiteral("contactTitleLabel"));
    _title->setAlignment(Qt::AlignLeft | Qt::AlignVCenter);
    namesColumn->addWidget(_title);
    // Created without a parent; addLayout below hands it to namesColumn.
    auto* stateRow = new QHBoxLayout;
    stateRow->setObjectName(QStringLiteral("horizontalLayout_10"));
    stateRow->setSpacing(10);
    _stateOrDuration = new QLabel(names);
    _stateOrDuration->setObjectName(QStringLiteral("callStateOrDuration"));
    _number = new QLabel(names);
    _number->setObjectName(QStringLiteral("contactNumberLabel"));
    for (QLabel* label : {_stateOrDuration, _number}) {
        label->setAlignment(Qt::AlignLeft | Qt::AlignVCenter);
        stateRow->addWidget(label);
    }
    // Takes up the spare width, so that the state and the number stay side by side at the left.
    stateRow->addItem(new QSpacerItem(40, 20, QSizePolicy::Expanding, QSizePolicy::Minimum));
    namesColumn->addLayout(stateRow);
    contactRow->addWidget(names, 1);
    column->addWidget(contact);

    // Counts the rules drawn between rows, for their names: eight rows give seperatorLine1 to
    // seperatorLine7.
    int separator = 0;
    for (const Row& row : rows) {
        auto* container = new QWidget(_container);
        container->setObjectName(name(row.stem, "Container"));
        auto* line = new QHBoxLayout(container);
        line->setObjectName(QLatin1String(row.layout));
        line->setSpacing(0);
        line->setContentsMargins(0, 0, 0, 0);
        auto* caption = new QLabel(QCoreApplication::translate("CallInfoDialog", row.formText), container);
        caption->setObjectName(QLatin1String(row.caption));
        auto* value = new QLabel(placeholder, container);
        value->setObjectName(name(row.stem, "Indicator"));
        value->setAlignment(Qt::AlignLeft | Qt::AlignVCenter);
        line->addWidget(caption);
        line->addWidget(value);
        column->addWidget(container);
        // The last row gets no rule under it. The test compares addresses, so the loop must go by
        // reference; with a copied row it would never match the last element.
        if (&row != &rows[std::size(rows) - 1]) {
            auto* rule = new QFrame(_container);
            rule->setObjectName(QStringLiteral("seperatorLine%1").arg(++separator));
            rule->setFrameShape(QFrame::HLine);
            rule->setFrameShadow(QFrame::Sunken);
            column->addWidget(rule);
        }
    }
    // Matches slots to children by object name, so it must stay after the last child has been
    // created and named.
    QMetaObject::connectSlotsByName(this);
}

// Gives null for a stem that isn't in rows. refreshCallInfo uses the result unchecked, so it may
// ask only for stems from that table.
QLabel* CallInfoDialog::indicator(const char* stem) const {
    return findChild<QLabel*>(name(stem, "Indicator"));
}

void CallInfoDialog::setCallGroupId(const krel::string& callGroupId) {
    // Stored before the lookup, so that later ticks and state notices concern this group even if
    // it has no call at the moment.
    _callGroupId = callGroupId;
    const std::vector<CallEventPointer> calls =
        _environment.groupCalls ? _environment.groupCalls(_callGroupId) : std::vector<CallEventPointer>();
    if (calls.empty() || !calls.front())
        return;
    // The first call speaks for the whole group: in a group of several calls, the heading names
    // that call's party only.
    const Rurezizer::EventHistory::RemoteUser& party = Rurezizer::EventHistory::getRemoteUser(*calls.front());
    const QString displayName = utf8(party.displayName);
    setWindowTitle(displayName);
    _title->setText(displayName);
    _number->setText(utf8(krel::generic_peer_address::parse(krel::string(party.transportUri.view())).text));
    // refreshCallInfo looks the calls up again and leaves this label alone if it finds none;
    // clearing it first keeps the previous group's text from staying.
    _stateOrDuration->clear();
    updateContactAvatar(displayName);
    refreshCallInfo();
}

// Shows the initials of the name, or the default glyph when no initials can be made from it. Both
// branches set both widgets' visibility, since the dialog may be reused for another group.
void CallInfoDialog::updateContactAvatar(const QString& displayName) {
    const QString initials = CallTransferParticipant::letterInitials(displayName);
    if (initials.isEmpty()) {
        _avatar->setText(defaultAvatarGlyph);
        _avatar->show();
        _initialsContainer->hide();
        return;
    }
    _avatar->hide();
    _initialsContainer->show();
    _initials->setText(initials);
    // No theme palette gives parties colours of their own yet: white on the form's purple.
    _initials->setStyleSheet(QStringLiteral("color: %1;").arg(QStringLiteral("#FFFFFF")));
    // A style sheet without a selector also reaches child widgets, so this purple text colour
    // would apply to the label as well; the label's own white sheet takes precedence and keeps the
    // initials readable.
    _initialsContainer->setStyleSheet(QStringLiteral("background-color: %1; color: %1;").arg(QStringLiteral("#7048C7")));
}

// Asks for the group's calls anew each time, since they may have changed since the last tick, and
// shows the figures of the first one.
void CallInfoDialog::refreshCallInfo() {
    const std::vector<CallEventPointer> calls =
        _environment.groupCalls ? _environment.groupCalls(_callGroupId) : std::vector<CallEventPointer>();
    const CallEventPointer call = calls.empty() ? CallEventPointer() : calls.front();
    // Without a call only the three measured figures return to the placeholder; the other rows
    // keep their last values.
    if (!call) {
        for (const char* stem : {"packetLoss", "jitter", "roundTripTime"})
            indicator(stem)->setText(placeholder);
        return;
    }
    // From here on the environment's functions are called without a check, and an empty
    // std::function would throw. An environment whose groupCalls can return a call must therefore
    // provide these as well.
    _stateOrDuration->setText(_environment.groupStatusText(_callGroupId));
    indicator("callState")->setText(CallUtils::callStateText(_environment.callState(call)));

    const Call::NetworkDetails network = _environment.networkDetails(call);
    indicator("network")->setText(network.interfaceName.empty() ? placeholder : utf8(network.interfaceName));
    indicator("codecs")->setText(codecsText(_environment.mediaStatus(call)));
    indicator("account")->setText(_environment.accountName(call->accountId));

    const Statistics statistics = _environment.statistics(call);
    indicator("signalStrength")->setText(signalStrength(statistics.networkJitterUs, statistics.lossPercent));
    // Microseconds to whole milliseconds, rounded down, with a missing value staying missing:
    // 12345 becomes "12 ms", 999999 is still shown as "999 ms", and 1000000 reaches the ceiling
    // and reads "N/A".
    const krel::optional<std::int64_t> jitterMs =
        statistics.networkJitterUs ? krel::optional<std::int64_t>(*statistics.networkJitterUs / 1000)
                                   : krel::optional<std::int64_t>();
    indicator("jitter")->setText(jitterMs && *jitterMs < jitterCeilingMs ? QStringLiteral("%1 ms").arg(*jitterMs)
                                                                         : notAvailable);
    indicator("packetLoss")->setText(QStringLiteral("%1 %").arg(statistics.lossPercent));
    // Zero is a valid round trip and shows as "0 ms"; only a negative value means none was
    // measured.
    indicator("roundTripTime")->setText(statistics.averageRoundTripMs >= 0
                                            ? QStringLiteral("%1 ms").arg(statistics.averageRoundTripMs)
                                            : notAvailable);
}

QString CallInfoDialog::signalStrength(const krel::optional<std::int64_t>& networkJitterUs, std::int32_t lossPercent) {
    // A missing jitter counts as 0, as does one at or above the ceiling, so in both cases the loss
    // alone decides the stars.
    const std::int64_t jitterMs = networkJitterUs ? *networkJitterUs / 1000 : 0;
    // Each 66 ms of jitter and each 5 percent of loss cost one point, and each part is rounded
    // down by itself. 150 ms and 12 percent give 2 + 2 = 4, three stars; 65 ms and 4 percent give
    // 0, five stars.
    const std::int64_t score = (jitterMs < jitterCeilingMs ? jitterMs : 0) / 66 + lossPercent / 5;
    // One star is what remains for a score of 6 or more. Scores 2 and 3 both give four stars.
    int stars = 1;
    if (score < 2)
        stars = 5;
    else if (score < 4)
        stars = 4;
    else if (score == 4)
        stars = 3;
    else if (score == 5)
        stars = 2;
    return QString(stars, QLatin1Char('*'));
}

QString CallInfoDialog::codecsText(const Call::MediaDescriptions& media) {
    // An inactive first medium still holds its place with the placeholder, so that a codec after
    // the comma always belongs to the second medium; an inactive second one is left out.
    QString text = media.first.active ? mediumCodecs(media.first) : placeholder;
    if (media.second.active)
        text += QStringLiteral(", ") + mediumCodecs(media.second);
    return text;
}

void CallInfoDialog::onCallStateChanged(Call::State::Type state, const CallEventPointer& call) {
    // No group has been set yet, so there is nothing to compare with.
    if (_callGroupId.empty())
        return;
    // Checked on a notice about any call, even a null one, so the card also closes when its group
    // vanished through a change elsewhere. Without groupIds the set is empty, and the first notice
    // closes the card.
    const std::set<krel::string> groups = _environment.groupIds ? _environment.groupIds() : std::set<krel::string>();
    if (groups.count(_callGroupId) == 0) {
        qDebug() << "Call Group Doesn't Doesn't Exists In Repository Anymore";
        close();
        return;
    }
    // One ended call of the group is enough to close the card, even if others go on. The null
    // checks come first because groupOfCall is asked about this very call.
    if (call && _environment.groupOfCall && _environment.groupOfCall(call).view() == _callGroupId.view() && Call::isTerminalState(state))
        close();
}

// Reports visibility from the events themselves, so that the signal is sent however the popup
// comes to be hidden: by Escape, by close() or by a click elsewhere.
bool CallInfoDialog::event(QEvent* event) {
    if (event->type() == QEvent::Hide)
        Q_EMIT visibilityChanged(false);
    else if (event->type() == QEvent::Show)
        Q_EMIT visibilityChanged(true);
    if (event->type() == QEvent::KeyPress && static_cast<QKeyEvent*>(event)->key() == Qt::Key_Escape) {
        // hide() sends a Hide event through this same method, which emits
        // visibilityChanged(false). Returning true ends the handling of the key here, before
        // QWidget sees it.
        hide();
        return true;
    }
    return QWidget::event(event);
}
