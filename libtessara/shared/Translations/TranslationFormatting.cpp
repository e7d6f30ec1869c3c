#include "shared/Translations/TranslationFormatting.h"

namespace Rurezizer::Translations {

krel::string formatTranslation(krel::array_const_ref<char> text,
                               const krel::array<krel::printf_argument>& arguments) {
    return krel::format_printf(text, arguments);
}

krel::array<krel::printf_argument> toPrintfArguments(const krel::array<TranslationArgument>& arguments) {
    krel::array<krel::printf_argument> out;
    out.reserve(arguments.size());
    for (const TranslationArgument& argument : arguments) {
        if (const auto* text = argument.get_if<krel::string>())
            out.push_back(krel::printf_argument(*text));
        else if (const auto* integer = argument.get_if<int>())
            out.push_back(krel::printf_argument(*integer));
        else if (const auto* real = argument.get_if<double>())
            out.push_back(krel::printf_argument(*real));
        else if (const auto* truth = argument.get_if<bool>())
            out.push_back(krel::printf_argument(*truth ? "true" : "false"));
        else
            out.push_back(krel::printf_argument("null"));
    }
    return out;
}

} // namespace Rurezizer::Translations
