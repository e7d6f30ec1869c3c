/*
 * Keeps settings in an INI file through two pieces of state: _document, the copy in memory that
 * all reads use, and _pending, the changes not yet saved. A setter or remove turns its argument
 * into a Change, applies it to _document, queues it and calls sync at once. sync reads the file
 * again, replays the queue on that fresh content and saves the result, so entries written to the
 * file by others in the meantime survive. When reading or saving fails the queue is kept, and the
 * next sync tries it again.
 */
#include "Rurezizer/Utils/Storage/QSettingsStorage.h"

#include "Desktop/Storage/IniFile.h"
#include "Qt/krel_qt_string.h"
#include "krel_incident.h"

#include <QDataStream>
#include <QIODevice>

#include <string_view>

namespace {

using Rurezizer::Storage::IniDocument;
using Rurezizer::Storage::IniFileRead;

// Tags stored in the file beside a typed value. setVariant writes them and value compares against
// them, so changing one makes existing entries unreadable as their type.
constexpr char byteArrayType[] = "ByteArray";
constexpr char dateTimeType[] = "DateTime";
constexpr char variantType[] = "Variant";
constexpr char invalidType[] = "Invalid";

QByteArray bytesOf(const krel::string& text) {
    return QByteArray(text.data(), static_cast<qsizetype>(text.size()));
}

// The size is passed explicitly, so bytes of zero inside the data are kept.
krel::string textOf(const QByteArray& bytes) {
    return krel::string(std::string_view(bytes.constData(), static_cast<std::size_t>(bytes.size())));
}

// The toolkit's serialised values: date-times in the 5.6 stream form, everything else in the 4.0 one.
QDataStream::Version streamVersionOf(krel::string_ref type) {
    // Reader and writer both take the version from here. Changing one would make the stored bytes
    // of that type decode differently.
    return type == krel::string_ref(dateTimeType) ? QDataStream::Qt_5_6 : QDataStream::Qt_4_0;
}

// Streams the whole QVariant, its type included, so deserialised gets back both type and value.
krel::string serialised(const QVariant& value, QDataStream::Version version) {
    QByteArray bytes;
    QDataStream stream(&bytes, QIODevice::WriteOnly);
    stream.setVersion(version);
    stream << value;
    return textOf(bytes);
}

QVariant deserialised(const krel::string& bytes, QDataStream::Version version) {
    const QByteArray data = bytesOf(bytes);
    QDataStream stream(data);
    stream.setVersion(version);
    QVariant value;
    stream >> value;
    // Truncated or damaged bytes give an invalid variant, as a missing key does, instead of a
    // half-read value.
    return stream.status() == QDataStream::Ok ? value : QVariant();
}

// Matches a key and the group below it: for "window", both "window" and "window/size" match but
// "windowed" does not, because the next character must be a slash. An empty key matches every
// name.
bool isAtOrBelow(std::string_view name, std::string_view key) {
    return key.empty() || name == key ||
           (name.size() > key.size() && name.substr(0, key.size()) == key && name[key.size()] == '/');
}

std::string_view viewOf(const krel::string& text) {
    return std::string_view(text.data(), static_cast<std::size_t>(text.size()));
}

} // namespace

QSettingsStorage::QSettingsStorage(const krel::filesystem2::path& path) : _path(path) {
    const krel::string file = _path.to_string();
    IniFileRead read = Rurezizer::Storage::readIniFile(file.view());
    // A failed read is logged and shown in _status, and construction goes on with the document the
    // read returned. Outcomes other than failed are not reported.
    if (read.outcome == IniFileRead::Outcome::failed) {
        if (auto s = krel::incident::log_error(KREL_LOCATION)) {
            s.message("Could not read the settings file");
            s.add_field("Path", file);
            s.add_field("Errno", read.error);
        }
        _status = Status::AccessError;
    }
    _document = std::move(read.document);
}

// Gives changes still queued, such as a clear or an earlier failed save, a last chance to reach
// the file. The call runs this class's own sync, as virtual calls in a destructor do.
QSettingsStorage::~QSettingsStorage() {
    if (!_pending.empty())
        (void)sync();
}

// An entry may be read as text, boolean or integer alike: the getters convert through QVariant, so
// these three answers do not depend on the key.
bool QSettingsStorage::isString(krel::string_ref) const {
    return true;
}

bool QSettingsStorage::isBool(krel::string_ref) const {
    return true;
}

bool QSettingsStorage::isInt(krel::string_ref) const {
    return true;
}

bool QSettingsStorage::isKeySequence(krel::string_ref) const {
    return false;
}

QVariant QSettingsStorage::value(krel::string_ref key) const {
    // The typed form is tried first, because its bytes need decoding by tag. A tag not handled
    // here falls through to the plain text lookup below.
    if (const krel::optional<IniDocument::TypedValue> typed = _document.typedValue(key)) {
        const krel::string_ref type = typed->type.view();
        if (type == krel::string_ref(byteArrayType))
            return QVariant(bytesOf(typed->bytes));
        if (type == krel::string_ref(dateTimeType) || type == krel::string_ref(variantType))
            return deserialised(typed->bytes, streamVersionOf(type));
        if (type == krel::string_ref(invalidType))
            return QVariant();
        // "@String(...)" and the toolkit's geometric values read as the document's text.
    }
    if (const krel::optional<krel::string> text = _document.value(key))
        return QVariant(krel::qt::to_qstring(*text));
    return QVariant();
}

QVariant QSettingsStorage::value(const QString& key) const {
    const krel::string name = krel::qt::to_string(key);
    return value(name.view());
}

// Reads through value, so a typed entry is converted where QVariant can do so, and a missing key
// gives the empty text.
krel::string QSettingsStorage::stringValue(krel::string_ref key) const {
    return krel::qt::to_string(value(key).toString());
}

// QVariant's text rule applies: empty, "0" and "false" in any letter case are false, other texts
// are true.
bool QSettingsStorage::boolValue(krel::string_ref key) const {
    return value(key).toBool();
}

int QSettingsStorage::intValue(krel::string_ref key) const {
    return value(key).toInt();
}

bool QSettingsStorage::contains(krel::string_ref key) const {
    return _document.value(key).has_value();
}

// True only for an entry that decodes to a date-time. A plain text that looks like a date is a
// QString and gives false, though dateTimeValue may still convert it.
bool QSettingsStorage::holdsDateTime(krel::string_ref key) const {
    return value(key).metaType().id() == QMetaType::QDateTime;
}

QDateTime QSettingsStorage::dateTimeValue(krel::string_ref key) const {
    return value(key).toDateTime();
}

QVariantList QSettingsStorage::listValue(krel::string_ref key) const {
    return value(key).toList();
}

QVariantMap QSettingsStorage::mapValue(krel::string_ref key) const {
    return value(key).toMap();
}

QByteArray QSettingsStorage::byteArrayValue(krel::string_ref key) const {
    return value(key).toByteArray();
}

void QSettingsStorage::setIntValue(krel::string_ref key, int value) {
    setVariant(key, QVariant(value));
}

void QSettingsStorage::setBoolValue(krel::string_ref key, bool value) {
    setVariant(key, QVariant(value));
}

void QSettingsStorage::setStringValue(krel::string_ref key, krel::string_ref value) {
    // Text goes straight into a Change without a detour through QVariant. The third field, the
    // type tag, stays empty because only typed changes use it.
    change(Change{Change::Kind::text, krel::string(key), krel::string(), krel::string(value)});
}

void QSettingsStorage::setByteArrayValue(krel::string_ref key, const QByteArray& value) {
    setVariant(key, QVariant(value));
}

void QSettingsStorage::setMapValue(krel::string_ref key, const QVariantMap& value) {
    setVariant(key, QVariant(value));
}

void QSettingsStorage::setListValue(krel::string_ref key, const QVariantList& value) {
    setVariant(key, QVariant(value));
}

void QSettingsStorage::setDateTimeValue(krel::string_ref key, const QDateTime& value) {
    setVariant(key, QVariant(value));
}

void QSettingsStorage::remove(const QString& key) {
    const krel::string name = krel::qt::to_string(key);
    remove(name.view());
}

// Takes the whole group below the key as well, through isAtOrBelow in apply.
void QSettingsStorage::remove(krel::string_ref key) {
    change(Change{Change::Kind::remove, krel::string(key), krel::string(), krel::string()});
}

// Unlike the other changes this one does not call sync, so the file keeps its content until the
// next sync, which any later setter triggers. The replay then also wipes whatever was queued
// before it and whatever the file holds by that time.
void QSettingsStorage::clear() {
    const Change cleared{Change::Kind::clear, krel::string(), krel::string(), krel::string()};
    apply(cleared, _document);
    _pending.push_back(cleared);
}

QStringList QSettingsStorage::allKeys() const {
    QStringList keys;
    for (const IniDocument::Entry& entry : _document.entries()) {
        const QString name = krel::qt::to_qstring(entry.name);
        // Keeps the first occurrence of each name, so the list follows the document's order
        // without duplicates.
        if (!keys.contains(name))
            keys.push_back(name);
    }
    return keys;
}

bool QSettingsStorage::sync() {
    const krel::string file = _path.to_string();
    // The file is read anew rather than trusting _document, which may be older than what is on
    // disk.
    const IniFileRead read = Rurezizer::Storage::readIniFile(file.view());
    if (read.outcome == IniFileRead::Outcome::failed) {
        if (auto s = krel::incident::log_error(KREL_LOCATION)) {
            s.message("Could not read the settings file, so it is kept and nothing is saved");
            s.add_field("Path", file);
            s.add_field("Errno", read.error);
        }
        _status = Status::AccessError;
        // Returns before any write: saving now would replace content that could not be read.
        // _document and _pending keep the edits.
        return false;
    }
    IniDocument merged = read.document;
    // Replayed in the order they were made, so the last write to a key wins and a set after a
    // clear survives it.
    for (const Change& pending : _pending)
        apply(pending, merged);
    // A file that was read is rewritten only if its bytes would differ, so setting a value it
    // already holds costs no write. When there was no content to read, an empty queue means no
    // file is created.
    const bool unchanged = read.outcome == IniFileRead::Outcome::read
                               ? merged.bytes().view() == read.document.bytes().view()
                               : _pending.empty();
    if (!unchanged && !Rurezizer::Storage::saveIniFile(file.view(), merged)) {
        if (auto s = krel::incident::log_error(KREL_LOCATION)) {
            s.message("Could not save the settings file");
            s.add_field("Path", file);
        }
        _status = Status::AccessError;
        return false;
    }
    // The merged document replaces the copy in memory, so entries changed in the file by others
    // become visible to reads. The queue is emptied only now, after the save has succeeded.
    _document = std::move(merged);
    _pending.clear();
    _status = Status::NoError;
    return true;
}

// Chooses the stored form by the variant's type: strings, booleans and integers become plain
// readable text, such as true as "true" and 42 as "42", and the rest becomes tagged bytes. The
// kind starts as typed, so only the plain cases change it.
void QSettingsStorage::setVariant(krel::string_ref key, const QVariant& value) {
    Change changed{Change::Kind::typed, krel::string(key), krel::string(), krel::string()};
    switch (value.metaType().id()) {
    // An invalid variant is stored as an entry with a tag and no bytes. It reads back as invalid,
    // yet the entry exists, unlike after remove.
    case QMetaType::UnknownType:
        changed.type = krel::string(invalidType);
        break;
    case QMetaType::QString:
        changed.kind = Change::Kind::text;
        changed.bytes = krel::qt::to_string(value.toString());
        break;
    case QMetaType::Bool:
        changed.kind = Change::Kind::text;
        changed.bytes = krel::string(value.toBool() ? "true" : "false");
        break;
    case QMetaType::Int:
        changed.kind = Change::Kind::text;
        changed.bytes = krel::qt::to_string(QString::number(value.toInt()));
        break;
    case QMetaType::QByteArray:
        changed.type = krel::string(byteArrayType);
        changed.bytes = textOf(value.toByteArray());
        break;
    case QMetaType::QDateTime:
        changed.type = krel::string(dateTimeType);
        changed.bytes = serialised(value, streamVersionOf(dateTimeType));
        break;
    // Lists and maps land here, as does any type without a case above, such as a double.
    default:
        changed.type = krel::string(variantType);
        changed.bytes = serialised(value, streamVersionOf(variantType));
        break;
    }
    change(std::move(changed));
}

void QSettingsStorage::change(Change changed) {
    // Applied in memory first, so a read right after a setter sees the new value even when the
    // save fails. The result of sync is dropped here; a failure shows in _status and the change
    // stays queued.
    apply(changed, _document);
    _pending.push_back(std::move(changed));
    (void)sync();
}

// Used on _document for the immediate effect and on the fresh copy in sync, so both get the same
// result from the same Change.
void QSettingsStorage::apply(const Change& change, IniDocument& document) {
    switch (change.kind) {
    case Change::Kind::text:
        document.setValue(change.name.view(), change.bytes.view());
        break;
    case Change::Kind::typed:
        document.setTypedValue(change.name.view(), change.type.view(), change.bytes.view());
        break;
    case Change::Kind::remove:
        for (const IniDocument::Entry& entry : document.entries())
            if (isAtOrBelow(viewOf(entry.name), viewOf(change.name)))
                (void)document.remove(entry.name.view());
        break;
    case Change::Kind::clear:
        // Assigning an empty document drops everything at once, whatever the names.
        document = IniDocument();
        break;
    }
}
