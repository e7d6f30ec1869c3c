// Account migrations: bring an account document written by an older version, or by an older
// provisioning scheme, to the current keys. There is no version number: every step is guarded by
// the keys it converts (or is harmless to repeat), and the whole sequence runs at every start, for
// every stored account that is not imported, after provisioning merges defaults, and over every
// account template registered at start-up.
//
// Steps, in order: legacy push settings to the incoming-call mode and legacy values equal to the
// defaults re-tagged as defaults; the kind's defaults merged; the Opus variants folded into one codec
// ("codecOrder", "codecOrder3G"); codec orders restricted to the supported codecs; do-not-disturb and
// office hours from embedded XML text to elements; the generic-SMS keys renamed; forwarding flags
// cleared without device feature-key sync; registration and Wi-Fi keys normalised; for GSM accounts
// the template removed (and the account disabled without GSM support), for the others the selector
// computed.
//
// Nothing is reported and nothing raises for any content: the documents come from files and
// provisioning. Thread: the main thread.
#pragma once

#include "krel_array.h"
#include "krel_string.h"
#include "shared/Mergeable/MergedTree.h"

namespace Rurezizer::Account {

class Factory;

// What the steps need from outside the account.
struct MigrationInputs {
    // The read-only preference "allCodecs" (audio) and "allVideoCodecs", comma-separated.
    krel::string allCodecs;
    krel::string allVideoCodecs;
    // The SDK context's answer whether GSM accounts are supported.
    bool gsmSupported = true;
    // The runtime's device tag: 8 upper-case characters appended to the selector.
    krel::string deviceTag;
};

// The whole sequence, with the defaults of the account's kind from the factory.
void migrateAccount(Mergeable::MergedTree& account, Factory& factory, const MigrationInputs& inputs);
// The same over a given defaults tree.
void migrateAccount(Mergeable::MergedTree& account, const Mergeable::MergedTree& defaults, const MigrationInputs& inputs);

// The steps, for callers and tests that need one.
void migrateLegacyPush(Mergeable::MergedTree& account, const Mergeable::MergedTree& defaults);
void migrateOpusClass(Mergeable::MergedTree& account, krel::string_ref orderKey, krel::string_ref classKey);
void restrictCodecOrder(Mergeable::MergedTree& account, const krel::array<krel::string>& supported,
                        krel::string_ref orderKey);
void migrateDoNotDisturb(Mergeable::MergedTree& account);
void migrateGenericSms(Mergeable::MergedTree& account);
void migrateForwarding(Mergeable::MergedTree& account);
void migrateRegistration(Mergeable::MergedTree& account);
void migrateGsmAccount(Mergeable::MergedTree& account, bool gsmSupported);
void computeSelector(Mergeable::MergedTree& account, krel::string_ref deviceTag);

// The weekday mask of an office-hours "weekdays" text: "1" (Sunday) is bit 6, "2" to "7" bits 0 to
// 5; every other character is ignored.
std::int32_t weekdayMask(krel::string_ref text) noexcept;
// A comma-separated list, each entry trimmed of blanks; the empty text is one empty entry.
krel::array<krel::string> splitList(krel::string_ref text);

} // namespace Rurezizer::Account
