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

#include <QGridLayout>
#include <QLabel>
#include <QListView>
#include <QMenu>
#include <QStringListModel>
#include <QTimer>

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
}

void WidgetGallery::add(QWidget* widget, const char* objectName) {
    widget->setObjectName(QString::fromLatin1(objectName));
    const int index = static_cast<int>(_names.size());
    auto* caption = new QLabel(QString::fromLatin1(widget->metaObject()->className()), this);
    _grid->addWidget(caption, index / 3 * 2, index % 3);
    _grid->addWidget(widget, index / 3 * 2 + 1, index % 3);
    _names.append(widget->objectName());
}
