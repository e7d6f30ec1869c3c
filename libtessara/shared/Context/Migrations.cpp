/*
 * Brings stored preferences and account fields up to date in small steps, each guarded by a record
 * in the settings tree. migratePreferences sends its bodies through one cycle of check, run and
 * record, apart from the rewriting step, which can end the run early. Most bodies work through the
 * typed keys or merge into account trees; the renames go back to the raw document for names that
 * no key reads any more. The record is written after the body, so a step that raises stays
 * unrecorded. Contact storage, busy-lamp and quick-dial steps arrive as callbacks and follow the
 * same cycle in their own functions.
 */
#include "shared/Context/Migrations.h"

#include "krel_incident.h"

#include "shared/Account/MergeableFilters.h"
#include "shared/Mergeable/MergedTree.h"
#include "shared/PreferenceKeys/Key.h"
#include "shared/PreferenceKeys/LibtessaraSharedKeys.h"
#include "shared/PreferenceKeys/Settings.h"

#include <cstdint>

namespace Rurezizer::Migrations {

namespace {

using ::PreferenceKeys::BasicKey;
using Keys = PreferenceKeys::LibtessaraSharedKeys;

krel::string_ref textOf(const krel::stable_array<char>& s) noexcept {
    return s.view();
}

// The stored entry of a preference by name, also one no key reads any more; null when there is none.
const krel::xml::tree* storedPreference(const ::PreferenceKeys::Settings& settings, krel::string_ref name) {
    // The result points into the settings' own tree, so it must not be kept across a write to the
    // settings.
    const krel::xml::tree& root = settings.document();
    const std::int32_t section = root.find_node_index("preferences");
    if (section < 0)
        return nullptr;
    const krel::xml::tree& preferences = root.nodes[section];
    const std::int32_t index = preferences.find_node_index(name);
    return index < 0 ? nullptr : &preferences.nodes[index];
}

// A whole decimal number, else 0 (the reading of the integer keys' stored text by these migrations).
std::int64_t wholeNumberOrZero(krel::string_ref text) noexcept {
    // One leading sign is accepted: "-5" gives -5, while an empty text, a sign alone and "5s" all
    // give 0.
    std::int32_t i = 0;
    bool negative = false;
    if (i < text.size() && (text[i] == '-' || text[i] == '+'))
        negative = text[i++] == '-';
    if (i == text.size())
        return 0;
    std::int64_t value = 0;
    for (; i < text.size(); ++i) {
        // The limit is tested before the multiplication, so value * 10 plus a digit cannot
        // overflow. The price is that the last few numbers that would fit, from
        // 9223372036854775800 up, read as 0 too.
        if (text[i] < '0' || text[i] > '9' || value > (INT64_MAX - 9) / 10)
            return 0;
        value = value * 10 + (text[i] - '0');
    }
    return negative ? -value : value;
}

// Letter case matters for neither accepted text, so "ON" counts; other words such as "true", and
// an empty text, read as off.
bool isOneOrOn(krel::string_ref text) noexcept {
    return text == krel::string_ref("1") || krel::equals_nocase(text, krel::string_ref("on"));
}

const Mergeable::Source& defaultSource() {
    static const Mergeable::Source source{krel::stable_array<char>(krel::string_ref("default")), 0};
    return source;
}

// The merge decides whether the value lands: a field already held at a higher priority can refuse
// it. This suits fields that are expected to be new; replaceField is for those that must change.
void mergeField(Mergeable::MergedTree& account, const char* name, const char* value) {
    Mergeable::mergeXml(account, krel::stable_array<char>(krel::string_ref(name)),
                        krel::stable_array<char>(krel::string_ref(value)), defaultSource(),
                        Mergeable::Filter::AllAllowed());
}

// Replaces the field's value whoever wrote it: stamped with the source and priority of the node it
// replaces (a stored field always carries at least the "legacy" priority the settings give old accounts,
// so a "default" write would be refused while the migration counted as done), or "default" when new.
void replaceField(Mergeable::MergedTree& account, const char* name, const char* value) {
    const std::int32_t index = account.root().find_node_index(krel::string_ref(name));
    if (index < 0) {
        mergeField(account, name, value);
        return;
    }
    const krel::xml::tree& node = account.root().nodes[index];
    const krel::stable_array<char>& writer = node.attributes.value_of("source");
    // A node without a writer's name is stamped "default" but keeps its own priority, so the new
    // value meets the rank already stored and not a lower one.
    const Mergeable::Source source{writer.empty() ? defaultSource().name : writer,
                                   Mergeable::attributeNumber(node.attributes.value_of("priority").view())};
    Mergeable::mergeXml(account, krel::stable_array<char>(krel::string_ref(name)),
                        krel::stable_array<char>(krel::string_ref(value)), source, Mergeable::Filter::AllAllowed());
}

void setIfEqual(BasicKey& key, const char* from, const char* to) {
    if (key.getStringValue().view() == krel::string_ref(from))
        key.setStringValue(to);
}

// The bodies, in the order they run. Each returns normally when it is to be recorded.

void rfc2833EndFrames(Keys& keys) {
    keys.rfc2833EventEndFrames.setStringValue("1");
}

// Folds four older mode names into three: "offReg" becomes "off", "bgOrPush" becomes "push", and
// both "fg" and "bgAlways" become "keepAwake". Any other text, the new names included, passes
// unchanged.
void incomingCallsModeNames(Keys& keys) {
    const krel::string current = keys.icm.getStringValue();
    const krel::string_ref text = current.view();
    if (text == krel::string_ref("offReg"))
        keys.icm.setStringValue("off");
    else if (text == krel::string_ref("bgOrPush"))
        keys.icm.setStringValue("push");
    else if (text == krel::string_ref("fg") || text == krel::string_ref("bgAlways"))
        keys.icm.setStringValue("keepAwake");
}

// Only the exact text "on" is carried over; anything else leaves both keys alone. The old switch
// is turned off after the constraint is set, so the restriction ends up in one key.
void wifiOnlyToNetworkConstraint(Keys& keys) {
    if (keys.wo.getStringValue().view() != krel::string_ref("on"))
        return;
    keys.networkConstraint.setStringValue("wifi");
    keys.wo.setStringValue("off");
}

// An empty plan becomes a document with the bare element doNotDisturb and no children; a plan with
// any text is kept.
void emptyDoNotDisturbPlan(Keys& keys) {
    if (!keys.doNotDisturb.getStringValue().empty())
        return;
    keys.doNotDisturb.setValue(krel::xml::tree(krel::stable_array<char>(krel::string_ref("doNotDisturb"))));
}

void legacyRtpSocketOff(Keys& keys) {
    if (keys.useLegacyRtpUdpSocket.getCurrentValue())
        keys.useLegacyRtpUdpSocket.setValue(false);
}

// A client id that is already there stays; just an empty one gives way to the key's default.
void googleClientIdDefault(Keys& keys) {
    if (keys.google.clientId.getStringValue().empty())
        keys.google.clientId.setStringValue(keys.google.clientId.defaultValue().view());
}

// Turns one preference shared by all accounts into fields of each account. With allowAutoAnswer
// "on" and an account that has no autoAnswerEnabled, the account is given
// sipInitiatedAutoAnswerEnabled "1" and appInitiatedAutoAnswerEnabled "0", because a missing flag
// counts as off.
void autoAnswerPerAccount(::PreferenceKeys::Settings& settings, Keys& keys) {
    const bool allowed = isOneOrOn(keys.allowAutoAnswer.getStringValue().view());
    for (int i = 0; i < settings.accountCount(); ++i) {
        Mergeable::MergedTree* account = settings.accountById(settings.accountIdAt(i).view());
        if (!account)
            continue;
        mergeField(*account, "sipInitiatedAutoAnswerEnabled", allowed ? "1" : "0");
        const krel::optional<bool> autoAnswer = Mergeable::boolWithSource(account->root(), "autoAnswerEnabled").first;
        mergeField(*account, "appInitiatedAutoAnswerEnabled", autoAnswer && *autoAnswer ? "1" : "0");
    }
}

// The new action joins only a list that still has exactly these three actions in this order:
// "voiceCall,text" or a reordered list is taken as a choice of its own and stays.
void jaxterTextDialAction(Keys& keys) {
    for (BasicKey* key : {static_cast<BasicKey*>(&keys.contactListDialActions),
                          static_cast<BasicKey*>(&keys.contactListDialActionsSmart),
                          static_cast<BasicKey*>(&keys.contactDetailDialActions),
                          static_cast<BasicKey*>(&keys.contactDetailDialActionsSmart)})
        setIfEqual(*key, "voiceCall,videoCall,text", "voiceCall,videoCall,text,jaxterText");
}

// Has no condition, so lists that were filled in are emptied once; entries made after the record
// is written stay.
void clearWifiLists(Keys& keys) {
    keys.allowedWiFiSSIDs.setStringValue("");
    keys.disallowedWifiSsids.setStringValue("");
}

// The old entry is read but not removed, and its text replaces whatever the new key holds. Without
// an old entry the key keeps its value.
void renamedTo(const ::PreferenceKeys::Settings& settings, const char* retired, BasicKey& key) {
    if (const krel::xml::tree* old = storedPreference(settings, retired)) {
        // Copied first: the write below may rebuild the section the entry lives in.
        const krel::string text(textOf(old->data));
        key.setStringValue(text.view());
    }
}

void sanitizeLogsRename(const ::PreferenceKeys::Settings& settings, Keys& keys) {
    renamedTo(settings, "obfuscateCredentialsInLogs", keys.sanitizeLogs);
}

// Overrides an earlier choice a single time. Switching it off afterwards lasts, because the record
// keeps this step from running again.
void diagnosticDataOn(Keys& keys) {
    keys.collectDiagnosticData.setValue(true);
}

void broadsoftDoNotDisturb(::PreferenceKeys::Settings& settings) {
    // The default account is the active one.
    Mergeable::MergedTree* account = settings.accountById(settings.activeAccountId().view());
    // Accounts other than the active one are not visited, and an active account without
    // broadsoft.username is left alone.
    if (!account || !Mergeable::valueWithSource(account->root(), "broadsoft.username").first)
        return;
    const krel::optional<bool> immediate = Mergeable::boolWithSource(account->root(), "immediateDnd").first;
    if (!immediate || !*immediate)
        return;
    // Moves do-not-disturb from one field to the other: immediateDnd goes from on to "0" and
    // broadsoft.doNotDisturb becomes "1". A plain mergeField could be refused for the stored
    // immediateDnd, which would leave both on.
    replaceField(*account, "immediateDnd", "0");
    replaceField(*account, "broadsoft.doNotDisturb", "1");
}

// Prefers the platform's DNS client only when no minimum TTL and no custom servers are set. A TTL
// of "30" keeps the current choice, while "30s" is not a whole number, counts as 0 and does not.
void platformDnsClient(Keys& keys) {
    if (wholeNumberOrZero(keys.builtinDnsClientMinTtlSeconds.getStringValue().view()) == 0 &&
        keys.customDnsServers.getStringValue().empty())
        keys.preferPlatformDnsClient.setValue(true);
}

// The four lists are carried over independently, so settings that hold only some of the old names
// have just the matching keys written.
void namedGroupsRename(const ::PreferenceKeys::Settings& settings, Keys& keys) {
    renamedTo(settings, "tlsEnabledNamedEllipticCurves", keys.tlsEnabledNamedGroups);
    renamedTo(settings, "tlsDisabledNamedEllipticCurves", keys.tlsDisabledNamedGroups);
    renamedTo(settings, "dtlsEnabledNamedEllipticCurves", keys.dtlsEnabledNamedGroups);
    renamedTo(settings, "dtlsDisabledNamedEllipticCurves", keys.dtlsDisabledNamedGroups);
}

} // namespace

krel::xml::tree& migrationNode(::PreferenceKeys::Settings& settings) {
    return settings.specificNode("migration");
}

bool isMigrationApplied(const krel::xml::tree& node, krel::string_ref id) noexcept {
    return node.find_node_index(id) >= 0;
}

void markMigrationApplied(krel::xml::tree& node, krel::string_ref id) {
    if (auto s = krel::incident::log_warning(KREL_LOCATION))
        s.message("Migration %{} applied", id);
    // An existing record is reused, so marking the same identifier twice still leaves one child.
    const std::int32_t index = node.find_node_index(id);
    krel::xml::tree& record = index >= 0 ? node.nodes[index] : node.add_node(krel::stable_array<char>(id));
    record.data = krel::stable_array<char>(krel::string_ref("1"));
}

void migratePreferences(::PreferenceKeys::Settings& settings, PreferenceKeys::LibtessaraSharedKeys& keys,
                        RewritingRulesMigration* rewriting) {
    // Each step looks the node up again: a key write may add the "specific" section's siblings and
    // move the node's storage.
    auto once = [&](const char* id, auto&& body) {
        if (isMigrationApplied(migrationNode(settings), id))
            return;
        body();
        markMigrationApplied(migrationNode(settings), id);
    };
    // These lines set the order, not the numbers in the identifiers: m20221102 runs before
    // m20220725. An identifier must not change once used, or its step would run again on settings
    // already migrated.
    once("m20150317", [&] { rfc2833EndFrames(keys); });
    once("m20161026", [&] { incomingCallsModeNames(keys); });
    once("m20170531", [&] { wifiOnlyToNetworkConstraint(keys); });
    once("m20181015", [&] { emptyDoNotDisturbPlan(keys); });
    once("m20221102", [&] { legacyRtpSocketOff(keys); });
    once("m20220725", [&] { googleClientIdDefault(keys); });
    once("m20220923", [&] { autoAnswerPerAccount(settings, keys); });
    once("m20240802", [&] { jaxterTextDialAction(keys); });
    once("m20241114", [&] { clearWifiLists(keys); });
    once("m20241212", [&] { sanitizeLogsRename(settings, keys); });
    once("m20241217", [&] { diagnosticDataOn(keys); });
    // Handled outside once because this step can fail. The dial rules have already been processed
    // when the account rules report false, so the next run goes through them again; rules that
    // gained the condition the first time need no second one.
    if (rewriting && !isMigrationApplied(migrationNode(settings), "m20250625")) {
        rewriting->addNumericConditionToDialRules();
        if (!rewriting->addNumericConditionToAccountRules())
            return;
        markMigrationApplied(migrationNode(settings), "m20250625");
    }
    once("m20250923", [&] { broadsoftDoNotDisturb(settings); });
    once("m20260701", [&] { platformDnsClient(keys); });
    once("m20260722", [&] { namedGroupsRename(settings, keys); });
}

void migrateContactStorage(::PreferenceKeys::Settings& settings, const krel::callback<void()>& contactStorage) {
    // The callback is tested first: without one nothing is recorded, and the step can still run
    // when a later call supplies it.
    if (!contactStorage || isMigrationApplied(migrationNode(settings), "m20260619"))
        return;
    contactStorage();
    markMigrationApplied(migrationNode(settings), "m20260619");
}

void migrateBusyLampAndQuickDial(::PreferenceKeys::Settings& settings, const krel::callback<void()>& busyLamp,
                                 const krel::callback<void()>& quickDial) {
    // Finds or makes the node at each use. A callback that writes settings may move the tree's
    // storage, and a reference kept from before it would then dangle.
    auto blfNode = [&]() -> krel::xml::tree& {
        krel::xml::tree& node = migrationNode(settings);
        const std::int32_t index = node.find_node_index("blf");
        return index >= 0 ? node.nodes[index] : node.add_node(krel::stable_array<char>(krel::string_ref("blf")));
    };
    // The callback is tested before blfNode is called, so with both callbacks empty not even the
    // "blf" node is made.
    if (busyLamp && !isMigrationApplied(blfNode(), "20220119")) {
        busyLamp();
        markMigrationApplied(blfNode(), "20220119");
    }
    // Has its own record and does not depend on the busy-lamp step, so either one can run at a
    // later start than the other.
    if (quickDial && !isMigrationApplied(blfNode(), "m20240417")) {
        quickDial();
        markMigrationApplied(blfNode(), "m20240417");
    }
}

} // namespace Rurezizer::Migrations
