// The facade's settings area: the preferences front end, free-form edition-specific values kept in
// the settings store, and the observer's two settings notifications (onSettingsChanged after every
// settings pass of the SDK context, onAccountSettingsChanged when one account's settings changed).
//
// Edition-specific values live in the settings store under "specific"/section/name, the node's text
// being the value.
//
// Errors: the specific-value operations raise krel::runtime_exception "Settings store not available"
// when the settings service or its store is gone (after the SDK context stopped).
//
// Thread: the SDK's main thread.
#pragma once

#include "krel_string.h"

#include "shared/Interface/Instance.h"

namespace Rurezizer {

class Preferences;

class Instance::Settings {
public:
    virtual ~Settings();

    // The text of "specific"/section/name, read-only, valid until the store changes. A value never
    // set reads as the empty text; its node is added then (empty), without a save being asked for.
    virtual krel::string_ref getSpecificValue(krel::string_ref section, krel::string_ref name) = 0;
    // Replaces the text of "specific"/section/name (made when missing), then asks the SDK context for
    // a settings pass, which saves the store; many writes in a row lead to one pass.
    virtual void setSpecificValue(krel::string_ref section, krel::string_ref name, krel::string_ref value) = 0;
    // The preferences front end of the SDK API service: the same one for the facade's whole life.
    virtual Preferences* getPreferences() = 0;
};

} // namespace Rurezizer
