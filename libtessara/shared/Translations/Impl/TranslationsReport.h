// The multi-line log entry in which one long step of the translations module (processing, loading,
// saving) reports: a title, blocks framed by line feeds and indented lines. It is written as one
// Info entry when the report ends, so the step's lines never interleave with other entries.
//
// Thread: one thread at a time.
#pragma once

#include "krel_formatter.h"
#include "krel_location.h"
#include "krel_string.h"

#include <cstdint>

namespace Rurezizer::Translations {

class TranslationsReport {
public:
    TranslationsReport(krel::array_const_ref<char> title, const krel::location& where);
    TranslationsReport(TranslationsReport&& other) noexcept;
    TranslationsReport& operator=(TranslationsReport&&) = delete;
    ~TranslationsReport();

    void block(krel::array_const_ref<char> text);
    // "\t" + two spaces per depth below the first + "-> " + the text.
    void line(krel::array_const_ref<char> text, std::int32_t depth = 1);
    template <class... Args>
    void linef(std::int32_t depth, krel::array_const_ref<char> format, const Args&... args) {
        krel::string text;
        krel::format(text, format, args...);
        line(text.view(), depth);
    }
    template <class... Args> void blockf(krel::array_const_ref<char> format, const Args&... args) {
        krel::string text;
        krel::format(text, format, args...);
        block(text.view());
    }
    // Commits now; later writes are ignored.
    void commit();

    const krel::string& text() const noexcept { return _text; }

private:
    krel::location _where;
    krel::string _text;
    bool _active = true;
};

// The hexadecimal text of raw digest bytes, for report lines.
krel::string hexText(krel::array_const_ref<char> bytes);

} // namespace Rurezizer::Translations
