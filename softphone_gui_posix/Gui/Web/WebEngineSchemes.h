// The URL schemes the embedded web views know beyond Chromium's own: "appcontent" (content of the
// SDK's content URI service, served by ContentUrlSchemeHandler) as a secure scheme with CORS and a
// host, so that a page of one content authority is one origin; and every scheme of the program's
// supported-schemes list with path syntax, so that a link to one reaches CustomUrlSchemeHandler
// instead of Chromium's own handling of unknown schemes.
//
// Registration must happen before the first web-engine object is made (the module does it when it
// is loaded, before its profiles); a scheme already registered is left as it is, so calling again
// does nothing.
//
// Thread: the main thread.
#pragma once

#include <QByteArray>

namespace Rurezizer::Web {

inline constexpr char contentScheme[] = "appcontent";

void registerWebEngineSchemes();

} // namespace Rurezizer::Web
