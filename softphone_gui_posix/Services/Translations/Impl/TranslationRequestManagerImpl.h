// Translation requests through krel::qt::translate (TranslationRequestManager.h). No state.
//
// Thread: the GUI thread.
#pragma once

#include "Services/Translations/TranslationRequestManager.h"

namespace Rurezizer::Translations {

class TranslationRequestManagerImpl final : public TranslationRequestManager {
public:
    static void registerService(krel::service_collection& bundle);
    // The text of the request without the service (the same rule).
    static QString resolve(const TranslationRequest& request);

    // TranslationRequestManager
    QString resolveTranslation(const TranslationRequest& request) override;
};

} // namespace Rurezizer::Translations
