// The error type of the forms module and the argument types a page route may carry.
//
// Forms::FormsException (a krel::runtime_exception with its message) is what every forms step raises
// for its own refusals; the validator and the congregator raise subclasses. ArgumentType names the
// route parameters of form pages; texts are read exactly or, when asked, with ASCII case ignored, and
// an unknown text raises krel::string_enum::invalid_string_enum_value_exception "Could not create
// ArgumentType from string 'TEXT'".
#pragma once

#include "krel_exception.h"
#include "krel_string_enum.h"

namespace Forms {

class FormsException : public krel::make_exception_type<krel::runtime_exception> {
public:
    using krel::make_exception_type<krel::runtime_exception>::make_exception_type;
};

// Raises a FormsException (or a subclass) with the message at `where`.
template <class E = FormsException>
[[noreturn]] void raise(krel::string&& message, const krel::location& where) {
    krel::raise(E(std::move(message)), where);
}

KREL_STRING_ENUM(ArgumentType, (AccountId, 0, "AccountId"), (NRRuleId, 1, "NRRuleId"),
                 (HomescreenTabId, 2, "HomescreenTabId"));

// The page-route parameter type of that text; case is ignored only when asked.
ArgumentType argumentTypeFromText(krel::string_ref text, bool ignoreCase);

// Adds a note to the exception in flight; for catch blocks.
void addContext(krel::exception& e, krel::string_ref text) noexcept;

} // namespace Forms
