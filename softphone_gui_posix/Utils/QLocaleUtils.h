// QLocaleUtils: the interface languages the translations offer, each under its own name in its own
// language (from ICU's data through QLocale), so that a user finds it whatever the interface speaks.
//
// Thread: the GUI thread.
#pragma once

#include <QMap>
#include <QString>
#include <QStringList>

namespace QLocaleUtils {

// Tag to name, ordered by tag; "_default" left out; a name already taken by an earlier tag in the
// service's list drops the later tag. Empty without the translations service.
QMap<QString, QString> getAvailableLanguages();
QMap<QString, QString> getAvailableLanguages(const QStringList& tags);

} // namespace QLocaleUtils
