/*
 * Reads route argument types from text and attaches notes to caught exceptions.
 */
#include "gui/shared/Forms/FormsData.h"

namespace Forms {

ArgumentType argumentTypeFromText(krel::string_ref text, bool ignoreCase) {
    // The second argument asks for exact case, hence the negation.
    return ArgumentType::from_string_or_throw(text, !ignoreCase);
}

void addContext(krel::exception& e, krel::string_ref text) noexcept {
    e.add_context(KREL_LOCATION, text);
}

} // namespace Forms
