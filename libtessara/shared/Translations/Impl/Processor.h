// The translations processor: merges translation fragments (baseline files first, overlays after;
// later fragments win) for one locale priority list into processed translations. Input errors are
// repaired and counted; a fragment that breaks the entry grammar makes the run fall back to the
// baseline files alone (one counted error), and only a baseline that cannot merge raises
// InvalidFormatException.
//
// Entry grammar, per translation key: a plural split (an object whose first member names a
// plurality: "one", "other", ...), then a platform split (first member names a platform: "shared" and
// the build's own platform are taken), then the entry: a string is the default text, an object holds
// locale texts, "_default_override" (replaces everything merged so far) and "_default_only" (true).
// Texts may quote other keys' texts with "@{key}" and "@{key|count}", resolved to a depth of 30.
//
// Thread: one run on the caller's thread; nothing shared is written.
#pragma once

#include "krel_array.h"
#include "krel_shared_ptr.h"
#include "krel_stable_array.h"
#include "krel_string.h"
#include "shared/Translations/FragmentData.h"
#include "shared/Translations/Impl/ProcessedTranslations.h"
#include "shared/Translations/Impl/TranslationsReport.h"
#include "shared/Translations/PluralProviderService.h"

#include <cstdint>

namespace Rurezizer::Translations {

// The build's target systems: bit 0 android, bit 1 ios, bits 2 to 5 desktop systems.
inline constexpr std::uint8_t desktopTargetSystems = 4;

// MD5 over the target-systems byte, each fragment's hash and each locale key, in order (16 raw bytes).
krel::string translationsInputHash(const krel::array<krel::stable_array<char>>& locales,
                                   std::uint8_t targetSystems, const krel::array<FragmentData>& fragments);

ProcessedTranslations processTranslations(TranslationsReport& report,
                                          const krel::array<krel::stable_array<char>>& locales,
                                          std::uint8_t targetSystems,
                                          const krel::array<FragmentData>& fragments,
                                          krel::shared_ptr<PluralProviderService> plurals);

} // namespace Rurezizer::Translations
