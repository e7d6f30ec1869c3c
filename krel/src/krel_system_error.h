// System error codes (errno values) as error values. One domain, "ERRNO", stands for every
// operating-system error domain; its code text is "0x" and the code in eight upper-case hexadecimal
// digits, "; ", and the system's message for the code without trailing white space (or "Cannot
// obtain error message." when the system has none).
#pragma once

#include <cstdint>

#include "krel_error.h"

namespace krel {

struct system_error {
    class _domain final : public error_domain {
    public:
        array_const_ref<char> name() const noexcept override;
        void code_text(string& out, std::int32_t code) const override;
    };

    // The same object every time.
    static const error_domain& get_domain() noexcept;

    static error_value make(std::int32_t code) noexcept { return error_value(code, get_domain()); }

    // The calling thread's errno as an error value (read at once, before anything can change it).
    static error_value last() noexcept;
};

} // namespace krel
