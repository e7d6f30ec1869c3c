/*
 * Routes a plurality to the field that keeps its text through two parallel switches, one to read
 * and one to write. They must stay in step: a form known to set but not to get would be stored and
 * then read as none.
 */
#include "shared/Translations/Impl/ProcessedTranslations.h"

#include "krel_exception.h"

namespace Rurezizer::Translations {

krel::optional<krel::stable_array<char>> PluralTranslation::get(Plurality plurality) const {
    switch (plurality.get()) {
    case Plurality::id::other:
        return other;
    case Plurality::id::zero:
        return zero;
    case Plurality::id::one:
        return one;
    case Plurality::id::two:
        return two;
    case Plurality::id::few:
        return few;
    case Plurality::id::many:
        return many;
    default:
        return {};
    }
}

void PluralTranslation::set(Plurality plurality, krel::stable_array<char> text) {
    switch (plurality.get()) {
    case Plurality::id::other:
        // Replaces the text given to the constructor; localeIndex stays as it is, so the new text
        // must come from the same locale.
        other = std::move(text);
        return;
    case Plurality::id::zero:
        zero = std::move(text);
        return;
    case Plurality::id::one:
        one = std::move(text);
        return;
    case Plurality::id::two:
        two = std::move(text);
        return;
    case Plurality::id::few:
        few = std::move(text);
        return;
    case Plurality::id::many:
        many = std::move(text);
        return;
    default:
        krel::raise(krel::runtime_exception("Cannot set singular value in plural translation."),
                    KREL_LOCATION);
    }
}

} // namespace Rurezizer::Translations
