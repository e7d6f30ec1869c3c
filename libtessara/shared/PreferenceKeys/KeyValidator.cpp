#include "shared/PreferenceKeys/KeyValidator.h"

#include <utility>

#include "krel_exception.h"

namespace PreferenceKeys {

CollectionValidator::CollectionValidator(bool allowEmpty, krel::auto_ptr<KeyValidator> element)
    : _allowEmpty(allowEmpty), _element(std::move(element)) {
    KREL_THROW_IF(!_element);
}

bool CollectionValidator::validate(const krel::string& text) const {
    if (text.empty())
        return _allowEmpty;
    for (const krel::string& item : splitListText(text.view()))
        if (!_element->validate(item))
            return false;
    return true;
}

} // namespace PreferenceKeys
