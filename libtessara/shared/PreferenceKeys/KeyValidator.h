// Validators that guard the writes and default overrides of preference keys. A validator is asked
// about the text a key would store; it keeps no state that a check changes, so one validator may be
// asked from any thread.
#pragma once

#include <initializer_list>
#include <type_traits>

#include "krel_array.h"
#include "krel_compare.h"
#include "krel_shared_ptr.h"
#include "krel_string.h"
#include "krel_string_enum.h"

#include "shared/PreferenceKeys/ValueText.h"

namespace PreferenceKeys {

class KeyValidator {
public:
    virtual ~KeyValidator() = default;

    // Whether the key may take the text.
    virtual bool validate(const krel::string& text) const = 0;
};

// Accepts exactly the texts of a list (letter case counts). The distinct texts are kept sorted under
// Compare and found by binary search.
template <class Compare = krel::default_compare_functor> class SetValidator final : public KeyValidator {
public:
    explicit SetValidator(krel::array_const_ref<krel::string> texts);
    SetValidator(std::initializer_list<const char*> texts);

    bool validate(const krel::string& text) const override;

    // The distinct texts in ascending order.
    const krel::array<krel::string>& texts() const noexcept { return _texts; }

private:
    void insert(krel::string_ref text);

    krel::array<krel::string> _texts;
    Compare _compare;
};

// Accepts the names of a string enumeration as its parser reads them (exact, then ignoring letter
// case).
template <StringEnumeration E> class StringEnumValidator final : public KeyValidator {
public:
    bool validate(const krel::string& text) const override {
        return E::from_string(text.view(), false).has_value();
    }
};

// Accepts a list text whose every item the element validator accepts; the empty text is accepted
// only with allowEmpty. Items are split at every "," and trimmed of white space, empty items kept
// (and put to the element validator like any other).
class CollectionValidator final : public KeyValidator {
public:
    CollectionValidator(bool allowEmpty, krel::auto_ptr<KeyValidator> element);

    bool validate(const krel::string& text) const override;

private:
    bool _allowEmpty;
    krel::auto_ptr<KeyValidator> _element;
};

template <class Compare>
SetValidator<Compare>::SetValidator(krel::array_const_ref<krel::string> texts) {
    for (const krel::string& text : texts)
        insert(text.view());
}

template <class Compare> SetValidator<Compare>::SetValidator(std::initializer_list<const char*> texts) {
    for (const char* text : texts)
        insert(krel::string_ref(text));
}

template <class Compare> void SetValidator<Compare>::insert(krel::string_ref text) {
    std::int32_t first = 0;
    std::int32_t count = _texts.size();
    while (count > 0) {
        const std::int32_t half = count / 2;
        if (_compare(_texts[first + half].view(), text) < 0) {
            first += half + 1;
            count -= half + 1;
        } else {
            count = half;
        }
    }
    if (first < _texts.size() && _compare(_texts[first].view(), text) == 0)
        return;
    _texts.insert(first, krel::string(text));
}

template <class Compare> bool SetValidator<Compare>::validate(const krel::string& text) const {
    std::int32_t low = 0;
    std::int32_t high = _texts.size();
    while (low < high) {
        const std::int32_t middle = low + (high - low) / 2;
        const int order = _compare(_texts[middle].view(), text.view());
        if (order == 0)
            return true;
        if (order < 0)
            low = middle + 1;
        else
            high = middle;
    }
    return false;
}

} // namespace PreferenceKeys
