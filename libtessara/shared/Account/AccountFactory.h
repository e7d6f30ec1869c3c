// The account factory: for each kind of account, what a new or stored account starts from (the
// default of every key) and the checks its keys must pass. Two layers per kind: the definition
// delivered with the application ("accountDefaults.xml" for SIP, "gsmAccountDefaults.xml" for GSM,
// none for XMPP) and the template that provisioning registers at run time (values, validators and
// a merge filter). The combined defaults and validators are cached per kind; registering a
// template of a kind drops that kind's caches only.
//
// Also the account-document operations: an empty document of a kind, its kind, its root flags
// ("disabled", "import", "mustFinishSetup") and its placeholder resolver.
//
// Definition format: any root; each child describes one key: attribute "name" (the key; empty when
// missing), "default" (its default; empty when missing), and child elements named exactly
// "validator" (AccountValidators.h). The child's own element name is not read.
//
// Trees and lists returned by reference stay valid until setTemplate of the same kind or the
// factory's end; use them within one operation.
//
// Thread: the main thread; no lock.
#pragma once

#include <map>
#include <memory>
#include <string>

#include "krel_array.h"
#include "krel_optional.h"
#include "krel_shared_ptr.h"
#include "krel_xml_tree.h"
#include "shared/Account/AccountKind.h"
#include "shared/Account/AccountService.h"
#include "shared/Account/MergeableFilters.h"
#include "shared/Mergeable/MergedTree.h"
#include "shared/Mergeable/Validators.h"

namespace Rurezizer::BundledAssets {
class BundledAssetsService;
}

namespace Rurezizer::Account {

// {field: the key it checks, validator}.
using ValidatorEntry = Mergeable::Validator::Rule;
using ValidatorList = krel::array<ValidatorEntry>;

class Definition {
public:
    Definition(krel::xml::tree element, Kind kind) : _element(std::move(element)), _kind(kind) {}

    const krel::xml::tree& element() const noexcept { return _element; }
    Kind kind() const noexcept { return _kind; }

    // An "account" document of the kind holding every described key with its default, stamped with
    // the source.
    krel::auto_ptr<Mergeable::MergedTree> defaultsDocument(const Source& source) const;
    // The validators of every key, in document order; elements no validator family knows add none.
    ValidatorList validatorList() const;

private:
    krel::xml::tree _element;
    Kind _kind;
};

// The definition of a kind from the bundled assets (an empty element when the asset is missing, the
// service is gone or the kind has none). Asked again at every call.
Definition loadDefinition(Kind kind, BundledAssets::BundledAssetsService* assets);

class Factory {
public:
    // The assets are looked up through the SDK service holder at every definition load.
    Factory();
    // Test seam: a given asset service (may be empty: no definitions).
    explicit Factory(krel::weak_ptr<BundledAssets::BundledAssetsService> assets);
    virtual ~Factory();

    Factory(const Factory&) = delete;
    Factory& operator=(const Factory&) = delete;

    // The asset defaults, then the template (same priorities: the template, merged later, wins).
    virtual Mergeable::MergedTree& defaults(Kind kind);
    // The template's filter; without one, a shared always-allow filter.
    virtual const Mergeable::Filter::Base& filter(Kind kind);
    // The asset validators, last first, then the template's, last first.
    virtual const ValidatorList& validators(Kind kind);
    virtual void buildValidators(Kind kind);
    // Keeps a copy of the tree and a clone of the filter, takes the validators (leaving the caller's
    // list empty), and drops the kind's cached defaults and validators.
    virtual void setTemplate(Kind kind, const Mergeable::MergedTree& tree, ValidatorList& validators,
                             const Mergeable::Filter::Base& filter);
    virtual krel::auto_ptr<Mergeable::MergedTree> assetDefaults(Kind kind);
    virtual ValidatorList assetValidators(Kind kind);
    // The registered template; without one, an empty document of the kind is stored and returned.
    virtual Mergeable::MergedTree& templateTree(Kind kind);
    // A copy of the template's validators (sharing their validators), or an empty list.
    virtual ValidatorList templateValidators(Kind kind);

private:
    Definition definitionOf(Kind kind);

    krel::optional<krel::weak_ptr<BundledAssets::BundledAssetsService>> _assets; // none: the service holder
    // Keyed by the kind's type text; destroyed in the reverse of this order.
    std::map<std::string, std::unique_ptr<Mergeable::MergedTree>> _templates;
    std::map<std::string, std::unique_ptr<Mergeable::Filter::Base>> _filters;
    std::map<std::string, ValidatorList> _templateValidators;
    std::map<std::string, std::unique_ptr<Mergeable::MergedTree>> _defaultsCache;
    std::map<std::string, ValidatorList> _validatorsCache;
};

// ---- account documents

// A new "account" document of the kind: the listener is told it is attached, then "type" is set.
krel::auto_ptr<Mergeable::MergedTree>
createAccountDocument(Kind kind, krel::shared_ptr<Mergeable::ChangeListener> listener = {});
Kind accountKind(const Mergeable::MergedTree& account) noexcept;
// False only when "disabled" is exactly "1".
bool isAccountEnabled(const Mergeable::MergedTree& account) noexcept;
// "disabled" = "0" or "1" (written, not removed).
void setAccountEnabled(Mergeable::MergedTree& account, bool enabled);
// "import" is exactly "1".
bool isImported(const Mergeable::MergedTree& account) noexcept;
// Set: "import" = "1"; clear: "import" and "mustFinishSetup" removed.
void setImported(Mergeable::MergedTree& account, bool imported);
// "import" and "mustFinishSetup" both exactly "1".
bool mustFinishSetup(const Mergeable::MergedTree& account) noexcept;
void setMustFinishSetup(Mergeable::MergedTree& account);
// Sets (a value) or removes (none) a root attribute; the tree's listener hears of real changes.
void setRootAttribute(Mergeable::MergedTree& account, krel::array_const_ref<char> name,
                      const krel::optional<krel::stable_array<char>>& value);
// The document's shared resolver under the scope "account", made on first use.
krel::shared_ptr<Placeholders::SynchronousXMLRefResolver> accountPlaceholderResolver(Mergeable::MergedTree& account);
// Mergeable::createMergedTree with the source "default", priority 0.
krel::auto_ptr<Mergeable::MergedTree>
createDefaultMergedTree(const krel::xml::tree& document, krel::shared_ptr<Mergeable::ChangeListener> listener = {});

// Runs the kind's validators over the account; on the first failure logs a Warning "Failed
// validation for account field" with the account's id, the field and the message (never the
// document: it holds passwords and keys) and returns false with the record filled.
[[nodiscard]] bool validateAccount(Factory& factory, const Mergeable::MergedTree& account,
                                   Mergeable::Validator::Error& error);

} // namespace Rurezizer::Account
