/*
 * Reads and writes the SDK's preference keys by name, looking each key up again at every call, so
 * no key reference is held between calls. PreferenceStorage sends every setter through writeText,
 * which sets the key and posts an event when the key changed. ManualSavePreferenceStorage
 * overrides only the setters, sync and clear: its setters collect typed values in _pending, and
 * its sync passes them through the same writeText. Its getters are inherited, so they do not see
 * pending values.
 */
#include "Rurezizer/Utils/Storage/PreferenceStorage.h"

#include "Qt/krel_qt_string.h"
#include "krel_exception.h"
#include "krel_integer_text.h"
#include "krel_location.h"
#include "shared/Events/Events.h"
#include "shared/Events/GenericBus.h"
#include "shared/PreferenceKeys/Settings.h"
#include "shared/SdkServiceHolder.h"

#include <QString>

namespace {

krel::string numberText(std::int32_t value) {
    return krel::qt::to_string(QString::number(value));
}

krel::string_ref flagText(bool value) {
    return value ? "1" : "0";
}

bool isType(const ::PreferenceKeys::BasicKey& key, krel::string_ref type) {
    return key.typeName().view() == type;
}

// Accepts "1" and the two letters of "on" in any case; other texts, "true" and "yes" among them,
// are false.
bool isOnText(krel::string_ref text) {
    if (text == krel::string_ref("1"))
        return true;
    return text.size() == 2 && (text[0] == 'o' || text[0] == 'O') && (text[1] == 'n' || text[1] == 'N');
}

} // namespace

PreferenceStorage::PreferenceStorage()
    : _settings(Rurezizer::SdkServiceHolder::get<Rurezizer::PreferenceKeys::PrefKeySettingsService>()) {
    // The callback captures this, so the handle must be a member that lives no longer than the
    // object. Without the callbacks service the storage still works but emits no storageUpdated.
    if (auto callbacks = Rurezizer::SdkServiceHolder::get<Rurezizer::ContextCallbacksService>().lock())
        _settingsChanged = callbacks->addSettingsChangedCallback([this] { Q_EMIT storageUpdated(); });
}

// Dropping the handle ends the settings-changed registration before the object goes.
PreferenceStorage::~PreferenceStorage() = default;

::PreferenceKeys::BasicKey& PreferenceStorage::findProperty(krel::string_ref key) const {
    ::PreferenceKeys::BasicKey* found = nullptr;
    // The service is held weakly, so this storage does not keep it alive. A service that is gone,
    // one without settings and an unknown name all leave found null and end in the same exception.
    if (const auto settings = _settings.lock())
        if (::PreferenceKeys::Settings* held = settings->settings())
            found = held->findKey(key);
    if (found == nullptr)
        krel::raise(krel::general_exception(krel::string::format("Property named %{} not found!", key)), KREL_LOCATION);
    return *found;
}

bool PreferenceStorage::isString(krel::string_ref key) const {
    return isType(findProperty(key), "string");
}

bool PreferenceStorage::isBool(krel::string_ref key) const {
    return isType(findProperty(key), "bool");
}

bool PreferenceStorage::isInt(krel::string_ref key) const {
    return isType(findProperty(key), "int");
}

bool PreferenceStorage::isKeySequence(krel::string_ref key) const {
    return isType(findProperty(key), "QKeySequence");
}

// The key's declared type picks the variant's type, so a "bool" key holding "on" gives true rather
// than the text "on". The boolean and integer branches look the key up a second time through their
// getters.
QVariant PreferenceStorage::value(krel::string_ref key) const {
    const ::PreferenceKeys::BasicKey& property = findProperty(key);
    if (isType(property, "bool"))
        return QVariant(boolValue(key));
    if (isType(property, "int"))
        return QVariant(intValue(key));
    return QVariant(krel::qt::to_qstring(property.getStringValue()));
}

krel::string PreferenceStorage::stringValue(krel::string_ref key) const {
    return findProperty(key).getStringValue();
}

bool PreferenceStorage::boolValue(krel::string_ref key) const {
    return isOnText(findProperty(key).getStringValue().view());
}

int PreferenceStorage::intValue(krel::string_ref key) const {
    // The text is parsed as a 64-bit number and then cut to its low 32 bits, so "4294967297" reads
    // as 1.
    return static_cast<std::int32_t>(krel::parse_llong_or_zero(findProperty(key).getStringValue().view()));
}

void PreferenceStorage::setIntValue(krel::string_ref key, int value) {
    writeText(key, numberText(value).view());
}

void PreferenceStorage::setBoolValue(krel::string_ref key, bool value) {
    writeText(key, flagText(value));
}

void PreferenceStorage::setStringValue(krel::string_ref key, krel::string_ref value) {
    writeText(key, value);
}

// The one place where a key is written, for immediate and for saved-on-demand edits alike. An
// unknown name raises before anything is set.
void PreferenceStorage::writeText(krel::string_ref key, krel::string_ref text) {
    ::PreferenceKeys::BasicKey& property = findProperty(key);
    property.setStringValue(text);
    // changed() must be asked after the set. A write that leaves the key as it was returns here,
    // so listeners are not woken for nothing.
    if (!property.changed())
        return;
    // The key keeps its new value even when the bus is gone; only the event is lost.
    if (const auto bus = Rurezizer::SdkServiceHolder::get<Events::SdkBus>().lock())
        bus->post(Events::SdkEvent(Events::Event::SettingsChanged{}));
}

// True because each setter has already written its key, so a form's save has nothing left to do.
bool PreferenceStorage::sync() {
    return true;
}

void PreferenceStorage::clear() {}

ManualSavePreferenceStorage::ManualSavePreferenceStorage() = default;

ManualSavePreferenceStorage::~ManualSavePreferenceStorage() = default;

void ManualSavePreferenceStorage::setIntValue(krel::string_ref key, int value) {
    // The key text is copied because a string_ref owns nothing, and the value has to outlast the
    // caller until sync.
    _pending.set(krel::string(key), Pending(std::in_place_type<std::int32_t>, value));
}

void ManualSavePreferenceStorage::setBoolValue(krel::string_ref key, bool value) {
    // Naming the alternative fixes the stored type, which sync later uses to choose the text: true
    // becomes "1" here, while the integer 1 is kept as a number.
    _pending.set(krel::string(key), Pending(std::in_place_type<bool>, value));
}

void ManualSavePreferenceStorage::setStringValue(krel::string_ref key, krel::string_ref value) {
    _pending.set(krel::string(key), Pending(std::in_place_type<krel::string>, krel::string(value)));
}

// Every pending value goes to its key as the text of its own type, whatever the key's type: the key
// validates it as any text set on it, so an edit is never dropped unseen.
bool ManualSavePreferenceStorage::sync() {
    // Each write that changes its key posts its own event, so one save can post several. An
    // unknown name raises out of the loop, leaving the later keys unwritten and _pending whole.
    for (const auto& [key, pending] : _pending) {
        if (const auto* text = std::get_if<krel::string>(&pending))
            writeText(key.view(), text->view());
        else if (const auto* flag = std::get_if<bool>(&pending))
            writeText(key.view(), flagText(*flag));
        else
            writeText(key.view(), numberText(std::get<std::int32_t>(pending)).view());
    }
    return true;
}

void ManualSavePreferenceStorage::clear() {
    _pending.clear();
}
