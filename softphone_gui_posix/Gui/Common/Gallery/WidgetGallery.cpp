#include "Gui/Common/Gallery/WidgetGallery.h"

#include "Gui/Common/ActionButton/ActionButton.h"
#include "Gui/Common/ActionFrame/ActionFrame.h"
#include "Gui/Common/ActionLabel/ActionLabel.h"
#include "Gui/Common/CallActionButton/CallActionButton.h"
#include "Gui/Common/CallActionToolButton.h"
#include "Gui/Common/ElidedLabel/ElidedLabel.h"
#include "Gui/Common/GesturedButton/GesturedButton.h"
#include "Gui/Common/MessageLabel/MessageLabel.h"
#include "Gui/Common/RecyclingListDelegate/RecyclingListDelegate.h"
#include "Gui/Common/NumberEdit/NumberEdit.h"
#include "Gui/Common/TextEditWithSend/TextEditWithSend.h"
#include "Gui/Common/ThemedControls/ThemedControls.h"
#include "Gui/Common/TopBanner.h"

#include <QGridLayout>
#include <QLabel>
#include <QListView>
#include <QStringListModel>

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
    auto* list = new QListView;
    list->setModel(new QStringListModel(rows, list));
    list->setItemDelegate(new GalleryRowDelegate(list));
    list->setUniformItemSizes(true);
    list->setMaximumHeight(120);
    add(list, "galleryRecyclingList");
}

void WidgetGallery::add(QWidget* widget, const char* objectName) {
    widget->setObjectName(QString::fromLatin1(objectName));
    const int index = static_cast<int>(_names.size());
    auto* caption = new QLabel(QString::fromLatin1(widget->metaObject()->className()), this);
    _grid->addWidget(caption, index / 3 * 2, index % 3);
    _grid->addWidget(widget, index / 3 * 2 + 1, index % 3);
    _names.append(widget->objectName());
}
