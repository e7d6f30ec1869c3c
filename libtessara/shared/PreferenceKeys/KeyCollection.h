// The base of every key set. A key set's constructor takes its ring (and, for some sets, further
// services) and constructs its keys as members in declaration order, each registering with the ring;
// its destructor destroys them in reverse order. An exception while constructing destroys the keys
// built so far (they leave the ring) and passes on, so no partial key set exists.
#pragma once

#include "krel_noncopyable.h"

namespace PreferenceKeys {

class KeyCollection : krel::noncopyable {
public:
    virtual ~KeyCollection() = default;
};

} // namespace PreferenceKeys
