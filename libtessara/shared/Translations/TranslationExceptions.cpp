#include "shared/Translations/TranslationExceptions.h"

#include "krel_formatter.h"

namespace Rurezizer::Translations {

namespace {

krel::string contextMessage(const krel::optional<krel::stable_array<char>>& context,
                            krel::array_const_ref<char> text) {
    krel::string out;
    if (context)
        out.append(context->view());
    else
        out.append(krel::array_const_ref<char>("optional{nullptr}"));
    out.append(krel::array_const_ref<char>(": "));
    out.append(text);
    return out;
}

} // namespace

GenericTranslationException::GenericTranslationException(krel::optional<krel::stable_array<char>> context,
                                                         krel::array_const_ref<char> text)
    : krel::runtime_exception(contextMessage(context, text)), _context(std::move(context)) {}

} // namespace Rurezizer::Translations
