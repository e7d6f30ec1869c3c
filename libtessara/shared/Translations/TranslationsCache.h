// Where the last processed translations are kept between starts ("translations_cache.json" in the
// SDK's cache folder), so that a start with unchanged input needs no merging. The cache stores and
// reads JSON; what is inside is the wrapper's business (readProcessedTranslations and
// writeProcessedTranslations).
//
// Thread: the main thread.
#pragma once

#include "krel_json2.h"
#include "krel_optional.h"
#include "krel_service_locator.h"
#include "shared/Translations/Impl/ProcessedTranslations.h"
#include "shared/Translations/Impl/TranslationsReport.h"

namespace Rurezizer::Translations {

class TranslationsCache : public virtual krel::service_base {
public:
    // The parsed file; empty (with a line in the report) when it is missing, unreadable or not JSON.
    virtual krel::optional<krel::json2::object> load(TranslationsReport& report) = 0;
    // The file's text; empty (with a line in the report) when it is missing or unreadable.
    virtual krel::optional<krel::string> loadText(TranslationsReport& report) = 0;
    // Replaces the file as a whole; false (with a line in the report) when it could not be written,
    // the old file then being whole.
    virtual bool save(TranslationsReport& report, const krel::json2::object& value) = 0;
    virtual void remove(TranslationsReport& report) = 0;
    // True where translations are never processed and only what is cached is served.
    virtual bool useCacheOnly() = 0;
};

// The text as one JSON value; empty (with a line in the report) when it is none.
krel::optional<krel::json2::object> parseCachedTranslations(TranslationsReport& report,
                                                            krel::array_const_ref<char> text);

// The tables of a cache file. Raises krel::json::parse_exception for a missing member, a value of the
// wrong kind, an integer out of range, and a locale index outside the file's locale priority list.
ProcessedTranslations readProcessedTranslations(const krel::json2::object& value);
krel::json2::object writeProcessedTranslations(const ProcessedTranslations& translations);

} // namespace Rurezizer::Translations
