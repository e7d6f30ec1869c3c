// One-time migrations of what older program versions stored: preference values, account fields and
// the records of components' own migrations. Each has a fixed identifier and runs at most once per
// settings file: when it has run its identifier is recorded as an element (text "1") under the
// settings' "specific"/"migration" node (the busy-lamp and quick-dial ones one level deeper, under
// "blf"); a recorded migration never runs again, whatever its record's text. Records reach the file
// with the next save of the settings, like every other change made here.
//
// A migration whose condition does not hold changes nothing and is still recorded, so a value that
// matches later is left alone. Values are read and written through the keys' text getters and setters
// (validated, compared, published as any write); account fields merge with the source "default",
// priority 0, every field allowed.
//
// Thread: the SDK's main thread, while the context starts.
#pragma once

#include "krel_callback.h"
#include "krel_string.h"
#include "krel_xml_tree.h"

namespace PreferenceKeys {
class Settings;
}
namespace Rurezizer::PreferenceKeys {
class LibtessaraSharedKeys;
}

namespace Rurezizer::Migrations {

// The settings' "specific"/"migration" node (made when missing).
krel::xml::tree& migrationNode(::PreferenceKeys::Settings& settings);
// Whether the node has a child named `id`.
bool isMigrationApplied(const krel::xml::tree& node, krel::string_ref id) noexcept;
// Logs "Migration %{} applied" at Warning, then gives the node's child `id` (made when missing) the text
// "1".
void markMigrationApplied(krel::xml::tree& node, krel::string_ref id);

// The numeric-condition migration ("m20250625") changes the number-rewriting rules, which the context
// owns: every rule without a "numeric" condition gets one.
class RewritingRulesMigration {
public:
    virtual ~RewritingRulesMigration() = default;
    // The dial rewriter's rules, stored afterwards.
    virtual void addNumericConditionToDialRules() = 0;
    // The "rewriting" document of every account the account service lists (imported ones excepted),
    // merged back only when a condition was added. False when the account service cannot be reached.
    virtual bool addNumericConditionToAccountRules() = 0;
};

// The preference migrations in their fixed order. `rewriting` null (no rewriter in this build) leaves
// "m20250625" unrecorded, to run once one exists, and goes on with the rest; a rewriting migration
// that cannot reach the account service ends the run there, with "m20250625" and every later one left
// for the next start.
void migratePreferences(::PreferenceKeys::Settings& settings, PreferenceKeys::LibtessaraSharedKeys& keys,
                        RewritingRulesMigration* rewriting);

// "m20260619": the contact storage's own one-time migration.
void migrateContactStorage(::PreferenceKeys::Settings& settings, const krel::callback<void()>& contactStorage);

// "20220119" (the busy-lamp field migration) and "m20240417" (the quick-dial entries), recorded under
// "blf". An empty callback (the component is not built) leaves its migration unrecorded.
void migrateBusyLampAndQuickDial(::PreferenceKeys::Settings& settings, const krel::callback<void()>& busyLamp,
                                 const krel::callback<void()>& quickDial);

} // namespace Rurezizer::Migrations
