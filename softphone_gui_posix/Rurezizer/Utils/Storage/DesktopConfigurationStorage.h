// The one interface through which the desktop's settings screens, account editor and the application
// itself read and write their settings, whatever keeps them (an INI file, the account document, the
// SDK's preference keys). Keys are UTF-8 texts.
//
// Beside the stored values a storage keeps the marked keys: the form fields that failed validation,
// key to text, which a screen consults before it saves.
//
// The implementations: QSettingsStorage (an INI file), AccountXmlStorage (one account's fields, saved
// through the SDK), PreferenceStorage (the SDK's preference keys, written at once) and
// ManualSavePreferenceStorage (preference keys written when the form is saved).
//
// Thread: the GUI thread.
#pragma once

#include "krel_string.h"

#include <QJsonObject>
#include <QObject>
#include <QVariant>

class DesktopConfigurationStorage : public QObject {
    Q_OBJECT

public:
    ~DesktopConfigurationStorage() override;

    virtual bool isString(krel::string_ref key) const = 0;
    virtual bool isBool(krel::string_ref key) const = 0;
    virtual bool isInt(krel::string_ref key) const = 0;
    virtual bool isKeySequence(krel::string_ref key) const;

    // An invalid variant for a key that holds nothing.
    virtual QVariant value(krel::string_ref key) const = 0;
    virtual krel::string stringValue(krel::string_ref key) const = 0;
    virtual bool boolValue(krel::string_ref key) const = 0;
    virtual int intValue(krel::string_ref key) const = 0;

    virtual void setIntValue(krel::string_ref key, int value) = 0;
    virtual void setBoolValue(krel::string_ref key, bool value) = 0;
    virtual void setStringValue(krel::string_ref key, krel::string_ref value) = 0;

    // Writes what is pending to the medium (a settings form's save). False when it could not: the
    // values stay pending for the next sync.
    virtual bool sync() = 0;
    // A settings form's revert: the INI storage removes every key (written at the next sync); the
    // storages that hold edits drop the edits not saved.
    virtual void clear() = 0;

    // With `unmark` removes the key from the marked keys; otherwise marks it with the text unless it
    // is marked already (the first text stays).
    void markKey(krel::string_ref key, bool unmark, krel::string_ref text);
    bool hasNoMarkedKeys() const { return _markedKeys.isEmpty(); }

Q_SIGNALS:
    void storageUpdated();

protected:
    DesktopConfigurationStorage() = default;

private:
    QJsonObject _markedKeys;
};
