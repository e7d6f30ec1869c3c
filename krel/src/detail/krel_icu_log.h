#pragma once

// The ICU wrappers' entries for the incident log, gathered in one function: one Debug statement at
// `origin` whose message is the constructor's name and the fields added in order, texts and status codes as they are
// and handles through the pointer form of the formatter. An installed observer is told as well
// (the wrappers' tests use it).

#include "krel_array.h"
#include "krel_location.h"
#include "krel_string.h"

#include <cstdint>

namespace krel::icu::hidden {

// One named value of an entry.
struct log_field {
    enum class kind_type : std::uint8_t { text, handle, status };

    const char* key = "";
    kind_type kind = kind_type::text;
    string_ref text;              // kind text
    const void* handle = nullptr; // kind handle
    std::int32_t status = 0;      // kind status: ICU's error code

    static log_field of_text(const char* key, string_ref text) noexcept {
        log_field f;
        f.key = key;
        f.kind = kind_type::text;
        f.text = text;
        return f;
    }
    static log_field of_handle(const char* key, const void* handle) noexcept {
        log_field f;
        f.key = key;
        f.kind = kind_type::handle;
        f.handle = handle;
        return f;
    }
    static log_field of_status(const char* key, std::int32_t status) noexcept {
        log_field f;
        f.key = key;
        f.kind = kind_type::status;
        f.status = status;
        return f;
    }
};

// Debug entry of one wrapper's open call: `function` names the constructor (for instance
// "krel::icu::collator::collator"). Never fails.
void log_open(const location& origin, const char* function, array_const_ref<log_field> fields) noexcept;

// Sees every log_open call while installed; calls arrive on the thread that logs.
class open_log_observer {
public:
    virtual void opened(const location& origin, const char* function, array_const_ref<log_field> fields) = 0;

protected:
    ~open_log_observer() = default;
};

// Installs an observer (null removes it) and returns the previous one.
open_log_observer* set_open_log_observer(open_log_observer* observer) noexcept;

} // namespace krel::icu::hidden
