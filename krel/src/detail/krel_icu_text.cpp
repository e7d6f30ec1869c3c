/*
 * Each conversion wraps its source in a decoder for that encoding and hands it to a shared convert
 * routine that fills `out`.
 */
#include "detail/krel_icu_text.h"

#include "krel_convert.h"
#include "krel_utf.h"

namespace krel::icu::hidden {

void utf8_to_utf16(array<char16_t>& out, string_ref text) {
    out.clear();
    utf::utf16_pair_writer writer(out);
    utf::decoder cursor = utf::decoder::over<utf::utf8_form>(text);
    convert::hidden::utf8_to_wide(writer, cursor);
}

void append_utf8(string& out, array_const_ref<char16_t> units) {
    // char16_t units lie in memory as UTF-16LE on this platform.
    const array_const_ref<char> bytes(reinterpret_cast<const char*>(units.data()), units.size() * 2);
    // The decoder reads bytes, hence the doubled count: 3 units become a 6-byte view.
    utf::decoder cursor = utf::decoder::over<utf::utf16le_form>(bytes);
    convert::hidden::utf16le_to_utf8(out, cursor);
}

} // namespace krel::icu::hidden
