#include "shared/Translations/Impl/TranslationsReport.h"

#include "krel_incident.h"

namespace Rurezizer::Translations {

TranslationsReport::TranslationsReport(krel::array_const_ref<char> title, const krel::location& where)
    : _where(where), _text(title) {}

TranslationsReport::TranslationsReport(TranslationsReport&& other) noexcept
    : _where(other._where), _text(std::move(other._text)), _active(other._active) {
    other._active = false;
}

TranslationsReport::~TranslationsReport() {
    try {
        commit();
    } catch (...) {
        // A report that cannot be written is lost; the step it describes has happened.
    }
}

void TranslationsReport::block(krel::array_const_ref<char> text) {
    if (!_active)
        return;
    krel::format(_text, "\n%{}\n", text);
}

void TranslationsReport::line(krel::array_const_ref<char> text, std::int32_t depth) {
    if (!_active)
        return;
    _text.push_back('\t');
    for (std::int32_t i = 1; i < depth; ++i)
        _text.append(krel::array_const_ref<char>("  "));
    krel::format(_text, "-> %{}\n", text);
}

void TranslationsReport::commit() {
    if (!_active)
        return;
    _active = false;
    if (auto s = krel::incident::log_info(_where))
        s.message(_text.view());
}

krel::string hexText(krel::array_const_ref<char> bytes) {
    static constexpr char digits[] = "0123456789abcdef";
    krel::string out;
    out.reserve(bytes.size() * 2);
    for (const char c : bytes) {
        const auto b = static_cast<unsigned char>(c);
        out.push_back(digits[b >> 4]);
        out.push_back(digits[b & 15]);
    }
    return out;
}

} // namespace Rurezizer::Translations
