// The start of the settings for a new SDK context: settings.sxml is loaded under the key store's key
// before the context starts its ContextBound stage, so that every key set (built when the ContextFree
// stage started) reads the user's values from then on.
//
// startSettings is the one operation the context calls for it. It succeeds when the document is
// usable: the file was read, decrypted and parsed, or there was none (a first run, which starts from
// the defaults). Every failure raises and stops the start; the files are left byte for byte as they
// were, and the settings refuse to save until a later start succeeds:
//  - no settings service is registered: krel::runtime_exception
//    "PreferenceKeys::PrefKeySettingsService not available";
//  - the key store gives no key (locked, unreachable, the user dismissed it, or its record is gone
//    while the user's stores exist): the key store's krel::optional_is_null_exception, with the note
//    "Loading the settings";
//  - the file exists but cannot be read (anything but "no such file": a folder or a file in a folder's
//    place, no permission, an I/O error), decrypted or parsed: SettingsUnavailableException
//    "Settings could not be loaded", logged at Error with the file's path and the read error. This
//    holds for a later context's start too, although the document an earlier one loaded is kept.
//
// A restored backup document is handed to the settings service's restoreSettings by the caller once
// this has returned.
//
// Thread: the SDK's main thread, outside a stage change (it may start the ContextFree stage).
#pragma once

#include "krel_exception.h"
#include "krel_location.h"

namespace Rurezizer::PreferenceKeys {

class PrefKeySettingsService;

class SettingsUnavailableException : public krel::make_exception_type<krel::runtime_exception> {
public:
    using krel::make_exception_type<krel::runtime_exception>::make_exception_type;
};

// Finds the settings service through the SDK service holder and starts the settings with it.
void startSettings(krel::location where = krel::location::current());

// Starts the settings of the given service.
void startSettings(PrefKeySettingsService& service, krel::location where = krel::location::current());

} // namespace Rurezizer::PreferenceKeys
