#include "Gui/Common/Gallery/WidgetGallery.h"

#include "Gui/Common/ActionAvatarLabel/ActionAvatarLabel.h"
#include "Gui/Common/ActionButton/ActionButton.h"
#include "Gui/Common/ActionFrame/ActionFrame.h"
#include "Gui/Common/ActionLabel/ActionLabel.h"
#include "Gui/Common/CallActionButton/CallActionButton.h"
#include "Gui/Common/CallActionToolButton.h"
#include "Gui/Common/ElidedLabel/ElidedLabel.h"
#include "Gui/Common/GesturedButton/GesturedButton.h"
#include "Gui/Common/ListViewWithEvents/ListViewWithEvents.h"
#include "Gui/Common/ListViewWithMouseEvents/ListViewWithMouseEvents.h"
#include "Gui/Common/MessageLabel/MessageLabel.h"
#include "Gui/Common/PullDownAndRefresh/PullDownAndRefreshWidget.h"
#include "Gui/Common/PullDownAndRefresh/PullDownHandler.h"
#include "Gui/Common/RecyclingListDelegate/RecyclingListDelegate.h"
#include "Gui/Common/NumberEdit/NumberEdit.h"
#include "Gui/Common/TabButton/TabButton.h"
#include "Gui/Common/TextEditWithSend/TextEditWithSend.h"
#include "Gui/Common/ThemedControls/ThemedControls.h"
#include "Gui/Common/ThemedSplitButton/ThemedSplitButton.h"
#include "Gui/Common/ThemedToolButton/ThemedToolButton.h"
#include "Gui/Common/ToolBar/ToolBar.h"
#include "Gui/Common/TopBanner.h"
#include "Themes/Resources.h"
#include "Gui/Common/BaseListView/BaseListView.h"
#include "Gui/Common/ClickSlider/ClickSlider.h"
#include "Gui/Common/ComboBox/ComboBox.h"
#include "Gui/Common/ContextMenu/ContextMenu.h"
#include "Gui/Common/CounterButton/CounterButton.h"
#include "Gui/Common/MediaPlayerWidget/MediaPlayerWidget.h"
#include "Gui/Common/NotificationBar/NotificationBarWidget.h"
#include "Gui/Common/SidePanelButton/SidePanelButton.h"
#include "Gui/Common/VoiceMessagePlayer/VoiceMessagePlayer.h"
#include "Gui/Common/CountryPicker/CountryPicker.h"
#include "Gui/Common/SelectContactUriForm/SelectContactUriForm.h"
#include "Gui/Common/AnimatedProgressWidget/AnimatedProgressWidget.h"
#include "Gui/Common/CircularControls/CircularControls.h"
#include "Gui/Common/CustomEventFilter/CustomEventFilter.h"
#include "Gui/Common/FlowLayout/FlowLayout.h"
#include "Gui/Common/IconLineEdit/IconLineEdit.h"
#include "Gui/Common/LabelButton/LabelButton.h"
#include "Gui/Common/Overlay/Overlay.h"
#include "Gui/Common/ProgressCircle/ProgressCircle.h"
#include "Gui/Common/SliderWithToolTip/SliderWithToolTip.h"

#include <QGridLayout>
#include <QLabel>
#include <QListView>
#include <QMenu>
#include <QStringListModel>
#include <QPushButton>
#include <QTimer>
#include <QVBoxLayout>

namespace {

constexpr char bar[] = ":/Images/Resources/Images/CallProgress/CallActionBar/";

QString barImage(const char* name) {
    return QString::fromLatin1(bar) + QString::fromLatin1(name);
}

// A thousand rows, each a label reused as the list scrolls.
class GalleryRowDelegate final : public RecyclingListDelegate {
public:
    using RecyclingListDelegate::RecyclingListDelegate;

protected:
    KindAndWidget widgetForIndex(const QModelIndex& index) const override {
        const krel::string kind("GalleryRow");
        krel::shared_ptr<QWidget> widget = takeRecycledWidget(kind);
        if (!widget)
            widget = makeRowWidget<QLabel>();
        static_cast<QLabel*>(widget.get())->setText(index.data().toString());
        return {kind, widget};
    }
};

// A list that refreshes when pulled down far enough: the refresh here is a pause of a second.
class GalleryPullDownList final : public QWidget {
public:
    GalleryPullDownList() {
        setMinimumSize(220, 120);
        auto* banner = new PullDownAndRefreshWidget(this);
        banner->setGeometry(0, 0, 220, 0);
        auto* container = new QWidget(this);
        container->setGeometry(0, 0, 220, 120);
        auto* list = new ListViewWithEvents(container);
        list->setGeometry(0, 0, 220, 120);
        list->setModel(new QStringListModel({QStringLiteral("Pull me down"), QStringLiteral("to refresh")}, list));
        _handler = new Handler(container, list, this);
        _handler->setupPullDown(container, list, banner);
    }

private:
    class Handler final : public PullDownHandler {
    public:
        Handler(QWidget* container, QAbstractItemView* list, QObject* parent)
            : PullDownHandler(container, list, {}, parent) {}

    protected:
        void onPanEnded() override {
            if (_banner && _banner->state() == PullDownAndRefreshWidget::State::Release && _movingWidget) {
                _movingWidget->setEnabled(false);
                _banner->setState(PullDownAndRefreshWidget::State::Updating);
                QTimer::singleShot(1000, this, [this] { finishRefresh(); });
                return;
            }
            PullDownHandler::onPanEnded();
        }
    };
    Handler* _handler;
};

} // namespace

WidgetGallery::WidgetGallery(QWidget* parent) : QWidget(parent) {
    setObjectName(QStringLiteral("widgetGallery"));
    setWindowTitle(QStringLiteral("Widget gallery"));
    // The theme's background is the gallery's own, under every widget that paints none.
    setAttribute(Qt::WA_StyledBackground);
    _grid = new QGridLayout(this);
    _grid->setSpacing(12);

    auto* number = new NumberEdit;
    number->setToneOnly(true);
    number->setText(QStringLiteral("+15551234567"));
    add(number, "galleryNumberEdit");

    auto* composer = new TextEditWithSend;
    composer->setFullPlaceholderText(QStringLiteral("Write a message"));
    composer->setMaximumHeight(120);
    add(composer, "galleryTextEditWithSend");

    auto* tool = new CallActionToolButton;
    tool->setText(QStringLiteral("Merge"));
    tool->setToolTipText(QStringLiteral("Merge calls"));
    tool->setImages(barImage("callActionBarMerge.svg"), barImage("callActionBarMerge_Hover.svg"),
                    barImage("callActionBarMerge_Hover.svg"));
    add(tool, "galleryCallActionToolButton");

    auto* selectedTool = new CallActionToolButton;
    selectedTool->setText(QStringLiteral("Keypad"));
    selectedTool->setImages(barImage("callActionBarInCallKeypad.svg"), barImage("callActionBarInCallKeypad_Hover.svg"),
                            barImage("callActionBarInCallKeypad_Selected.svg"));
    selectedTool->setSelected(true);
    add(selectedTool, "gallerySelectedCallActionToolButton");

    auto* call = new CallActionButton;
    call->setToolTipText(QStringLiteral("Hold"));
    add(call, "galleryCallActionButton");

    auto* gestured = new GesturedButton;
    gestured->setText(QStringLiteral("Gestured"));
    add(gestured, "galleryGesturedButton");

    auto* themedButton = new ThemedButton;
    themedButton->setNormalImagePath(barImage("callActionBarAddToCall.svg"));
    themedButton->setHoverImagePath(barImage("callActionBarAddToCall_Hover.svg"));
    themedButton->setMinimumSize(40, 40);
    add(themedButton, "galleryThemedButton");

    auto* themedLabel = new ThemedLabel;
    themedLabel->setImagePaths(barImage("callActionBarBlind.svg"), barImage("callActionBarBlind_Hover.svg"));
    themedLabel->setMinimumSize(40, 40);
    add(themedLabel, "galleryThemedLabel");

    auto* checkbox = new ThemedCheckbox;
    checkbox->setText(QStringLiteral("Themed check box"));
    add(checkbox, "galleryThemedCheckbox");

    auto* slider = new ThemedSlider;
    slider->setOrientation(Qt::Horizontal);
    slider->setValue(40);
    add(slider, "galleryThemedSlider");

    auto* action = new ActionButton;
    action->setText(QStringLiteral("Action"));
    add(action, "galleryActionButton");

    auto* label = new ActionLabel;
    label->setText(QStringLiteral("Action label"));
    add(label, "galleryActionLabel");

    auto* frame = new ActionFrame;
    frame->setFrameShape(QFrame::Box);
    frame->setMinimumSize(80, 30);
    add(frame, "galleryActionFrame");

    auto* elided = new ElidedLabel;
    elided->setText(QStringLiteral("A caption far longer than the room it has in the gallery"));
    elided->setMaximumWidth(140);
    add(elided, "galleryElidedLabel");

    auto* message = new MessageLabel;
    message->setText(QStringLiteral("Call sip:alice@example.com or see www.example.com"));
    add(message, "galleryMessageLabel");

    auto* banner = new TopBanner;
    banner->setMinimumWidth(320);
    Rurezizer::TopBanner::Request notice;
    notice.type = Rurezizer::TopBanner::Type::NoEmergencyAddress;
    banner->setRequest(notice);
    add(banner, "galleryTopBanner");

    QStringList rows;
    for (int i = 1; i <= 1000; ++i)
        rows << QStringLiteral("Row %1").arg(i);
    auto* list = new ListViewWithEvents;
    list->setModel(new QStringListModel(rows, list));
    list->setItemDelegate(new GalleryRowDelegate(list));
    list->setUniformItemSizes(true);
    list->setMaximumHeight(120);
    add(list, "galleryRecyclingList");

    auto* mouseList = new ListViewWithMouseEvents;
    mouseList->setModel(new QStringListModel({QStringLiteral("Hold a row"), QStringLiteral("Right-click a row")}, mouseList));
    mouseList->setMaximumHeight(60);
    add(mouseList, "galleryListViewWithMouseEvents");

    add(new GalleryPullDownList, "galleryPullDownList");

    auto* avatar = new AvatarLabel;
    avatar->setFixedSize(48, 48);
    avatar->setAvatar(Rurezizer::Assets::AssetRequest(Rurezizer::Assets::AssetRequest::Variant(
        Rurezizer::Assets::AssetRequest::ThemeAssetRequest{krel::string(krel::string_ref("desktopth_icon_custom_avatar")), {}})));
    add(avatar, "galleryAvatarLabel");

    auto* tab = new TabButton(Tab::Type::contacts(), krel::string(krel::string_ref("contacts")), QStringLiteral("Contacts"), QString());
    tab->setNotificationCount(7);
    tab->setSelected(true);
    add(tab, "galleryTabButton");

    auto* toolButton = new ThemedToolButton;
    toolButton->setText(QStringLiteral("Tool"));
    toolButton->setIconPath(barImage("callActionBarSplit.svg"));
    toolButton->setIconHover(barImage("callActionBarSplit_Hovered.svg"));
    toolButton->setIconPressed(barImage("callActionBarSplit_Hovered.svg"));
    toolButton->setMinimumSize(40, 40);
    add(toolButton, "galleryThemedToolButton");

    auto* split = new ThemedSplitButton;
    split->setText(QStringLiteral("Call"));
    split->setToolButtonStyle(Qt::ToolButtonTextOnly);
    auto* splitMenu = new QMenu(split);
    splitMenu->addAction(QStringLiteral("Video call"));
    split->setDropdownMenu(splitMenu);
    split->setHasDropdownToggle(true);
    split->setMinimumSize(90, 36);
    add(split, "galleryThemedSplitButton");

    auto* bar = new ToolBar;
    bar->addAction(QStringLiteral("One"));
    bar->addAction(QStringLiteral("Two"));
    bar->setMinimumSize(120, 40);
    add(bar, "galleryToolBar");
    auto* clickSlider = new ClickSlider;
    clickSlider->setOrientation(Qt::Horizontal);
    clickSlider->setValue(30);
    add(clickSlider, "galleryClickSlider");

    auto* combo = new ComboBox;
    combo->addItems({QStringLiteral("An account name longer than its box"), QStringLiteral("Second")});
    combo->setMaximumWidth(140);
    add(combo, "galleryComboBox");

    // Shown in place rather than popped up, so that it is grabbed with the rest.
    auto* menu = new ContextMenu;
    menu->setWindowFlags(Qt::Widget);
    menu->addAction(QStringLiteral("Copy"));
    menu->addSeparator();
    menu->addAction(QStringLiteral("Delete"));
    add(menu, "galleryContextMenu");

    auto* conversation = new ConversationListView;
    conversation->setModel(new QStringListModel({QStringLiteral("Hello"), QStringLiteral("See you at five")}, conversation));
    conversation->setMaximumHeight(80);
    add(conversation, "galleryConversationListView");

    // The players place themselves into a host's layout.
    auto* voiceHost = new QWidget;
    new QVBoxLayout(voiceHost);
    voiceHost->layout()->setContentsMargins(0, 0, 0, 0);
    auto* voice = new VoiceMessagePlayer(voiceHost);
    voiceHost->layout()->addWidget(voice);
    add(voiceHost, voice, "galleryVoiceMessagePlayer");

    auto* mediaHost = new QWidget;
    new QVBoxLayout(mediaHost);
    mediaHost->layout()->setContentsMargins(0, 0, 0, 0);
    add(mediaHost, new MediaPlayerWidget(true, mediaHost), "galleryMediaPlayerWidget");

    Notification::Content content;
    content.message = QStringLiteral("A new version is available");
    content.primaryAction = Notification::Action("download", QStringLiteral("Download"), false, {});
    content.secondaryAction = Notification::Action("skip", QStringLiteral("Skip"), false, {});
    add(new NotificationBarWidget(std::move(content), nullptr), "galleryNotificationBarWidget");

    auto* side = new SidePanelButton;
    side->setFixedSize(40, 40);
    side->setDefaultImageKey(barImage("callActionCustomDefault.svg"));
    side->setHoverImageKey(barImage("callActionCustomDefault_Hovered.svg"));
    side->setBadgeVisible(true);
    add(side, "gallerySidePanelButton");

    auto* counter = new CounterButton;
    counter->setFixedSize(92, 48);
    counter->setCounterSize(QSize(24, 24));
    counter->setCounterText(QStringLiteral("3"));
    counter->setIconUrl(QStringLiteral(":/Images/Resources/Images/Icons/voicemail_icon.svg"));
    add(counter, "galleryCounterButton");

    auto* iconEdit = new IconLineEdit;
    iconEdit->setPrefix(QStringLiteral("+49"));
    iconEdit->showPrefix();
    iconEdit->setPlaceholderText(QStringLiteral("Phone number"));
    add(iconEdit, "galleryIconLineEdit");

    // Two buttons pinned to the right edge, sticking out 5 pixels as on the contact form; the size
    // caption follows the host through the event callback registry.
    auto* pinHost = new QLabel;
    pinHost->setMinimumSize(160, 60);
    auto* overlay = new Overlay(pinHost);
    overlay->setParent(pinHost);
    for (const Qt::Alignment corner : {Qt::AlignRight | Qt::AlignTop, Qt::AlignRight | Qt::AlignBottom}) {
        auto* pin = new QPushButton(QStringLiteral("+"));
        pin->resize(20, 20);
        overlay->addWidget(pin, corner, -5, 0);
    }
    CustomEventFilter::addCallback(pinHost, QEvent::Resize, [pinHost](QObject* object, QEvent*) {
        if (object == pinHost)
            pinHost->setText(QStringLiteral("%1 x %2").arg(pinHost->width()).arg(pinHost->height()));
    });
    add(pinHost, "galleryOverlay");

    auto* flowHost = new HorizontalScrollArea;
    auto* chips = new QWidget;
    auto* flow = new FlowLayout(4, 6, 6);
    chips->setLayout(flow);
    for (const char* name : {"Alice", "Bob", "Carol", "Dave", "Eve"})
        flow->addWidget(new QLabel(QString::fromLatin1(name)));
    flowHost->setWidget(chips);
    flowHost->setWidgetResizable(true);
    flowHost->setMaximumHeight(70);
    add(flowHost, "galleryFlowLayout");

    auto* circle = new CircularButton;
    circle->setFixedSize(40, 40);
    circle->setBorderWidth(2);
    add(circle, "galleryCircularButton");
    auto* circleLabel = new CircularLabel;
    circleLabel->setFixedSize(40, 40);
    circleLabel->setBorderWidth(2);
    add(circleLabel, "galleryCircularLabel");
    // Their colours are values, not style-sheet rules: taken from the theme now and at every change.
    const auto paintCircles = [circle, circleLabel] {
        const QColor primary(Resources::instance().getColor(QStringLiteral("desktopth_color_base_primary"),
                                                            QStringLiteral("#00000000")));
        const QColor input(Resources::instance().getColor(QStringLiteral("desktopth_color_bg_input"),
                                                          QStringLiteral("#00000000")));
        for (CircularControl* control : {static_cast<CircularControl*>(circle), static_cast<CircularControl*>(circleLabel)}) {
            control->setBorderColor(primary);
            control->setBackgroundColor(input);
        }
    };
    paintCircles();
    connect(&Resources::instance(), &Resources::themeChanged, this, paintCircles);

    auto* busy = new AnimatedProgressWidget;
    busy->setTitle(QStringLiteral("Preparing data"));
    add(busy, "galleryAnimatedProgressWidget");

    auto* labelButton = new LabelButton;
    labelButton->setMaximumWidth(120);
    labelButton->setLabelText(QStringLiteral("Add another participant to the call"));
    add(labelButton, "galleryLabelButton");

    auto* badgeMenu = new QMenu;
    badgeMenu->setWindowFlags(Qt::Widget);
    MenuEntryWithBadge::addToMenu(badgeMenu, QStringLiteral("Voicemail"), QStringLiteral("3"));
    add(badgeMenu, "galleryMenuEntryWithBadge");

    auto* valueSlider = new SliderWithToolTip;
    valueSlider->setOrientation(Qt::Horizontal);
    valueSlider->setRange(0, 100);
    valueSlider->setValue(40);
    add(valueSlider, "gallerySliderWithToolTip");

    auto* progress = new ProgressCircle;
    progress->setFixedSize(48, 48);
    progress->setMaximum(100);
    progress->setValue(60);
    add(progress, "galleryProgressCircle");

    auto* steps = new ProgressionWidget;
    steps->setStepCount(4);
    steps->setCurrentStep(1);
    add(steps, "galleryProgressionWidget");

    auto* countries = new QListView;
    auto* countryModel = new CountryPickerModel(countries);
    countryModel->restrictTo({QStringLiteral("AT"), QStringLiteral("DE"), QStringLiteral("CH"), QStringLiteral("FR")});
    countries->setModel(countryModel);
    countries->setItemDelegate(new CountryPickerDelegate);
    countries->itemDelegate()->setParent(countries);
    countries->setMinimumWidth(340);
    countries->setMaximumHeight(120);
    add(countries, "galleryCountryPicker");

    ContactEntry work;
    work.value = QStringLiteral("+49 30 1234567");
    ContactEntry mobile;
    mobile.value = QStringLiteral("+49 170 7654321");
    auto* uriForm = new SelectContactUriForm({work, mobile}, this, [] { return QString(); });
    // Shown in place rather than as a dialog of its own.
    uriForm->setWindowFlags(Qt::Widget);
    add(uriForm, "gallerySelectContactUriForm");
}

void WidgetGallery::add(QWidget* widget, const char* objectName) {
    add(widget, widget, objectName);
}

void WidgetGallery::add(QWidget* cell, QWidget* widget, const char* objectName) {
    widget->setObjectName(QString::fromLatin1(objectName));
    // Plain widget classes paint a style-sheet background only when asked to.
    widget->setAttribute(Qt::WA_StyledBackground);
    const int index = static_cast<int>(_names.size());
    auto* caption = new QLabel(QString::fromLatin1(widget->metaObject()->className()), this);
    _grid->addWidget(caption, index / 3 * 2, index % 3);
    _grid->addWidget(cell, index / 3 * 2 + 1, index % 3);
    _names.append(widget->objectName());
}
