/*
 * Reaches ICU through a table of function pointers in which an entry may be missing, and wraps its
 * collators, sets, locale data, plural rules, transliterators, upper-casing and default locale. A
 * constructor that opens an ICU object first checks for the functions it needs, logs the attempt,
 * and keeps the handle only when the status is not a failure. Methods test handle and function
 * again and otherwise fall back to a plain result, so a failed open is not reported to the caller.
 * The sets that locale_data produces own their handles separately. Text for ICU goes from UTF-8
 * into a UTF-16 scratch array that each object reuses between calls.
 */
#include "krel_icu.h"

#include "detail/krel_icu_functions.h"
#include "detail/krel_icu_log.h"
#include "detail/krel_icu_text.h"

#include <algorithm>
#include <cstdint>

namespace krel::icu {

namespace {

using hidden::append_utf8;
using hidden::functions;
using hidden::log_field;
using hidden::utf8_to_utf16;

// The id as ICU wants it: a NUL-terminated text, or null for ICU's default locale. `storage` keeps
// the text alive for the call.
const char* locale_c_text(const optional<string_ref>& locale_id, string& storage) {
    if (!locale_id.has_value())
        return nullptr;
    // The returned pointer leads into storage, so the caller must leave that string unchanged
    // while the open call and the log fields still use the id.
    storage.assign(*locale_id);
    return storage.c_str();
}

// Gives a null id a visible name, so the log tells a request for the default locale from one with
// an id.
string_ref logged_locale(const char* id) noexcept {
    return id != nullptr ? string_ref(id) : string_ref("nullptr");
}

// Sizes a scratch buffer for ICU to write `units` units into. Growth beyond what an array can hold
// raises the array's capacity error.
void size_scratch(array<char16_t>& scratch, std::int64_t units) {
    // The test must precede the narrowing cast. Callers compute in 64 bits because half as much
    // again can leave the 32-bit range: 2,000,000,000 units ask for 3,000,000,000.
    if (units > array<char16_t>::capacity_limit())
        throw_capacity_too_large(KREL_LOCATION);
    scratch.resize(static_cast<std::int32_t>(units));
}

} // namespace

// ---- collator ------------------------------------------------------------------------------------

collator::collator(optional<string_ref> locale_id) {
    const hidden::function_table& f = functions();
    // The close function is required up front too, so no collator is opened that could not be
    // released.
    if (!f.ucol_open || !f.ucol_close || !f.ucol_setStrength || !f.ucol_setAttribute || !f.ucol_strcoll)
        return;
    string storage;
    const char* id = locale_c_text(locale_id, storage);
    UErrorCode status = U_ZERO_ERROR;
    UCollator* handle = f.ucol_open(id, &status);
    const log_field fields[] = {
        log_field::of_text("Locale Id", logged_locale(id)),
        log_field::of_handle("Collator", handle),
        log_field::of_status("Status", status),
    };
    // Logging comes before the failure test, so the log shows the handle and status just as ICU
    // returned them.
    hidden::log_open(KREL_LOCATION, "krel::icu::collator::collator", fields);
    // ICU hands out no collator with a failure status; should it ever, it is not one to use.
    if (U_FAILURE(status) && handle != nullptr) {
        f.ucol_close(handle);
        handle = nullptr;
    }
    _handle = handle;
}

collator::~collator() {
    if (_handle != nullptr && functions().ucol_close)
        functions().ucol_close(_handle);
    _handle = nullptr;
}

// Without a collator the request is dropped, and the fallback in compare() knows no strength. The
// value is cast straight to ICU's type, so the enumerators of collation_strength must keep ICU's
// numbers.
void collator::set_strength(collation_strength strength) noexcept {
    if (_handle != nullptr && functions().ucol_setStrength)
        functions().ucol_setStrength(_handle, static_cast<UCollationStrength>(strength));
}

int collator::compare(array_const_ref<char16_t> a, array_const_ref<char16_t> b) const noexcept {
    if (_handle != nullptr && functions().ucol_strcoll) {
        const UCollationResult r = functions().ucol_strcoll(_handle, a.data(), a.size(), b.data(), b.size());
        // Reduces ICU's result to exactly -1, 0 or 1.
        return r < 0 ? -1 : (r > 0 ? 1 : 0);
    }
    // Without a collator the order comes from the UTF-16 units alone, independent of locale and
    // strength.
    return krel::compare(a, b);
}

// ---- unicode_set ---------------------------------------------------------------------------------

unicode_set& unicode_set::operator=(unicode_set&& other) noexcept {
    if (this != &other) {
        // The local object takes over the old set and closes it at the end of this block. Without
        // it the assignment below would overwrite the only reference and leak the set.
        unicode_set old(std::move(*this));
        _handle = other._handle;
        // Ownership moves: were the source to keep the handle, both destructors would close the
        // same set.
        other._handle = nullptr;
    }
    return *this;
}

unicode_set::~unicode_set() {
    if (_handle != nullptr && functions().uset_close)
        functions().uset_close(_handle);
    _handle = nullptr;
}

// Counts items, not characters: a range such as a to z is one item, and each multi-character
// string is another. Valid indexes for item() run from 0 to one below this.
std::int32_t unicode_set::size() const noexcept {
    if (_handle == nullptr || !functions().uset_getItemCount)
        return 0;
    return functions().uset_getItemCount(_handle);
}

// Fills in only the fields that belong to the item's kind, so a caller must look at kind before
// reading text, or start and end. After a false result the contents of out are not to be used,
// since kind and text may already have changed.
bool unicode_set::item(std::int32_t index, unicode_set_item& out) const {
    const hidden::function_table& f = functions();
    if (_handle == nullptr || !f.uset_getItem)
        return false;
    constexpr std::int32_t buffer_units = 32;
    char16_t buffer[buffer_units] = {};
    // ICU leaves the buffer alone for a range and writes a terminator for an empty string, which is
    // the only way to tell the two apart.
    buffer[0] = 0x00FF;
    UChar32 start = 0;
    UChar32 end = 0;
    UErrorCode status = U_ZERO_ERROR;
    const std::int32_t length = f.uset_getItem(_handle, index, &start, &end, buffer, buffer_units, &status);
    // ICU answers an index outside the set with a negative length.
    if (length < 0)
        return false;
    if (length == 0) {
        if (U_FAILURE(status))
            return false;
        if (buffer[0] == 0) {
            out.kind = unicode_set_item::kind_type::string;
            out.text.clear();
        } else {
            out.kind = unicode_set_item::kind_type::range;
            out.start = static_cast<char32_t>(start);
            out.end = static_cast<char32_t>(end);
        }
        return true;
    }
    out.kind = unicode_set_item::kind_type::string;
    // A string of exactly 32 units still fits: it has no terminator then, but the length is passed
    // along and none is needed. One of 33 units takes the second call.
    if (length <= buffer_units) {
        out.text.assign(array_const_ref<char16_t>(buffer, length));
        return true;
    }
    out.text.resize(length);
    // The first call left an overflow error here, and ICU functions return at once when entered
    // with a failure status.
    status = U_ZERO_ERROR;
    const std::int32_t second =
        f.uset_getItem(_handle, index, &start, &end, out.text.data(), length, &status);
    if (second < 0 || second > length || U_FAILURE(status))
        return false;
    // Trims the text to what the second call really delivered.
    out.text.resize(second);
    return true;
}

// ---- locale_data ---------------------------------------------------------------------------------

locale_data::locale_data(optional<string_ref> locale_id) {
    const hidden::function_table& f = functions();
    if (!f.ulocdata_open || !f.ulocdata_close || !f.ulocdata_getExemplarSet)
        return;
    string storage;
    const char* id = locale_c_text(locale_id, storage);
    UErrorCode status = U_ZERO_ERROR;
    ULocaleData* handle = f.ulocdata_open(id, &status);
    const log_field fields[] = {
        log_field::of_text("Locale Id", logged_locale(id)),
        log_field::of_handle("Locale Data", handle),
        log_field::of_status("Status", status),
    };
    hidden::log_open(KREL_LOCATION, "krel::icu::locale_data::locale_data", fields);
    // Some ICU calls can hand back an object together with an error, so the handle is closed here
    // rather than just forgotten.
    if (U_FAILURE(status)) {
        if (handle != nullptr)
            f.ulocdata_close(handle);
        handle = nullptr;
    }
    _handle = handle;
}

locale_data::~locale_data() {
    if (_handle != nullptr && functions().ulocdata_close)
        functions().ulocdata_close(_handle);
    _handle = nullptr;
}

unicode_set locale_data::exemplar_set(exemplar_set_type type, std::uint32_t options) const {
    const hidden::function_table& f = functions();
    // A set that cannot be closed again is not asked for.
    if (_handle == nullptr || !f.ulocdata_getExemplarSet || !f.uset_close)
        return unicode_set();
    UErrorCode status = U_ZERO_ERROR;
    // The null argument makes ICU create a new set that the caller owns. Wrapping it before
    // looking at the status lets the destructor close whatever came back with a failure.
    unicode_set set(f.ulocdata_getExemplarSet(_handle, nullptr, options,
                                              static_cast<ULocaleDataExemplarSetType>(type), &status));
    if (U_FAILURE(status))
        return unicode_set();
    return set;
}

// ---- plural_rules --------------------------------------------------------------------------------

plural_rules::plural_rules(optional<string_ref> locale_id) {
    const hidden::function_table& f = functions();
    // select() is checked here as well, since an object that could only be opened and closed would
    // be of no use.
    if (!f.uplrules_open || !f.uplrules_close || !f.uplrules_select)
        return;
    string storage;
    const char* id = locale_c_text(locale_id, storage);
    UErrorCode status = U_ZERO_ERROR;
    UPluralRules* handle = f.uplrules_open(id, &status);
    const log_field fields[] = {
        log_field::of_text("Locale Id", logged_locale(id)),
        log_field::of_handle("Plural Rules", handle),
        log_field::of_status("Status", status),
    };
    hidden::log_open(KREL_LOCATION, "krel::icu::plural_rules::plural_rules", fields);
    if (U_FAILURE(status) && handle != nullptr) {
        f.uplrules_close(handle);
        handle = nullptr;
    }
    _handle = handle;
}

plural_rules::~plural_rules() {
    if (_handle != nullptr && functions().uplrules_close)
        functions().uplrules_close(_handle);
    _handle = nullptr;
}

// Gives the keyword of the plural category as UTF-8, or an empty string on failure. ICU writes
// into the member buffer _keyword, so two calls on one object must not overlap.
string plural_rules::select(double number) {
    string keyword;
    if (_handle == nullptr || !functions().uplrules_select)
        return keyword;
    UErrorCode status = U_ZERO_ERROR;
    const std::int32_t length =
        functions().uplrules_select(_handle, number, _keyword, keyword_capacity, &status);
    // A keyword that did not fit would be cut off: none is that long, so a failure gives no keyword.
    if (U_FAILURE(status) || length <= 0 || length > keyword_capacity)
        return keyword;
    append_utf8(keyword, array_const_ref<char16_t>(_keyword, length));
    return keyword;
}

// ---- transliterator ------------------------------------------------------------------------------

transliterator::transliterator(string_ref transform_id, bool forward) {
    const hidden::function_table& f = functions();
    if (!f.utrans_openU || !f.utrans_transUChars || !f.utrans_close)
        return;
    // The array keeps a zero unit after its text, so ICU may read the id up to its terminator.
    array<char16_t> wide_id;
    utf8_to_utf16(wide_id, transform_id);
    UErrorCode status = U_ZERO_ERROR;
    // The length -1 tells ICU to read the id up to its terminator. No rules are passed, so the id
    // must name a transform ICU already knows.
    UTransliterator* handle = f.utrans_openU(wide_id.data(), -1, forward ? UTRANS_FORWARD : UTRANS_REVERSE,
                                             nullptr, 0, nullptr, &status);
    const log_field fields[] = {
        log_field::of_text("Transform Id", transform_id),
        log_field::of_text("Direction", forward ? string_ref("Forward") : string_ref("Reverse")),
        log_field::of_handle("Transliterator", handle),
        log_field::of_status("Status", status),
    };
    hidden::log_open(KREL_LOCATION, "krel::icu::transliterator::transliterator", fields);
    if (U_FAILURE(status) && handle != nullptr) {
        f.utrans_close(handle);
        handle = nullptr;
    }
    _handle = handle;
}

transliterator::~transliterator() {
    if (_handle != nullptr && functions().utrans_close)
        functions().utrans_close(static_cast<UTransliterator*>(_handle));
    _handle = nullptr;
}

// Appends to out and keeps what is there. When the transform cannot be applied the input is
// appended unchanged, so the caller gets text either way but no sign of the failure.
void transliterator::transliterate(string& out, string_ref input) {
    const hidden::function_table& f = functions();
    if (_handle == nullptr || !f.utrans_transUChars || input.empty()) {
        out.append(input);
        return;
    }
    auto* handle = static_cast<UTransliterator*>(_handle);
    utf8_to_utf16(_scratch, input);
    // Must be read before the array grows: afterwards size() is the capacity, not the length of
    // the text.
    const std::int32_t units = _scratch.size();
    // Half as much again is room for most transforms, so one call usually does.
    std::int64_t capacity = std::int64_t{units} + (std::int64_t{units} + 1) / 2;
    size_scratch(_scratch, capacity);
    // ICU reads and updates both values. Starting them at the text length, with start 0, has the
    // whole text transformed.
    std::int32_t length = units;
    std::int32_t limit = units;
    UErrorCode status = U_ZERO_ERROR;
    f.utrans_transUChars(handle, _scratch.data(), &length, _scratch.size(), 0, &limit, &status);
    if (length > capacity) {
        // ICU has written over the input in the buffer, so it starts again from the UTF-8 text.
        utf8_to_utf16(_scratch, input);
        // ICU reported the full length it needs, and one more unit leaves room for the terminator.
        // With 5 input units the first capacity is 8; a result of 12 units leads to a second call
        // with 13.
        capacity = std::int64_t{length} + 1;
        size_scratch(_scratch, capacity);
        length = units;
        limit = units;
        status = U_ZERO_ERROR;
        f.utrans_transUChars(handle, _scratch.data(), &length, _scratch.size(), 0, &limit, &status);
    }
    // After a failure the buffer holds a partly transformed or cut-off text; the input is all that
    // can be trusted then.
    if (U_FAILURE(status) || length < 0 || length > capacity) {
        out.append(input);
        return;
    }
    append_utf8(out, array_const_ref<char16_t>(_scratch.data(), length));
}

// ---- case_mapper ---------------------------------------------------------------------------------

case_mapper::case_mapper(optional<string_ref> locale_id) {
    // An absent id stays absent, so that to_upper() passes null and ICU uses its default locale.
    if (locale_id.has_value())
        _locale_id.emplace(*locale_id);
}

// Unlike transliterate(), this appends nothing on failure, so a caller that needs some text must
// check whether out has grown.
void case_mapper::to_upper(array<char16_t>& out, string_ref input) {
    if (input.empty())
        return;
    const hidden::function_table& f = functions();
    if (!f.u_strToUpper)
        return;
    const char* locale = _locale_id.has_value() ? _locale_id->c_str() : nullptr;
    utf8_to_utf16(_scratch, input);
    const std::int32_t units = _scratch.size();
    // Upper-casing can lengthen text: one "ß" becomes "SS", which just fits the capacity of 2. For
    // "ßß" the capacity is 3 but 4 units are needed, so the second call runs with 5.
    std::int64_t capacity = std::int64_t{units} + (std::int64_t{units} + 1) / 2;
    size_scratch(_scratch, capacity);
    UErrorCode status = U_ZERO_ERROR;
    // ICU maps through a buffer of its own when source and destination overlap.
    std::int32_t length =
        f.u_strToUpper(_scratch.data(), _scratch.size(), _scratch.data(), units, locale, &status);
    if (length > capacity) {
        // Source and destination are the same buffer, so the first call may have overwritten the
        // input and it has to be converted again.
        utf8_to_utf16(_scratch, input);
        capacity = std::int64_t{length} + 1;
        size_scratch(_scratch, capacity);
        status = U_ZERO_ERROR;
        length = f.u_strToUpper(_scratch.data(), _scratch.size(), _scratch.data(), units, locale, &status);
    }
    if (U_FAILURE(status) || length <= 0 || length > capacity)
        return;
    out.append(array_const_ref<char16_t>(_scratch.data(), length));
}

// ---- default locale ------------------------------------------------------------------------------

locale_subtags default_locale_subtags() {
    // Subtags that cannot be obtained keep their initial value. Region and variant are fetched
    // independently, so one can be present without the other.
    locale_subtags out;
    const hidden::function_table& f = functions();
    if (!f.uloc_getDefault || !f.uloc_getCountry || !f.uloc_getVariant)
        return out;
    const char* id = f.uloc_getDefault();
    if (id == nullptr)
        return out;
    // A subtag longer than its buffer is reported as an overflow and left out.
    const auto subtag = [id](auto getter, string& into) {
        char text[ULOC_FULLNAME_CAPACITY] = {};
        UErrorCode status = U_ZERO_ERROR;
        const std::int32_t length = getter(id, text, sizeof text, &status);
        // The unterminated warning counts as success in ICU but means the text filled the buffer
        // completely, so it has to be excluded by name. Accepted lengths run from 1 to one below
        // the buffer size.
        if (U_SUCCESS(status) && status != U_STRING_NOT_TERMINATED_WARNING && length > 0 &&
            length < static_cast<std::int32_t>(sizeof text))
            into.assign(string_ref(text, length));
    };
    subtag(f.uloc_getCountry, out.region);
    subtag(f.uloc_getVariant, out.variant);
    return out;
}

} // namespace krel::icu
