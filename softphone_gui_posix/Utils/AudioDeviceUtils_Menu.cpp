// The audio route menu of the call screens.
#include "Utils/AudioDeviceUtils.h"

#include "Gui/Translation.h"
#include "Qt/krel_qt_string.h"
#include "Utils/QKeyWatcher.h"

#include <QAction>
#include <QMenu>
#include <QVariantMap>
#include <QWidget>

namespace {

// These three keys name the values of the map that each entry carries in its data. addSection
// writes them and handleAudioRoutePickerMenuItem reads them back, so both must change together; a
// key that is missing there reads as an empty string.
const QString typeKey = QStringLiteral("MENU_ACTION_TYPE");
const QString nameKey = QStringLiteral("DEVICE_NAME");
const QString uidKey = QStringLiteral("DEVICE_UID");

// Appends one side of the menu: a disabled title, a checkable entry per device and a separator.
// The type goes into each entry and later decides which preference keys a pick writes. When inUse
// matches no listed Id, no entry is checked.
void addSection(QMenu& menu, const char* titleKey, const QString& type,
                const krel::array<Rurezizer::AudioDevice>& devices, const krel::string& inUse) {
    QAction* title = menu.addAction(Rurezizer::translated(titleKey));
    title->setEnabled(false);
    title->setData(QVariantMap{{typeKey, QStringLiteral("AUDIO_DEVICES_SECTION")}});
    for (const Rurezizer::AudioDevice& device : devices) {
        // A sound server may give a device no description; its name still tells it apart.
        const QString name = krel::qt::to_qstring(device.DisplayName.empty() ? device.Uid.view() : device.DisplayName.view());
        QAction* action = menu.addAction(name);
        action->setCheckable(true);
        action->setChecked(device.Uid.view() == inUse.view());
        action->setData(QVariantMap{{typeKey, type}, {nameKey, name}, {uidKey, krel::qt::to_qstring(device.Uid.view())}});
    }
    menu.addSeparator();
}

} // namespace

QMenu* AudioDeviceUtils::showAudioRoutePickerMenu(QWidget* anchor, const QObject* receiver, const char* member) {
    Backend& b = backend();
    return showAudioRoutePickerMenu(anchor, receiver, member, b.devices(), b.deviceInUse(Rurezizer::AudioDeviceOutput).Uid,
                                    b.deviceInUse(Rurezizer::AudioDeviceInput).Uid);
}

QMenu* AudioDeviceUtils::showAudioRoutePickerMenu(QWidget* anchor, const QObject* receiver, const char* member,
                                                  const Rurezizer::AudioDeviceSnapshot& devices,
                                                  const krel::string& outputInUse, const krel::string& inputInUse) {
    // Closing only hides the menu, as nothing here asks for deletion on close. Without an anchor
    // it has no parent and is not popped up, so the caller gets it built but hidden.
    auto* menu = new QMenu(anchor);
    menu->setObjectName(QStringLiteral("audioRouteSelectionMenu"));
    addSection(*menu, "speaker", QStringLiteral("AUDIO_OUTPUT"), getAudioDevices(devices, Rurezizer::AudioDeviceOutput),
               outputInUse);
    addSection(*menu, "microphone", QStringLiteral("AUDIO_INPUT"), getAudioDevices(devices, Rurezizer::AudioDeviceInput),
               inputInUse);
    QAction* settings = menu->addAction(Rurezizer::translated("sound_settings"));
    settings->setData(QVariantMap{{typeKey, QStringLiteral("SHOW_AUDIO_SETTINGS")}});
    // This is the string form of connect: member must come from SLOT() or SIGNAL(), and its
    // signature is matched at run time.
    if (receiver != nullptr && member != nullptr)
        QObject::connect(menu, SIGNAL(triggered(QAction*)), receiver, member);
    // The watcher is the menu's child: it ends with the menu, which ends with its anchor.
    QKeyWatcher::watch(menu)->onKeyPress({Qt::Key_Escape}, [menu](QKeyEvent*) { menu->close(); });
    // An anchor's position is relative to its parent, so the parent maps it to the screen: at (10,
    // 20) with a height of 30 the menu opens at the parent's (10, 50). A top-level anchor's
    // position is already a screen one. The popup call returns at once, and the pick arrives later
    // through triggered.
    if (anchor != nullptr) {
        QPoint at = anchor->pos();
        at.ry() += anchor->height();
        QWidget* parent = anchor->parentWidget();
        menu->popup(parent != nullptr ? parent->mapToGlobal(at) : at);
    }
    return menu;
}

void AudioDeviceUtils::handleAudioRoutePickerMenuItem(QAction* action) {
    if (action == nullptr)
        return;
    // An action without a map gives an empty type, and a section title gives its own; both end in
    // the last branch below, before anything is written.
    const QVariantMap data = action->data().toMap();
    const QString type = data.value(typeKey).toString();
    const auto is = [&type](const char* name) { return type.compare(QLatin1String(name), Qt::CaseInsensitive) == 0; };
    Backend& b = backend();
    if (is("SHOW_AUDIO_SETTINGS")) {
        b.navigateToSettings(QStringLiteral("@sound"));
        return;
    }
    const char* uidName = nullptr;
    const char* nameName = nullptr;
    if (is("AUDIO_INPUT")) {
        uidName = "preferredInputDeviceUid";
        nameName = "preferredInputDeviceName";
    } else if (is("AUDIO_OUTPUT")) {
        uidName = "preferredOutputDeviceUid";
        nameName = "preferredOutputDeviceName";
    } else {
        return;
    }
    // Id and name are both written before the announcement, so that whoever reads the keys on that
    // event finds the matching pair.
    b.setKey(krel::string_ref(uidName), krel::qt::to_string(data.value(uidKey).toString()).view());
    b.setKey(krel::string_ref(nameName), krel::qt::to_string(data.value(nameKey).toString()).view());
    // The voice unit reads changed keys in a settings pass: without one the pick would wait for the
    // next change of any setting before the sound moves.
    b.publish(Events::Event::SettingsChanged{});
}
