/*
 * Shows the rows of ActiveCallsModel in a list view, gives each row a widget and keeps selection
 * and fading in step with the calls. Call changes enter through onCallStateChanged, which reloads
 * the model, restores the selection and passes the call on to the rows; a user's choice leaves
 * through the showCallGroup action. The current group's id and state are remembered to restore the
 * selection and to drop repeated notifications. The flags _reloading and
 * _selectingProgrammatically let the selection handler tell such changes from a user's. One timer
 * drives the fading, another renews the status lines.
 */
#include "Gui/ActiveCalls/ActiveCallsScreen.h"

#include "Gui/ActiveCalls/ActiveCallItemWidget.h"
#include "Services/Call/CallManagerService.h"
#include "Qt/krel_qt_string.h"
#include "Rurezizer/Utils/CallUtils/CallUtils.h"
#include "krel_incident.h"
#include "shared/Call/CallHandler.h"
#include "shared/Call/CallRedirectionManager.h"
#include "shared/Call/RejectReason.h"
#include "shared/Interface/Rurezizer.h"
#include "shared/PreferenceKeys/LibtessaraSharedKeys.h"
#include "shared/SdkServiceHolder.h"
#include "shared/SoftphoneContext.h"

#include <QHBoxLayout>
#include <QItemSelectionModel>
#include <QLabel>
#include <QStyledItemDelegate>
#include <QTimer>
#include <QVBoxLayout>

namespace {

constexpr int headerHeight = 40;
// Equals the minimum height that ActiveCallItemWidget sets for itself, so the widget fits the
// space the delegate reserves.
constexpr int rowHeight = 64;
constexpr int refreshIntervalMs = 1000;

void logInfo(const char* text) {
    if (auto s = krel::incident::log_info(KREL_LOCATION))
        s.message(krel::string_ref(text));
}

class ActiveCallsDelegate final : public QStyledItemDelegate {
public:
    using QStyledItemDelegate::QStyledItemDelegate;
    QSize sizeHint(const QStyleOptionViewItem&, const QModelIndex& index) const override {
        const auto item = index.data(ActiveCallsModel::entryRole).value<ActiveCallModelItem>();
        // As wide as the list is: the rows follow the page's width.
        return QSize(1, item.isHeader ? headerHeight : rowHeight);
    }
    // The rows are widgets of their own.
    void paint(QPainter*, const QStyleOptionViewItem&, const QModelIndex&) const override {}
};

// Created without a parent: setIndexWidget hands it to the view, which deletes it with its row.
// reload finds the label again by the object name "headerTitle", so the two must stay the same.
QWidget* headerWidget(const QString& title) {
    auto* header = new QWidget;
    header->setObjectName(QStringLiteral("ActiveCallHeaderWidget"));
    header->setMinimumHeight(headerHeight);
    header->setMaximumHeight(headerHeight);
    auto* label = new QLabel(title, header);
    label->setObjectName(QStringLiteral("headerTitle"));
    QFont font = label->font();
    font.setBold(true);
    font.setPixelSize(15);
    label->setFont(font);
    label->setContentsMargins(4, 0, 4, 0);
    auto* layout = new QHBoxLayout(header);
    layout->setContentsMargins(0, 0, 0, 0);
    layout->addWidget(label);
    return header;
}

} // namespace

// Services are fetched when an action runs, not when the list is built, and a missing one makes
// the action return false. showCallGroup is not set here; onItemSelected tests it before calling.
ActiveCallsScreen::Actions ActiveCallsScreen::sdkActions() {
    Actions actions;
    actions.accept = [](const CallEventPointer& call) {
        logInfo("Incoming call answered from the active calls list");
        const auto manager = Rurezizer::Calls::callManager();
        return manager && manager->acceptCall(call, "ActiveCallItemWidget");
    };
    actions.reject = [](const CallEventPointer& call) {
        logInfo("Incoming call rejected from the active calls list");
        const auto manager = Rurezizer::Calls::callManager();
        return manager && manager->rejectCall(call, Call::RejectReason(krel::string(), Call::RejectReason::Type::User()));
    };
    actions.forward = [](const CallEventPointer& call) {
        if (Rurezizer::instance() == nullptr)
            return false;
        const auto manager = Rurezizer::SdkServiceHolder::get<Call::Redirection::Manager>().lock();
        if (!manager || !manager->canStartRedirect())
            return false;
        // The result of setting the source is read back from the manager: the forward counts as
        // started only if this call is now the source.
        manager->setForwardSource(call);
        const bool started = manager->isForwardSource(call);
        logInfo(started ? "Forward started from the active calls list" : "Forward refused for the call");
        return started;
    };
    actions.forwardingAllowed = [] {
        const Rurezizer::Context* context = Rurezizer::Context::currentOrNull();
        return context != nullptr && context->sharedKeys().adhocForwarding.getCurrentValue();
    };
    return actions;
}

ActiveCallsScreen::ActiveCallsScreen(QWidget* parent) : ActiveCallsScreen(ActiveCallsModel::sdkSource(), sdkActions(), parent) {}

ActiveCallsScreen::ActiveCallsScreen(ActiveCallsModel::Source source, Actions actions, QWidget* parent)
    : QWidget(parent), _model(new ActiveCallsModel(std::move(source), this)), _actions(std::move(actions)) {
    setObjectName(QStringLiteral("ActiveCallsScreen"));
    setSizePolicy(QSizePolicy::Preferred, QSizePolicy::Expanding);
    setFocusPolicy(Qt::NoFocus);
    _list = new ListViewWithEvents(this);
    _list->setObjectName(QStringLiteral("activeCallsListView"));
    _list->setFocusPolicy(Qt::TabFocus);
    _list->setFrameShape(QFrame::NoFrame);
    _list->setHorizontalScrollBarPolicy(Qt::ScrollBarAlwaysOff);
    _list->setSizeAdjustPolicy(QAbstractScrollArea::AdjustToContents);
    _list->setSelectionMode(QAbstractItemView::SingleSelection);
    _list->setModel(_model);
    _list->setItemDelegate(new ActiveCallsDelegate(_list));
    auto* layout = new QVBoxLayout(this);
    layout->setContentsMargins(0, 0, 0, 0);
    layout->setSpacing(0);
    layout->addWidget(_list);
    // setModel installs a new selection model, so this connection has to come after it; setting
    // another model later would need it made again.
    connect(_list->selectionModel(), &QItemSelectionModel::selectionChanged, this, &ActiveCallsScreen::onSelectionChanged);

    _pulseTimer = new QTimer(this);
    _pulseTimer->setInterval(pulseIntervalMs);
    connect(_pulseTimer, &QTimer::timeout, this, [this] { pulseStepOnce(); });
    _refreshTimer = new QTimer(this);
    _refreshTimer->setInterval(refreshIntervalMs);
    // Renews the text and icon in place each second, without a reload. Header rows yield no row
    // widget and are skipped.
    connect(_refreshTimer, &QTimer::timeout, this, [this] {
        for (int row = 0; row < _model->rowCount(); ++row)
            if (ActiveCallItemWidget* widget = rowWidget(row))
                widget->refreshCallState();
    });
    // Starts hidden; reload shows the screen once the model has rows.
    hide();
}

ActiveCallsScreen::~ActiveCallsScreen() = default;

// The pulse timer is settled before the reload because applyPulse, called at its end, fades rows
// only while that timer runs.
void ActiveCallsScreen::onCallStateChanged(Call::State::Type state, const CallEventPointer& call) {
    // Looks at all calls, not just the reported one: one call may stop ringing while another still
    // does. With none ringing the timer stops, except on IncomingIgnored, which leaves it as it
    // is.
    const bool ringing = CallUtils::hasIncomingRingingCall();
    if (ringing && !_pulseTimer->isActive())
        _pulseTimer->start();
    else if (!ringing && state != Call::State::IncomingIgnored && _pulseTimer->isActive())
        _pulseTimer->stop();
    // Comes before the null test, so an ended call refreshes the list even without a call pointer.
    // The selection is not made anew here; reload only drops one that no longer fits.
    if (Call::isTerminalState(state)) {
        reload();
        return;
    }
    if (!call)
        return;
    const krel::string group = CallUtils::groupOfCall(call);
    // Skips a repeat: if the current group was recorded as established and is reported established
    // again, nothing is reloaded. A change in another group always passes.
    if (group.view() == _currentCallGroupId.view() && static_cast<int>(state) == _currentCallGroupState)
        return;
    // The order matters: reload creates the row widgets that listen to refreshCall, and reselect
    // records the group's new state for the next comparison.
    reload();
    reselect();
    Q_EMIT refreshCall(call);
}

void ActiveCallsScreen::refreshList() {
    reload();
    reselect();
}

void ActiveCallsScreen::reload() {
    // The model moves, inserts and removes rows: a row that stays keeps its widget (and the view its
    // selection), a group that went takes its widget with it, and only new rows are built.
    _reloading = true;
    _model->reloadCalls();
    _reloading = false;
    for (int row = 0; row < _model->rowCount(); ++row) {
        const ActiveCallModelItem& item = _model->itemAt(row);
        const QModelIndex index = _model->index(row, 0);
        QWidget* const existing = _list->indexWidget(index);
        if (item.isHeader) {
            // An existing header keeps its widget and only gets its title written again, in case
            // the text changed.
            QLabel* const title = existing != nullptr ? existing->findChild<QLabel*>(QStringLiteral("headerTitle")) : nullptr;
            if (title != nullptr)
                title->setText(item.title);
            else
                _list->setIndexWidget(index, headerWidget(item.title));
            continue;
        }
        // Null both when the row has no widget yet and when the widget is of another kind.
        auto* widget = qobject_cast<ActiveCallItemWidget*>(existing);
        if (widget == nullptr) {
            // The argument is the screen whose actions the row calls, not a Qt parent; the view
            // takes ownership in setIndexWidget.
            widget = new ActiveCallItemWidget(this);
            _list->setIndexWidget(index, widget);
        }
        // Done for kept rows too, since the group's representative call or its state may have
        // changed while the row stayed.
        widget->setCallGroupId(item.callGroupId);
    }
    keepCurrentSelectionOnly();
    // Needs the pulsing flags that setCallGroupId has just brought up to date in the rows.
    applyPulse();
    setVisible(_model->rowCount() > 0);
    // Starting a running timer begins its interval anew, which loses nothing, as the rows were
    // updated a moment ago.
    if (_model->rowCount() > 0)
        _refreshTimer->start();
    else
        _refreshTimer->stop();
    // The list's size hint follows its contents, so the layout has to be told to ask for it again.
    _list->updateGeometry();
    // The first number includes groups whose section is not shown: one live call in a left-out
    // section gives 1 call and 0 headers.
    Q_EMIT activeCallsListViewOnActiveCallCountChanged(_model->activeCallsCount(), _model->headerCount());
}

void ActiveCallsScreen::keepCurrentSelectionOnly() {
    // When the selected row goes, the view selects a neighbour of its own accord: that is nobody's
    // choice, so it is undone, as is a selection the current group no longer has.
    QItemSelectionModel* const selection = _list->selectionModel();
    // -1 when no group is current, when the group has ended and when its section is not shown.
    const int currentRow = _model->rowOfCallGroup(_currentCallGroupId);
    const QModelIndexList selected = selection->selectedRows();
    // The selection is left alone only if it is exactly the current group's row; anything else is
    // cleared. Putting it back on that row is the part of reselect.
    if (!(currentRow != -1 && selected.size() == 1 && selected.first().row() == currentRow)) {
        // With the handler connected, clearing would run it in the middle of this clean-up; the
        // loop at the end tells the rows instead.
        disconnect(selection, &QItemSelectionModel::selectionChanged, this, &ActiveCallsScreen::onSelectionChanged);
        selection->clearSelection();
        if (currentRow == -1)
            selection->clearCurrentIndex();
        connect(selection, &QItemSelectionModel::selectionChanged, this, &ActiveCallsScreen::onSelectionChanged);
    }
    for (int row = 0; row < _model->rowCount(); ++row)
        if (ActiveCallItemWidget* widget = rowWidget(row))
            widget->setSelected(selection->isRowSelected(row, QModelIndex()));
}

void ActiveCallsScreen::reselect() {
    // A copy: the selection it makes sets the current group again.
    const krel::string current = _currentCallGroupId;
    selectCallGroup(current);
    // A row that stayed selected through the reload tells no selection change: the group's state
    // is read again here, or the next change to the state it had before would be ignored.
    if (_model->rowOfCallGroup(current) != -1)
        setCurrentCallGroupId(current);
}

void ActiveCallsScreen::selectCallGroup(const krel::string& callGroupId) {
    // A group without a row changes nothing: the selection and the remembered group stay as they
    // are.
    const int row = _model->rowOfCallGroup(callGroupId);
    if (row == -1)
        return;
    // The selection signal arrives during setCurrentIndex, so the flag covers just that call. It
    // lets onItemSelected record the group without running showCallGroup.
    _selectingProgrammatically = true;
    _list->selectionModel()->setCurrentIndex(_model->index(row, 0),
                                             QItemSelectionModel::ClearAndSelect | QItemSelectionModel::Rows);
    _selectingProgrammatically = false;
}

// Id and state have to change together, since onCallStateChanged compares both. The state is a
// snapshot of the group's first call, and 0 stands in when no group is current.
void ActiveCallsScreen::setCurrentCallGroupId(const krel::string& callGroupId) {
    _currentCallGroupId = callGroupId;
    _currentCallGroupState =
        callGroupId.empty() ? 0 : static_cast<int>(CallUtils::callState(CallUtils::firstCallOfGroup(callGroupId)));
}

void ActiveCallsScreen::clearCallSelection() {
    setCurrentCallGroupId(krel::string());
    // The handler is off while the selection is cleared, so the rows are told by the loop below.
    disconnect(_list->selectionModel(), &QItemSelectionModel::selectionChanged, this, &ActiveCallsScreen::onSelectionChanged);
    _list->selectionModel()->clearSelection();
    connect(_list->selectionModel(), &QItemSelectionModel::selectionChanged, this, &ActiveCallsScreen::onSelectionChanged);
    for (int row = 0; row < _model->rowCount(); ++row)
        if (ActiveCallItemWidget* widget = rowWidget(row))
            widget->setSelected(false);
}

void ActiveCallsScreen::onSelectionChanged(const QItemSelection& selected, const QItemSelection&) {
    // The model's rows are on the move; the reload settles the selection once they are in place.
    if (_reloading)
        return;
    // Runs before the test for an empty selection so that a row losing its selection is updated
    // too.
    for (int row = 0; row < _model->rowCount(); ++row)
        if (ActiveCallItemWidget* widget = rowWidget(row))
            widget->setSelected(_list->selectionModel()->isRowSelected(row, QModelIndex()));
    if (selected.isEmpty())
        return;
    // Only newly selected indexes are passed in, one at most in single selection; value(0) gives
    // an invalid index instead of failing if there is none.
    const QModelIndex index = selected.indexes().value(0);
    if (index.isValid())
        onItemSelected(index);
}

void ActiveCallsScreen::onItemSelected(const QModelIndex& index) {
    const ActiveCallModelItem& item = _model->itemAt(index.row());
    // Selecting a header leaves the current group as it was.
    if (item.isHeader)
        return;
    // Recorded for programmatic selections as well; only the action below is kept for the user's
    // own.
    setCurrentCallGroupId(item.callGroupId);
    if (_selectingProgrammatically)
        return;
    if (_actions.showCallGroup)
        _actions.showCallGroup(_currentCallGroupId);
}

// Null for a row out of range, for a header and for a row whose widget is not built yet, so
// callers must test the result.
ActiveCallItemWidget* ActiveCallsScreen::rowWidget(int row) const {
    if (row < 0 || row >= _model->rowCount())
        return nullptr;
    return qobject_cast<ActiveCallItemWidget*>(_list->indexWidget(_model->index(row, 0)));
}

bool ActiveCallsScreen::isPulsing() const {
    return _pulseTimer->isActive();
}

// Moves one opacity, shared by all ringing rows so that they fade together, back and forth between
// the limits. Overshoot is clamped before the direction turns: with a maximum of 1.0 and a step of
// 0.25, say, 0.75 would rise to 1.0 and then return to 0.75.
void ActiveCallsScreen::pulseStepOnce() {
    _pulseOpacity += _pulseFadingOut ? -pulseStep : pulseStep;
    if (_pulseOpacity >= pulseMaximum) {
        _pulseOpacity = pulseMaximum;
        _pulseFadingOut = true;
    }
    if (_pulseOpacity <= pulseMinimum) {
        _pulseOpacity = pulseMinimum;
        _pulseFadingOut = false;
    }
    applyPulse();
}

void ActiveCallsScreen::applyPulse() {
    for (int row = 0; row < _model->rowCount(); ++row) {
        ActiveCallItemWidget* widget = rowWidget(row);
        if (widget == nullptr)
            continue;
        // Both must hold, so a row that stopped ringing, or one still ringing after the timer
        // stopped, goes back to full opacity with its effect disabled.
        const bool fading = widget->pulsing() && _pulseTimer->isActive();
        widget->setDetailsOpacity(fading ? _pulseOpacity : 1.0);
        widget->setDetailsOpacityEnabled(fading);
    }
}
