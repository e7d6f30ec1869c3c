// The translations cache in the path service's cache folder (made 0700 when missing). Saves are
// atomic: a new file is written beside the old one and renamed over it.
#pragma once

#include "krel_service_locator.h"
#include "krel_string.h"
#include "shared/Filesystem/PathService.h"
#include "shared/Translations/TranslationsCache.h"

namespace Rurezizer::Translations {

class TranslationsCacheImpl : public TranslationsCache {
public:
    static void registerService(krel::service_collection& bundle);

    krel::optional<krel::json2::object> load(TranslationsReport& report) override;
    krel::optional<krel::string> loadText(TranslationsReport& report) override;
    bool save(TranslationsReport& report, const krel::json2::object& value) override;
    void remove(TranslationsReport& report) override;
    bool useCacheOnly() override { return false; }

    void acquire_dependencies(const krel::service_resolver* resolver) override;

    // Empty when the path service has gone.
    virtual krel::string getCacheFilePath();

private:
    krel::weak_ptr<Filesystem::PathService> _paths;
};

} // namespace Rurezizer::Translations
