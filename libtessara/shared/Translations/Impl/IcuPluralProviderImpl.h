// The plural provider over ICU's cardinal rules (loaded with ICU's first use). One rules object per
// locale text as asked (no case folding: "en" and "EN" are two), opened on first use and kept; the
// answers for counts 0 to 10 are remembered per locale.
//
// Thread: the translations are looked up from any thread, and ICU's rules objects keep scratch state,
// so one mutex covers both caches and the ICU call.
#pragma once

#include "krel_icu.h"
#include "krel_service_locator.h"
#include "krel_shared_ptr.h"
#include "shared/Translations/PluralProviderService.h"

#include <map>
#include <memory>
#include <mutex>
#include <string>

namespace Rurezizer::Translations {

class IcuPluralProviderImpl final : public PluralProviderService {
public:
    // Under PluralProviderService, one shared instance.
    static void registerService(krel::service_collection& bundle);

    Plurality getPlurality(krel::array_const_ref<char> locale, std::int32_t count) override;

private:
    std::mutex _mutex;
    std::map<std::string, std::map<std::int32_t, Plurality>> _pluralityCache;
    std::map<std::string, std::unique_ptr<krel::icu::plural_rules>> _pluralRules;
};

// The plurality of a CLDR keyword; anything unknown (the empty text included) is "other".
Plurality pluralityOfKeyword(krel::array_const_ref<char> keyword);

} // namespace Rurezizer::Translations
