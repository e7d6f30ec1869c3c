/*
 * Holds what the storages share: the default answer that no key is a key sequence, and the record
 * of form fields that failed validation.
 */
#include "Rurezizer/Utils/Storage/DesktopConfigurationStorage.h"

#include "Qt/krel_qt_string.h"

DesktopConfigurationStorage::~DesktopConfigurationStorage() = default;

bool DesktopConfigurationStorage::isKeySequence(krel::string_ref) const {
    return false;
}

void DesktopConfigurationStorage::markKey(krel::string_ref key, bool unmark, krel::string_ref text) {
    const QString name = krel::qt::to_qstring(key);
    if (unmark) {
        _markedKeys.remove(name);
        return;
    }
    // QJsonObject::insert would replace the value, so the test is what keeps the first text.
    if (!_markedKeys.contains(name))
        _markedKeys.insert(name, krel::qt::to_qstring(text));
}
