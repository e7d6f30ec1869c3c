// The SDK's one entry point for user-visible texts. A key (normalised from camelCase to snake_case for
// the look-up) with printf-style arguments and, for plural texts, a count gives the text of the
// user's first language that has it; a request read from JSON gives its translation or its own text.
// The translate operations always answer (the key as the caller gave it, or the request's text, when
// nothing is found); the try operations answer empty then.
//
// Thread: look-ups from any thread (the current translations are swapped under a lock); the
// subscriptions and notices on the main thread.
#pragma once

#include "krel_array.h"
#include "krel_callback.h"
#include "krel_handle.h"
#include "krel_optional.h"
#include "krel_printf.h"
#include "krel_service_locator.h"
#include "krel_stable_array.h"
#include "shared/Translations/TranslationExceptions.h"
#include "shared/Translations/TranslationRequest.h"

#include <cstdint>

namespace Rurezizer::Translations {

class TranslationsService : public virtual krel::service_base {
public:
    using Text = krel::stable_array<char>;
    using Arguments = krel::array<krel::printf_argument>;

    // The stored text of the normalised key, unformatted.
    virtual krel::optional<Text> getTranslation(const Text& key, krel::optional<int> count) = 0;
    virtual krel::optional<Text> getTranslationOfRequest(const TranslationRequest& request) = 0;
    // The localizations the user may choose, filtered by the preference "allowedLocalizations".
    virtual krel::array<Text> getAvailableLocalizations() = 0;

    virtual Text translateRequest(const TranslationRequest& request) = 0;
    virtual Text translate(const Text& key) = 0;
    virtual Text translate(const Text& key, const Arguments& arguments) = 0;
    virtual krel::optional<Text> tryTranslateRequest(const TranslationRequest& request) = 0;
    virtual krel::optional<Text> tryTranslate(const Text& key) = 0;
    virtual krel::optional<Text> tryTranslate(const Text& key, const Arguments& arguments) = 0;
    virtual Text translatePlural(const Text& key, int count) = 0;
    virtual Text translatePlural(const Text& key, int count, const Arguments& arguments) = 0;
    virtual krel::optional<Text> tryTranslatePlural(const Text& key, int count) = 0;
    virtual krel::optional<Text> tryTranslatePlural(const Text& key, int count,
                                                    const Arguments& arguments) = 0;

    // Called after new translations are installed and when the translations mode changes.
    [[nodiscard]] virtual krel::handle2 subscribeForTranslationsChanges(krel::callback<void()> listener) = 0;
    // Called with a failed merge, with the errors a merge repaired, and when no translations could be
    // built at start-up (the keys are then shown as their own texts until input arrives).
    [[nodiscard]] virtual krel::handle2
    subscribeForTranslationErrors(krel::callback<void(const GenericTranslationException&)> listener) = 0;
    // The errors repaired while the current translations were built; 0 for cached ones.
    virtual std::int32_t getTranslationErrorCount() = 0;
};

} // namespace Rurezizer::Translations
