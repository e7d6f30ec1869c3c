// The errors of the translations module. Input errors are repaired and counted where they can be;
// these reach the translations service's error listeners.
#pragma once

#include "krel_exception.h"
#include "krel_optional.h"
#include "krel_stable_array.h"
#include "krel_string.h"

namespace Rurezizer::Translations {

class GenericTranslationException : public krel::runtime_exception {
public:
    // The message is "CONTEXT: TEXT", an absent context written "optional{nullptr}".
    GenericTranslationException(krel::optional<krel::stable_array<char>> context,
                                krel::array_const_ref<char> text);

    const krel::optional<krel::stable_array<char>>& context() const noexcept { return _context; }

private:
    krel::optional<krel::stable_array<char>> _context;
};

// A fragment or a text that does not follow the entry grammar.
class InvalidFormatException : public GenericTranslationException {
public:
    explicit InvalidFormatException(krel::array_const_ref<char> text)
        : GenericTranslationException({}, text) {}
};

// Processing repaired errors in its input; the translations it built are in use.
class RecoverableErrorsFoundException : public GenericTranslationException {
public:
    explicit RecoverableErrorsFoundException(krel::array_const_ref<char> text)
        : GenericTranslationException({}, text) {}
};

} // namespace Rurezizer::Translations
