// The desktop storage over one INI file in the form the desktop toolkit's settings class reads and
// writes (Desktop/Storage/IniDocument.h): the application's own window and user-interface state
// ("applicationSettings.ini") and the SDK's persistent keys ("persistentStorage.ini").
//
// Values: texts are stored as texts, booleans as "true" or "false", integers in decimal, byte arrays
// as "@ByteArray(...)", date-times as "@DateTime(...)" and lists and maps as "@Variant(...)", each as
// the toolkit writes them, so that either side reads the other's values with their types. The type
// questions answer true for every key (an INI text may be read as any of them); isKeySequence false.
// A key that holds nothing reads as an invalid variant: false, 0, the empty text, list, map or byte
// array, an invalid date-time.
//
// Writes: every setter and remove changes the storage at once and then syncs, so that the file is
// current after each call; clear is the one change that waits for the next sync (or the destructor).
// A sync reads the file again, applies the changes made here since the last sync to what it holds
// (entries that another writer of the file added stay, and every line this storage does not change
// stays byte for byte) and replaces the file atomically, owner-only. A file that is there but cannot
// be read is never replaced (its entries would be lost): the sync fails. A failed sync is logged at
// Error with the path, leaves the file as it was, sets status() to AccessError and keeps the changes
// pending, readable here, for the next sync; a later successful sync sets NoError again.
//
// Reads answer from the document read at construction or at the last sync, with the changes since.
//
// Thread: the GUI thread; no lock.
#pragma once

#include "Rurezizer/Utils/Storage/DesktopConfigurationStorage.h"

#include "Desktop/Storage/IniDocument.h"
#include "krel_filesystem_path.h"

#include <QByteArray>
#include <QDateTime>
#include <QStringList>
#include <QVariantList>
#include <QVariantMap>

#include <vector>

class QSettingsStorage final : public DesktopConfigurationStorage {
    Q_OBJECT

public:
    enum class Status { NoError, AccessError };

    // Opens the INI file at the path (it need not exist); the object has no parent. A file that is
    // there but cannot be read is logged at Error and reads as empty.
    explicit QSettingsStorage(const krel::filesystem2::path& path);
    // Syncs what is still pending (a failure is logged).
    ~QSettingsStorage() override;

    // DesktopConfigurationStorage
    bool isString(krel::string_ref key) const override;
    bool isBool(krel::string_ref key) const override;
    bool isInt(krel::string_ref key) const override;
    bool isKeySequence(krel::string_ref key) const override;
    QVariant value(krel::string_ref key) const override;
    krel::string stringValue(krel::string_ref key) const override;
    bool boolValue(krel::string_ref key) const override;
    int intValue(krel::string_ref key) const override;
    void setIntValue(krel::string_ref key, int value) override;
    void setBoolValue(krel::string_ref key, bool value) override;
    void setStringValue(krel::string_ref key, krel::string_ref value) override;
    bool sync() override;
    void clear() override;

    bool contains(krel::string_ref key) const;
    // True when the key holds a date-time (a text that looks like one is a text).
    bool holdsDateTime(krel::string_ref key) const;
    QVariant value(const QString& key) const;
    QDateTime dateTimeValue(krel::string_ref key) const;
    QVariantList listValue(krel::string_ref key) const;
    QVariantMap mapValue(krel::string_ref key) const;
    QByteArray byteArrayValue(krel::string_ref key) const;
    void setByteArrayValue(krel::string_ref key, const QByteArray& value);
    void setMapValue(krel::string_ref key, const QVariantMap& value);
    void setListValue(krel::string_ref key, const QVariantList& value);
    void setDateTimeValue(krel::string_ref key, const QDateTime& value);
    // Removes the key and every key below it ("key/..."); an empty key removes everything.
    void remove(const QString& key);
    void remove(krel::string_ref key);
    QStringList allKeys() const;

    // Whether the last sync reached the file.
    Status status() const noexcept { return _status; }
    const krel::filesystem2::path& path() const noexcept { return _path; }

private:
    struct Change {
        enum class Kind { text, typed, remove, clear };
        Kind kind;
        krel::string name;
        krel::string type;  // typed: the value's type
        krel::string bytes; // text: the text; typed: the value's bytes
    };

    void setVariant(krel::string_ref key, const QVariant& value);
    void change(Change change);
    static void apply(const Change& change, Rurezizer::Storage::IniDocument& document);

    krel::filesystem2::path _path;
    Rurezizer::Storage::IniDocument _document;
    std::vector<Change> _pending;
    Status _status = Status::NoError;
};
