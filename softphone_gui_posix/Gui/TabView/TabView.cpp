/*
 * Builds the two-panel page and keeps the list's selection, the details pane and the collapsed
 * panel in step. A picked row goes from the selection model to onSelectionInListChanged, on to the
 * page's own handler and then to showDetails. Panel changes go through setCollapsedPanel, and
 * _savedIndex carries the chosen row across a switch between wide and narrow. Call counts arrive
 * by signal from the active-calls screen and set the height of the area that holds it. A page sets
 * its kind before it creates that screen, and its details widget before its list.
 */
#include "Gui/TabView/TabView.h"

#include "Gui/ActiveCalls/ActiveCallsScreen.h"
#include "Gui/Common/ActionLabel/ActionLabel.h"
#include "Gui/TabView/EmptyDetailsView.h"
#include "Gui/TabView/TabListView.h"
#include "Gui/Translation.h"
#include "shared/SdkServiceHolder.h"

#include <QAbstractItemView>
#include <QGraphicsDropShadowEffect>
#include <QHBoxLayout>
#include <QItemSelectionModel>
#include <QLabel>
#include <QLineEdit>
#include <QListView>
#include <QPushButton>
#include <QResizeEvent>
#include <QSpacerItem>
#include <QVBoxLayout>

#include <algorithm>

namespace {

// The value of Qt's QWIDGETSIZE_MAX; given as a maximum size it lifts the limit.
constexpr int unlimited = 16777215;

// The widget takes ownership of the effect and can hold only one, so a second call on the same
// widget would replace the first shadow.
void addDropShadow(QWidget* widget) {
    auto* shadow = new QGraphicsDropShadowEffect(widget);
    shadow->setColor(QColor(184, 176, 201, 70));
    shadow->setBlurRadius(8);
    shadow->setOffset(0, 0);
    widget->setGraphicsEffect(shadow);
}

// Constructing the layout with `on` installs it there, so callers may ignore the result and reach
// the layout later through layout().
QVBoxLayout* verticalLayout(QWidget* on, const char* name) {
    auto* layout = new QVBoxLayout(on);
    layout->setObjectName(QString::fromLatin1(name));
    layout->setSpacing(0);
    layout->setContentsMargins(0, 0, 0, 0);
    return layout;
}

// Made without a parent, like the buttons below; the layout it is added to gives it one, and with
// that an owner.
QWidget* container(const char* name) {
    auto* widget = new QWidget;
    widget->setObjectName(QString::fromLatin1(name));
    return widget;
}

QPushButton* flatButton(const char* name) {
    auto* button = new QPushButton;
    button->setObjectName(QString::fromLatin1(name));
    button->setFixedSize(32, 32);
    button->setIconSize(QSize(24, 24));
    button->setFlat(true);
    return button;
}

} // namespace

TabView::Environment TabView::sdkEnvironment() {
    Environment environment;
    environment.activationState = [] {
        // The service is registered in every configuration; it is missing only while the program
        // shuts down, when offering to compose a chat makes no sense.
        const auto service = Rurezizer::SdkServiceHolder::get<Rurezizer::Messaging::MessagingActivationService>().lock();
        // The locked pointer keeps the service alive during the call. An unknown state matches
        // neither of the states that updateComposeChatVisibility accepts, so the header stays
        // hidden.
        return service ? service->activationState() : Rurezizer::Messaging::ActivationState::unknown();
    };
    environment.makeActiveCallsScreen = [] { return new ActiveCallsScreen; };
    return environment;
}

TabView::TabView(QWidget* parent, Environment environment) : QWidget(parent), _environment(std::move(environment)) {
    // The selection slot may be connected across a queue.
    qRegisterMetaType<QItemSelection>();
    // Must come first, since the rest of the constructor works on the widgets made here.
    buildForm();
    _startChatLabel->setText(Rurezizer::translated("start_chat"));
    _backButtonContainer->hide();
    _backLabel->setText(Rurezizer::translated("back"));
    addDropShadow(_leftPanel);
    addDropShadow(_searchBarAndComposeContainer);
    _searchContainer->hide();
    // The label and the button share one slot, which does no more than emit startGroupChat.
    connect(_startChatLabel, &ActionLabel::onUserClicked, this, &TabView::on_composeChatButton_clicked);
    connect(_composeChatButton, &QPushButton::clicked, this, &TabView::on_composeChatButton_clicked);
    connect(_backButton, &QPushButton::clicked, this, &TabView::on_backButton_clicked);
    _composeChatAvailable = false;
    // The header stays hidden until a page calls setComposeChatAvailable and the activation state
    // allows it.
    _searchBarAndComposeContainer->hide();
    // Takes away the Expanding policy given in buildForm, so that the spacer no longer claims the
    // left panel's spare height.
    _leftPanelSpacer->changeSize(0, 0, QSizePolicy::Ignored, QSizePolicy::Ignored);
    _composeChatButton->setAccessibleName(Rurezizer::translated("access_compose_chat_button"));
}

// The list and the details widget are children of their containers; the active-calls screen, when
// it is the list, is one too and leaves its container before the page lets it go.
TabView::~TabView() {
    _savedIndex = QPersistentModelIndex();
    // The placeholder and the screen are owned here but are also children of containers that the
    // QWidget destructor deletes. Deleting them first takes them off their parents, so neither is
    // deleted twice.
    _emptyDetailsView.reset();
    _activeCallsScreen.reset();
}

void TabView::buildForm() {
    if (objectName().isEmpty())
        setObjectName(QStringLiteral("TabView"));
    setSizePolicy(QSizePolicy::Preferred, QSizePolicy::Preferred);
    resize(582, 463);
    auto* pageLayout = new QHBoxLayout(this);
    pageLayout->setObjectName(QStringLiteral("horizontalLayout_2"));
    pageLayout->setSpacing(0);
    pageLayout->setContentsMargins(0, 0, 0, 0);

    _leftPanel = container("leftPanel");
    _leftPanel->setSizePolicy(QSizePolicy::Preferred, QSizePolicy::Preferred);
    // This minimum, together with the maximum that resizeEvent sets, pins the left panel to 320
    // pixels in a wide window. In a narrow one the maximum is lifted and the list can fill the
    // page.
    _leftPanel->setMinimumSize(wideLeftPanelWidth, 0);
    _leftPanel->setMaximumSize(unlimited, unlimited);
    auto* leftLayout = verticalLayout(_leftPanel, "verticalLayout_2");

    _searchBarAndComposeContainer = container("searchBarAndComposeContainer");
    _searchBarAndComposeContainer->setMinimumSize(0, 72);
    _searchBarAndComposeContainer->setMaximumSize(unlimited, 72);
    auto* headerLayout = new QHBoxLayout(_searchBarAndComposeContainer);
    headerLayout->setObjectName(QStringLiteral("horizontalLayout_3"));
    headerLayout->setSpacing(5);
    headerLayout->setContentsMargins(10, 16, 10, 16);
    _composeChatButton = flatButton("composeChatButton");
    headerLayout->addWidget(_composeChatButton);
    _startChatLabel = new ActionLabel;
    _startChatLabel->setObjectName(QStringLiteral("startChatLabel"));
    headerLayout->addWidget(_startChatLabel);
    _searchContainer = container("searchContainer");
    _searchContainer->setFixedHeight(40);
    auto* searchLayout = new QHBoxLayout(_searchContainer);
    searchLayout->setObjectName(QStringLiteral("horizontalLayout"));
    searchLayout->setSpacing(10);
    searchLayout->setContentsMargins(10, 0, 9, 0);
    auto* searchIcon = new QLabel;
    searchIcon->setObjectName(QStringLiteral("searchIcon"));
    searchIcon->setFixedSize(17, 17);
    searchIcon->setPixmap(QPixmap(QStringLiteral(":/Images/Resources/Images/GroupChat/searchIcon.svg")));
    searchLayout->addWidget(searchIcon);
    _searchField = new QLineEdit;
    _searchField->setObjectName(QStringLiteral("searchField"));
    _searchField->setFixedHeight(35);
    _searchField->setFrame(false);
    searchLayout->addWidget(_searchField);
    headerLayout->addWidget(_searchContainer);
    leftLayout->addWidget(_searchBarAndComposeContainer);

    _topContainer = container("topContainer");
    // The layouts installed on the top, list, bottom and details containers start empty; the
    // methods that install a page's parts fill them through layout().
    verticalLayout(_topContainer, "verticalLayout_3");
    leftLayout->addWidget(_topContainer);
    _listContainer = container("listContainer");
    _listContainer->setSizePolicy(QSizePolicy::Preferred, QSizePolicy::Preferred);
    verticalLayout(_listContainer, "verticalLayout_5");
    leftLayout->addWidget(_listContainer);
    _bottomContainer = container("bottomContainer");
    _bottomContainer->setSizePolicy(QSizePolicy::Preferred, QSizePolicy::Minimum);
    _bottomContainer->setMinimumSize(0, 0);
    verticalLayout(_bottomContainer, "verticalLayout_6");
    leftLayout->addWidget(_bottomContainer);
    _leftPanelSpacer = new QSpacerItem(20, 0, QSizePolicy::Minimum, QSizePolicy::Expanding);
    leftLayout->addItem(_leftPanelSpacer);
    pageLayout->addWidget(_leftPanel, 0);

    _rightPanel = container("rightPanel");
    _rightPanel->setSizePolicy(QSizePolicy::Preferred, QSizePolicy::Preferred);
    auto* rightLayout = verticalLayout(_rightPanel, "verticalLayout_4");
    _backButtonContainer = container("backButtonContainer");
    _backButtonContainer->setFixedHeight(48);
    auto* backLayout = new QHBoxLayout(_backButtonContainer);
    backLayout->setObjectName(QStringLiteral("horizontalLayout_4"));
    backLayout->setSpacing(5);
    backLayout->setContentsMargins(8, 0, 8, 0);
    _backButton = flatButton("backButton");
    _backButton->setSizePolicy(QSizePolicy::Fixed, QSizePolicy::Fixed);
    backLayout->addWidget(_backButton);
    // The text is a filler that the constructor replaces with the translated one.
    _backLabel = new QLabel(QStringLiteral("TextLabel"));
    _backLabel->setObjectName(QStringLiteral("backLabel"));
    _backLabel->setMargin(0);
    backLayout->addWidget(_backLabel);
    rightLayout->addWidget(_backButtonContainer);
    _detailsContainer = container("detailsContainer");
    verticalLayout(_detailsContainer, "verticalLayout_7");
    rightLayout->addWidget(_detailsContainer);
    // The stretch factors 0 and 4 send the spare width to the right panel: a page 1000 pixels wide
    // gives 320 to the left panel and 680 to this one.
    pageLayout->addWidget(_rightPanel, 4);

    // The left panel's shadow falls over the right panel.
    _rightPanel->raise();
    // Raised last, so that the left panel ends on top.
    _leftPanel->raise();
}

// Three calls under two headers want 64 * 3 + 40 * 2 = 272 pixels. This is the wish before
// adjustActiveCallsHeight caps it.
int TabView::activeCallsHeight() const {
    return activeCallRowHeight * _activeCallsCount + activeCallHeaderHeight * _activeCallsHeaderCount;
}

// ---- installing the parts -------------------------------------------------------------------------

void TabView::setDetailsWidget(QWidget* details, const QString& emptyText) {
    // Neither the details widget nor the placeholder is hidden here; the choice falls to the next
    // updateDetailsVisibility, which setListView runs.
    _detailsWidget = details;
    _detailsContainer->layout()->addWidget(details);
    auto placeholder = std::make_unique<EmptyDetailsView>(emptyText);
    _emptyDetailsView = std::move(placeholder);
    _detailsContainer->layout()->addWidget(_emptyDetailsView.get());
}

// Null is accepted and leaves the page without a details widget, in which case
// updateDetailsVisibility changes nothing. The removed widget keeps its parent and its visibility,
// and the new one is not shown or hidden to match the selection until the next update.
void TabView::replaceDetailsWidget(QWidget* details) {
    if (_detailsWidget)
        _detailsContainer->layout()->removeWidget(_detailsWidget);
    _detailsWidget = details;
    if (details != nullptr)
        _detailsContainer->layout()->addWidget(details);
}

void TabView::setListView(TabListView* list) {
    if (list == nullptr)
        return;
    // The page owns the TabListView object through this parent link, while the list's widget
    // becomes a child of the list container.
    list->setParent(this);
    _pageList = list;
    if (QWidget* widget = list->widget())
        _listContainer->layout()->addWidget(widget);
    updateDetailsVisibility();
    connectModelReset();
    // A new model brings a new selection model, so both stored connections point at the old
    // objects and have to be made again.
    connect(list, &TabListView::modelChanged, this, [this] {
        connectSelectionModel();
        connectModelReset();
    });
    connectSelectionModel();
}

// Dropping the stored connection first keeps one selection change from being handled twice. On the
// first call the handle is empty and disconnect does nothing.
void TabView::connectSelectionModel() {
    disconnect(_selectionConnection);
    if (QItemSelectionModel* selection = _pageList ? _pageList->selectionModel() : nullptr)
        _selectionConnection =
            connect(selection, &QItemSelectionModel::selectionChanged, this, &TabView::onSelectionInListChanged);
}

// A model reset clears the selection without a selectionChanged signal, so the details pane has to
// follow modelReset as well.
void TabView::connectModelReset() {
    disconnect(_modelResetConnection);
    if (QAbstractItemModel* model = _pageList ? _pageList->model() : nullptr)
        _modelResetConnection = connect(model, &QAbstractItemModel::modelReset, this, &TabView::onListModelReset);
}

// Creates the screen at most once: later calls return at once, as does a call with no factory. A
// factory that returns null leaves the page without a screen, which the other methods allow for.
void TabView::createActiveCallsScreen(bool asListView) {
    if (_activeCallsScreen || !_environment.makeActiveCallsScreen)
        return;
    _activeCallsScreen.reset(_environment.makeActiveCallsScreen());
    if (!_activeCallsScreen)
        return;
    ActiveCallsScreen* screen = _activeCallsScreen.get();
    if (asListView) {
        // The screen answers a picked row itself (it makes the group current and asks for it).
        setListView(new TabListView(screen, screen->listView()));
    } else {
        _topContainer->layout()->addWidget(screen);
        _topContainer->layout()->setAlignment(screen, Qt::AlignTop);
    }
    // The container is chosen by page kind and not by asListView, so the kind must already be set
    // and must match where the screen was put. It stays hidden until a count other than zero
    // arrives.
    activeCallsContainer()->hide();
    // The slot is virtual, so a page's override is reached through this connection too.
    connect(screen, &ActiveCallsScreen::activeCallsListViewOnActiveCallCountChanged, this,
            &TabView::activeCallsListViewOnActiveCallCountChanged);
}

void TabView::addToTopContainer(QWidget* widget) {
    _topContainer->layout()->addWidget(widget);
    // Without the alignment the layout would stretch the widget over the whole height of the area.
    _topContainer->layout()->setAlignment(widget, Qt::AlignTop);
}

void TabView::addToBottomContainer(QWidget* widget) {
    _bottomContainer->layout()->addWidget(widget);
}

void TabView::setTopContainerHeight(int height) {
    // Holds only until adjustActiveCallsHeight next runs on a page that shows its calls in the top
    // area, as that sets the same fixed height.
    _topContainer->setFixedHeight(height);
}

void TabView::setListContainerHeight(int height) {
    _listContainer->setFixedHeight(height);
}

void TabView::setBackText(const QString& text) {
    _backLabel->setText(text);
}

void TabView::setComposeChatAvailable(bool available) {
    _composeChatAvailable = available;
    updateComposeChatVisibility();
}

// ---- panels ---------------------------------------------------------------------------------------

void TabView::setCollapsedPanel(Panel panel) {
    // Returning here keeps panelCollapsed to real changes, so callers may ask for the current
    // panel freely.
    if (panel == _collapsedPanel)
        return;
    _collapsedPanel = panel;
    switch (panel) {
    case Panel::LeftPanel:
        _leftPanel->hide();
        _rightPanel->show();
        _backButtonContainer->show();
        break;
    case Panel::RightPanel:
        _rightPanel->hide();
        _leftPanel->show();
        // The back bar sits inside the right panel, so here it is only made ready and comes into
        // view when that panel does.
        _backButtonContainer->show();
        break;
    case Panel::NoPanel:
        _backButtonContainer->hide();
        _rightPanel->show();
        _leftPanel->show();
        break;
    }
    Q_EMIT panelCollapsed(panel);
}

bool TabView::listHasSelection() const {
    return _pageList != nullptr && _pageList->hasSelection();
}

void TabView::resizeEvent(QResizeEvent* event) {
    // Only a crossing of the 750 pixel limit changes the layout. Going from 800 to 700 with a row
    // selected gives LeftPanel, without one RightPanel; a width of exactly 750 counts as wide.
    const int width = event->size().width();
    Panel target = _collapsedPanel;
    if (isNarrowWidth(width) && _collapsedPanel == Panel::NoPanel) {
        QItemSelectionModel* selection = _pageList ? _pageList->selectionModel() : nullptr;
        if (listHasSelection()) {
            // No null check is needed, because listHasSelection is true only when there is a
            // selection model.
            const QModelIndex current = selection->currentIndex();
            // A persistent index follows its row when others are inserted or removed, and turns
            // invalid if the row itself goes; widening then selects nothing.
            _savedIndex = current.isValid() ? QPersistentModelIndex(current) : QPersistentModelIndex();
            target = Panel::LeftPanel;
        } else {
            _savedIndex = QPersistentModelIndex();
            target = Panel::RightPanel;
        }
        _narrowLayout = true;
        // Must follow the saving of the index. The change it signals has no newly selected rows,
        // so onSelectionInListChanged returns early: the saved index survives and the details stay
        // on show.
        if (selection != nullptr)
            selection->clear();
    } else if (!isNarrowWidth(width) && _collapsedPanel != Panel::NoPanel) {
        _narrowLayout = false;
        target = Panel::NoPanel;
        QItemSelectionModel* selection = _pageList ? _pageList->selectionModel() : nullptr;
        // If the selection was cleared on narrowing, this signals the row as newly selected, so
        // the page's handler and showDetails run again. They see the old collapsed panel and may
        // change it; the setCollapsedPanel call below then settles on NoPanel.
        if (_savedIndex.isValid() && selection != nullptr)
            selection->setCurrentIndex(_savedIndex, QItemSelectionModel::ClearAndSelect | QItemSelectionModel::Rows);
        else
            updateDetailsVisibility();
    }
    _leftPanel->setMaximumWidth(_narrowLayout ? unlimited : wideLeftPanelWidth);
    setCollapsedPanel(target);
    // The height cap depends on the left panel's height, which a resize can change.
    if (_activeCallsCount > 0)
        adjustActiveCallsHeight();
}

void TabView::showEvent(QShowEvent*) {
    setFocus(Qt::OtherFocusReason);
    // While the page was hidden its left panel may not have been laid out at its present size, so
    // the cap is worked out again.
    if (_activeCallsCount > 0)
        adjustActiveCallsHeight();
}

void TabView::onSelectionInListChanged(const QItemSelection& selected, const QItemSelection&) {
    // `selected` holds only what was added, so clearing the selection or deselecting a row ends
    // here. Code that clears it must update the details pane itself.
    if (selected.isEmpty())
        return;
    // With a whole row selected, its first index stands for the row; value(0) gives an invalid
    // index if the list is empty.
    const QModelIndex index = selected.indexes().value(0);
    if (!index.isValid())
        return;
    _savedIndex = QPersistentModelIndex(index);
    // The page's handler runs before the details appear, so it can fill or replace the details
    // widget first.
    if (_pageList != nullptr)
        _pageList->onItemSelected(index);
    showDetails();
}

void TabView::showDetails() {
    updateDetailsVisibility();
    if (_collapsedPanel == Panel::NoPanel)
        return;
    setCollapsedPanel(_pageKind == PageKind::GroupChat ? Panel::RightPanel : Panel::LeftPanel);
}

// The saved row is kept, unlike with the back button, so widening the window can select it again.
void TabView::hideDetails() {
    updateDetailsVisibility();
    if (_collapsedPanel == Panel::LeftPanel)
        setCollapsedPanel(Panel::RightPanel);
}

void TabView::on_backButton_clicked() {
    if (_collapsedPanel == Panel::NoPanel)
        return;
    // Cleared before updateDetailsVisibility, which reads the selection; the clearing itself does
    // not reach that method through the selection slot.
    if (QItemSelectionModel* selection = _pageList ? _pageList->selectionModel() : nullptr)
        selection->clear();
    updateDetailsVisibility();
    // Forgetting the row keeps a later widening from selecting what the user has just left.
    _savedIndex = QPersistentModelIndex();
    if (_activeCallsScreen)
        _activeCallsScreen->setCurrentCallGroupId(krel::string());
    setCollapsedPanel(Panel::RightPanel);
}

void TabView::on_composeChatButton_clicked() {
    Q_EMIT startGroupChat();
}

void TabView::onListModelReset() {
    updateDetailsVisibility();
}

void TabView::updateDetailsVisibility() {
    if (!_detailsWidget)
        return;
    // setAlwaysShowDetails only stores its flag, so a change takes effect the next time this runs.
    const bool showDetailsWidget = listHasSelection() || _alwaysShowDetails;
    if (showDetailsWidget) {
        // One is hidden before the other is shown, so the two do not share the pane even briefly.
        if (_emptyDetailsView)
            _emptyDetailsView->hide();
        _detailsWidget->show();
    } else {
        _detailsWidget->hide();
        if (_emptyDetailsView)
            _emptyDetailsView->show();
    }
}

// ---- active calls ---------------------------------------------------------------------------------

QWidget* TabView::activeCallsContainer() const {
    return _pageKind == PageKind::DialPad ? _listContainer : _topContainer;
}

void TabView::activeCallsListViewOnActiveCallCountChanged(int count, int headerCount) {
    // Both counts are stored before the height is adjusted, because activeCallsHeight reads them.
    _activeCallsCount = count;
    _activeCallsHeaderCount = headerCount;
    activeCallsContainer()->setVisible(count != 0);
    if (count != 0)
        adjustActiveCallsHeight();
    // The list updates its rows in place: a selected row that went takes its selection along
    // without a reset of the model, and the details pane must not stay behind as a blank screen.
    updateDetailsVisibility();
}

// On the dial pad the calls may use what the header and the top area leave: 600 - 72 - 100 = 428,
// so a wish of 272 is met in full. On other pages they get at most half the left panel: with 500
// pixels the same 272 is cut to 250, which leaves the rest for the page's list.
void TabView::adjustActiveCallsHeight() {
    const int wanted = activeCallsHeight();
    if (_pageKind == PageKind::DialPad) {
        const int room = _leftPanel->height() - _searchBarAndComposeContainer->height() - _topContainer->height();
        _listContainer->setFixedHeight(std::min(wanted, room));
    } else {
        _topContainer->setFixedHeight(std::min(wanted, _leftPanel->height() / 2));
    }
}

// This and the next two methods pass the request on to the screen, and do nothing on a page that
// has none.
void TabView::notifyCallStateChanged(Call::State::Type state, const Rurezizer::EventHistory::CallEvent::Pointer& call) {
    if (_activeCallsScreen)
        _activeCallsScreen->onCallStateChanged(state, call);
}

void TabView::refreshActiveCalls() {
    if (_activeCallsScreen)
        _activeCallsScreen->refreshList();
}

void TabView::clearActiveCallSelection() {
    if (_activeCallsScreen)
        _activeCallsScreen->clearCallSelection();
}

// Goes through the virtual slot, so overrides run as they do for a real change. A count of zero is
// not sent again.
void TabView::reapplyActiveCallCounts() {
    if (_activeCallsScreen && _activeCallsScreen->activeCallsCount() > 0)
        activeCallsListViewOnActiveCallCountChanged(_activeCallsScreen->activeCallsCount(),
                                                    _activeCallsScreen->headerCount());
}

// ---- compose chat and settings --------------------------------------------------------------------

void TabView::onSettingsChanged() {
    updateComposeChatVisibility();
}

void TabView::updateComposeChatVisibility() {
    // The page's own flag outranks the activation state, which is not even asked for when the flag
    // is off.
    if (!_composeChatAvailable) {
        _searchBarAndComposeContainer->hide();
        return;
    }
    using Rurezizer::Messaging::ActivationState;
    // With no function in the environment the state counts as unknown.
    const ActivationState state =
        _environment.activationState ? _environment.activationState() : ActivationState::unknown();
    _searchBarAndComposeContainer->setVisible(state == ActivationState::active() ||
                                              state == ActivationState::not_required());
}

// ---- keyboard navigation --------------------------------------------------------------------------

void TabView::collectFocusWidgets(const QWidget* root, QList<QWidget*>& out) {
    // Qt's focus chain is a ring through the whole window, so the walk ends on coming back to
    // `root`, and widgets outside it are skipped. The contains check lets a caller put widgets in
    // `out` beforehand without getting them twice.
    for (QWidget* w = root->nextInFocusChain(); w != nullptr && w != root; w = w->nextInFocusChain())
        if (root->isAncestorOf(w) && w->focusPolicy() != Qt::NoFocus && !out.contains(w))
            out.append(w);
}

QList<QWidget*> TabView::listPanelAccessibilityWidgets() const {
    QList<QWidget*> out;
    // Added ahead of the walk so that it leads the list whatever its place in the focus chain.
    if (_composeChatButton->isVisible())
        out.append(_composeChatButton);
    collectFocusWidgets(_leftPanel, out);
    return out;
}

QList<QWidget*> TabView::detailsPanelAccessibilityWidgets() const {
    QList<QWidget*> out;
    collectFocusWidgets(_rightPanel, out);
    // Taken out because insertBackButton puts it in again; otherwise it would appear twice, and an
    // override could not decide its place.
    out.removeAll(_backButton);
    return insertBackButton(out);
}

QList<QWidget*> TabView::insertBackButton(QList<QWidget*> widgets) const {
    widgets.append(_backButton);
    return widgets;
}
