// The settings file: accounts and preferences in one document. Here only the side the key sets see,
// the container in whose "preferences" section every key set's keys are stored and whose isLoaded
// turns true once the document has been loaded.
#pragma once

#include "shared/PreferenceKeys/Container.h"

namespace PreferenceKeys {

class Settings : public Container {};

} // namespace PreferenceKeys
