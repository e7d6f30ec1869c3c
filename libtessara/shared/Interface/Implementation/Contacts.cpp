/*
 * Supplies the contacts area's constructor and destructors; construction only stores the facade
 * reference.
 */
#include "shared/Interface/Implementation/Contacts.h"

namespace Rurezizer {

Instance::Contacts::~Contacts() = default;

Implementation::Contacts::Contacts(Implementation& facade) : _facade(facade) {}

Implementation::Contacts::~Contacts() = default;

} // namespace Rurezizer
