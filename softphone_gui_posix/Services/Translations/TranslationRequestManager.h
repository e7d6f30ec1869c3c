// The text of a translation request as the screens show it: a keyed request is the key's translation
// in the current language (with the request's arguments and plural count), a raw request its text as
// it stands; an empty request is the empty text.
//
// Registration (desktop module, ContextFree platform slot): TranslationRequestManagerImpl under this
// interface. Users look it up through SdkServiceHolder.
//
// Thread: the GUI thread (the translations service's).
#pragma once

#include "gui/shared/Translations/TranslationRequest.h"
#include "krel_service_locator.h"

#include <QString>

namespace Rurezizer::Translations {

class TranslationRequestManager : public virtual krel::service_base {
public:
    virtual QString resolveTranslation(const TranslationRequest& request) = 0;
};

} // namespace Rurezizer::Translations
