/*
 * Registers the content scheme first and then the supported ones, skipping any name already taken,
 * so a repeated name, or "appcontent" in the list, cannot replace an earlier registration.
 */
#include "Gui/Web/WebEngineSchemes.h"

#include "Utils/SupportedSchemes.h"

#include <QWebEngineUrlScheme>

namespace Rurezizer::Web {

namespace {

// An unknown name yields a default scheme with an empty name, which fails the comparison. An empty
// argument would therefore count as registered.
bool registered(const QByteArray& name) {
    return QWebEngineUrlScheme::schemeByName(name).name() == name;
}

} // namespace

void registerWebEngineSchemes() {
    const QByteArray content(contentScheme);
    if (!registered(content)) {
        QWebEngineUrlScheme scheme(content);
        scheme.setSyntax(QWebEngineUrlScheme::Syntax::Host);
        // The flag that opens the Fetch API to a custom scheme exists only from Qt 6.6 on.
        scheme.setFlags(QWebEngineUrlScheme::SecureScheme | QWebEngineUrlScheme::CorsEnabled
#if QT_VERSION >= QT_VERSION_CHECK(6, 6, 0)
                        | QWebEngineUrlScheme::FetchApiAllowed
#endif
        );
        QWebEngineUrlScheme::registerScheme(scheme);
    }
    for (const QString& name : SupportedSchemes::instance().getAllSchemes()) {
        const QByteArray utf8 = name.toUtf8();
        if (utf8.isEmpty() || registered(utf8))
            continue;
        QWebEngineUrlScheme scheme(utf8);
        scheme.setSyntax(QWebEngineUrlScheme::Syntax::Path);
        QWebEngineUrlScheme::registerScheme(scheme);
    }
}

} // namespace Rurezizer::Web
