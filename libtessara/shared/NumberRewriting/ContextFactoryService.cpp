#include "shared/NumberRewriting/ContextFactoryService.h"

#include "krel_exception.h"
#include "shared/SdkServiceHolder.h"

namespace NumberRewriting {

Context ContextFactoryService::contextFor(krel::string_ref accountId) {
    try {
        if (const auto factory = Rurezizer::SdkServiceHolder::get<ContextFactoryService>().lock())
            return factory->contextWithAccountId(Rurezizer::Account::AccountSelector(std::in_place_type<krel::string>, accountId));
    } catch (const krel::exception&) {
        // No registry running (a test bench, shutdown): the rules see no outside facts.
    }
    return Context();
}

} // namespace NumberRewriting
