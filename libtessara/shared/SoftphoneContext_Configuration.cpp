#include "shared/SoftphoneContext.h"

#include "krel_file.h"
#include "krel_incident.h"
#include "krel_xml_writer.h"
#include "shared/Account/AccountFactory.h"
#include "shared/Account/AccountService.h"
#include "shared/Account/MergeableFilters.h"
#include "shared/ActionButtons/ActionButtonsStorage.h"
#include "shared/Contacts/PersistentStorage.h"
#include "shared/Contacts/QuickDialStorage.h"
#include "shared/Mergeable/MergedTree.h"
#include "shared/NumberRewriting/PersistentRewriter.h"
#include "shared/PreferenceKeys/Key.h"
#include "shared/PreferenceKeys/PrefKeySettingsService.h"
#include "shared/PreferenceKeys/Settings.h"
#include "shared/Provisioning/Helpers.h"
#include "shared/SdkServiceHolder.h"

namespace Rurezizer {

namespace {

using Text = krel::array_const_ref<char>;

using Provisioning::trimmed;

// The parts of a ","-separated list, each trimmed (empty parts kept: they are parts too).
krel::array<krel::string> listParts(Text text) {
    krel::array<krel::string> parts;
    if (text.empty())
        return parts;
    std::int32_t start = 0;
    for (std::int32_t i = 0; i <= text.size(); ++i)
        if (i == text.size() || text[i] == ',') {
            parts.push_back(krel::string(trimmed(text.sub(start, i - start))));
            start = i + 1;
        }
    return parts;
}

krel::string joinedParts(const krel::array<krel::string>& parts) {
    krel::string out;
    for (std::int32_t i = 0; i < parts.size(); ++i) {
        if (i > 0)
            out += ",";
        out += parts[i];
    }
    return out;
}

bool startsWith(Text t, const char* prefix) noexcept {
    const Text p(prefix);
    return t.size() >= p.size() && t.sub(0, p.size()) == p;
}

const krel::xml::tree& childOf(const krel::xml::tree& node, Text name) {
    const std::int32_t i = node.find_node_index(name);
    return i < 0 ? krel::xml::tree::null_tree() : node.nodes[i];
}

// A modification without "condition" always applies; one with it applies when its rules match the
// subject, or when they do not and "negate" is set (anything but empty or "0").
bool modificationApplies(const krel::xml::tree& modification, Text subject) {
    const krel::xml::attribute* condition = modification.attributes.find("condition");
    if (!condition)
        return true;
    const Text negate = modification.attributes.value_of("negate").view();
    const bool inverted = !negate.empty() && negate != Text("0");
    return Provisioning::matchesRules(condition->value.view(), subject) != inverted;
}

// The rules took effect in memory; the next start reads the file as it was.
void logRewriterNotWritten(const NumberRewriting::PersistentRewriter& rewriter) {
    if (auto s = krel::incident::log_warning(KREL_LOCATION)) {
        s.message("Context\nThe number rewriting rules could not be written");
        s.add_field("Path", rewriter.dataFile().to_string());
    }
}

} // namespace

void Context::applyProvisioning(const krel::xml::tree& configuration, bool external) {
    KREL_ASSERT_SEQUENCE(_sequence);
    const Mergeable::Source source = external ? Account::Sources::extProv() : Account::Sources::provisioning();
    _configuration.mergeProvisionedDialActions(configuration, external);
    _configuration.mergeProvisionedQuickDial(configuration, source);
    if (auto s = krel::incident::log_info(KREL_LOCATION)) {
        s.add_field("State", krel::string_ref(source.name.view()));
        s.message("Provisioning %{}", Provisioning::documentTextForLog(configuration));
    }
    _configuration.applyProvisionedActionButtons(configuration, source);
    _configuration.applyContactNumberRewriters(configuration);
}

void Context::Configuration::mergeProvisionedQuickDial(const krel::xml::tree& configuration,
                                                       const Mergeable::Source& source) {
    KREL_ASSERT_SEQUENCE(_sequence);
    QuickDial::Storage* storage = _context._quickDialStorage.get();
    const std::int32_t index = configuration.find_node_index(krel::string_ref("quickDial"));
    if (storage == nullptr || index < 0)
        return;
    const krel::xml::tree& quickDial = configuration.nodes[index];
    if (const krel::xml::attribute* limit = quickDial.attributes.find("maxQuickDialReplacePriority"))
        if (const auto priority = Mergeable::parseAttributeNumber(limit->value.view()))
            storage->prunePrioritiesLowerThan(*priority);
    for (const krel::xml::tree& element : quickDial.nodes)
        storage->merge(*Mergeable::createProvisionedItem(element, source));
    if (!quickDial.nodes.empty() && !storage->save())
        if (auto s = krel::incident::log_warning(KREL_LOCATION))
            s.message("The provisioned quick-dial entries could not be saved");
}

void Context::Configuration::applyProvisionedActionButtons(const krel::xml::tree& configuration,
                                                           const Mergeable::Source& source) {
    KREL_ASSERT_SEQUENCE(_sequence);
    ActionButtons::Storage* storage = _context._actionButtonStorage.get();
    if (storage == nullptr)
        return;
    bool changed = false;
    for (const krel::xml::tree& element : childOf(configuration, "actionButtons").nodes)
        changed = storage->applyItem(*Mergeable::createProvisionedItem(element, source)) || changed;
    // Written now, so that the buttons of this document are there after a restart even when no
    // picture download saves them later.
    if (changed && !storage->save())
        if (auto s = krel::incident::log_warning(KREL_LOCATION))
            s.message("The provisioned action buttons could not be saved");
}

void Context::Configuration::applyContactNumberRewriters(const krel::xml::tree& configuration) {
    KREL_ASSERT_SEQUENCE(_sequence);
    Contacts::PersistentStorage* storage = _context._contactStorage.get();
    if (storage == nullptr)
        return;
    for (const krel::xml::tree& element : configuration.nodes) {
        if (element.name.view() != Text("contactNumberRewriter"))
            continue;
        const auto type = Contacts::parseContactSourceType(element.attributes.value_of("source").view());
        if (type && storage->setNumberRewriter(*type, element))
            storage->synchronise(*type);
    }
}

bool Context::applyExternalProvisioning(const krel::xml::tree& configuration) {
    KREL_ASSERT_SEQUENCE(_sequence);
    if (!isIdle())
        return false;
    willApplyExternalProvisioning(configuration);
    applyProvisioning(configuration, true);
    _configuration.applyPrefKeyModifications(childOf(childOf(configuration, "modifications"), "prefKeys"),
                                             true);
    return true;
}

void Context::Configuration::applyModifications(const krel::xml::tree& modifications, bool external) {
    KREL_ASSERT_SEQUENCE(_sequence);
    applyPrefKeyModifications(childOf(modifications, "prefKeys"), external);
    applyRewritingModification(_context._rewriter.get(), childOf(modifications, "rewriting"));
    applyRewritingModification(_context._ccRewriter.get(), childOf(modifications, "ccRewriting"));
    applyRewritingModification(_context._incomingCallRewriter.get(),
                               childOf(modifications, "incomingCallRewriter"));
}

void Context::Configuration::applyRewritingModification(NumberRewriting::PersistentRewriter* rewriter,
                                                        const krel::xml::tree& modification) {
    if (!rewriter || modification.name.empty())
        return;
    if (modification.attributes.find("condition")) {
        // The subject is the rules as they stand, written out only when a condition reads them.
        krel::xml::tree current(krel::stable_array<char>("rewriting"));
        rewriter->saveToXml(current);
        if (!modificationApplies(modification, krel::xml::to_string(current).view()))
            return;
    }
    if (!rewriter->replaceRules(modification))
        logRewriterNotWritten(*rewriter);
}

void Context::Configuration::seedRewriters(const krel::xml::tree& configuration) {
    KREL_ASSERT_SEQUENCE(_sequence);
    _context.ensureCountryCodeRewriter();
    const std::pair<NumberRewriting::PersistentRewriter*, const char*> seeds[] = {
        {_context._rewriter.get(), "rewriting"},
        {_context._ccRewriter.get(), "ccRewriting"},
        {_context._incomingCallRewriter.get(), "incomingCallRewriter"}};
    for (const auto& [rewriter, element] : seeds) {
        if (!rewriter || krel::filesystem2::get_kind(rewriter->dataFile().to_string().view()) != krel::filesystem2::kind::not_found)
            continue;
        if (!rewriter->replaceRules(childOf(configuration, element)))
            logRewriterNotWritten(*rewriter);
    }
}

void Context::Configuration::applyPrefKeyModifications(const krel::xml::tree& prefKeys, bool external) {
    KREL_ASSERT_SEQUENCE(_sequence);
    if (prefKeys.nodes.empty())
        return;
    ::PreferenceKeys::Settings* settings = nullptr;
    {
        const auto service = SdkServiceHolder::get<PreferenceKeys::PrefKeySettingsService>().lock();
        if (!service)
            krel::raise(krel::runtime_exception("PreferenceKeys::PrefKeySettingsService not available"),
                        KREL_LOCATION);
        settings = service->settings();
    }
    if (!settings)
        return;
    ::PreferenceKeys::KeyRing& ring = *settings;
    for (const krel::xml::tree& modification : prefKeys.nodes) {
        const Text name = modification.name.view();
        bool allowed = false;
        for (const krel::string& key : _allowedExternalKeys)
            allowed = allowed || key.view() == name;
        // External provisioning owns exactly the allowed keys; the starting configuration the rest.
        if (allowed != external)
            continue;
        ::PreferenceKeys::BasicKey* key = ring.findKey(name);
        if (!key)
            continue;
        const krel::string current = key->getStringValue();
        krel::string subject = current;
        if (const krel::xml::attribute* ref = modification.attributes.find("ref")) {
            const Text target = ref->value.view();
            if (startsWith(target, "/addons:"))
                continue;
            if (!startsWith(target, "/prefKeys:"))
                if (::PreferenceKeys::BasicKey* other = ring.findKey(target))
                    subject = other->getStringValue();
        }
        if (!modificationApplies(modification, subject.view()))
            continue;
        krel::string next(modification.data.view());
        const Text action = modification.attributes.value_of("action").view();
        if (action == Text("add")) {
            krel::array<krel::string> parts = listParts(current.view());
            bool present = false;
            for (const krel::string& part : parts)
                present = present || part == next.view();
            if (present)
                continue;
            parts.push_back(next);
            next = joinedParts(parts);
        } else if (action == Text("remove")) {
            const krel::array<krel::string> parts = listParts(current.view());
            krel::array<krel::string> kept;
            for (const krel::string& part : parts)
                if (part != next.view())
                    kept.push_back(part);
            if (kept.size() == parts.size())
                continue;
            next = joinedParts(kept);
        }
        if (next == current.view())
            continue;
        key->setStringValue(next.view());
        if (key->readOnly())
            key->overrideDefault(next.view());
    }
}

void Context::Configuration::applyAccountsElement(const krel::xml::tree& accounts) {
    KREL_ASSERT_SEQUENCE(_sequence);
    const auto accountService = SdkServiceHolder::get<Account::AccountService>().lock();
    if (!accountService)
        return;
    const auto isAccount = [](const krel::xml::tree& node) { return node.name.view() == Text("account"); };
    if (accounts.attributes.value_of("deleteUnknownAccounts").view() == Text("1")) {
        krel::array_set<krel::string> listed;
        for (const krel::xml::tree& child : accounts.nodes)
            if (isAccount(child) && !child.attributes.value_of("id").empty())
                listed.insert(krel::string(child.attributes.value_of("id").view()));
        for (const krel::stable_array<char>& id : accountService->getAccountIds(0))
            if (!listed.contains(krel::string(id.view())))
                _context.deleteAccount(id.view(), true);
    }
    const Mergeable::Filter::AllAllowed everything;
    const Mergeable::Source source = Account::Sources::extProv();
    for (const krel::xml::tree& child : accounts.nodes) {
        const Text id = child.attributes.value_of("id").view();
        if (!isAccount(child) || id.empty())
            continue;
        const bool remove = child.attributes.value_of("delete").view() == Text("1");
        const auto stored = accountService->getAccountSettings(Account::AccountSelector(krel::string(id)));
        krel::auto_ptr<Mergeable::MergedTree> account;
        if (stored) {
            if (remove) {
                _context.deleteAccount(id, true);
                continue;
            }
            account = Mergeable::mergedTreeFromXml(stored->root());
        } else {
            if (remove)
                continue;
            krel::xml::tree fresh(krel::stable_array<char>(Text("account")));
            fresh.attributes.set(krel::stable_array<char>(Text("id")), krel::stable_array<char>(id));
            const Text type = child.attributes.value_of("type").view();
            if (!type.empty())
                fresh.attributes.set(krel::stable_array<char>(Text("type")), krel::stable_array<char>(type));
            account = Mergeable::mergedTreeFromXml(fresh);
            // The first save announces the account: it goes out with its type's defaults, under the
            // provisioned fields.
            const auto kind = static_cast<Account::Kind>(parseAccountType(type));
            Mergeable::mergeChildren(*account, _context.accountFactory().defaults(kind).root(), everything);
        }
        for (const krel::xml::tree& setting : child.nodes)
            (void)Mergeable::mergeXml(*account, setting, source, everything);
        // Completed as every stored account is at the start, before anyone hears of it.
        if (!stored)
            _context.prepareAccount(*account);
        // A merge that leaves a field invalid is not stored (the stored account stays as it was); the
        // failure is logged with the account's id, and the other accounts still go on.
        Mergeable::Validator::Error error;
        if (!Account::validateAccount(_context.accountFactory(), *account, error))
            continue;
        _context.saveAccount(*account);
    }
}

std::int32_t Context::Configuration::parseAccountType(krel::array_const_ref<char> text) noexcept {
    if (text.empty() || text == Text("sip"))
        return 1;
    if (text == Text("xmpp"))
        return 2;
    if (text == Text("gsm"))
        return 3;
    return 0;
}

} // namespace Rurezizer
