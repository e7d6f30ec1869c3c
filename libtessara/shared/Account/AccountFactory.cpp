/*
 * Layers, for each account kind, the bundled definition under the template set at run time, and
 * caches the outcome. A definition is loaded afresh, turned into a defaults tree or a validator
 * list, and combined with the template's share on the first defaults() or validators() call for
 * that kind. The maps are keyed by the kind's type text, so setTemplate can replace one kind's
 * template and erase just the two cache entries built from it. The free functions below create
 * account documents, read and write their root flags and run the combined validators.
 */
#include "shared/Account/AccountFactory.h"

#include "krel_incident.h"
#include "shared/Account/AccountValidators.h"
#include "shared/BundledAssets/BundledAssetsService.h"
#include "shared/SdkServiceHolder.h"

namespace Rurezizer::Account {

namespace {

// Copies the text so that the map key owns its characters. SIP's key is the empty string, which is
// a valid map key and not a missing one.
std::string keyOf(Kind kind) {
    const krel::array_const_ref<char> text = typeTextOf(kind);
    return std::string(text.data(), static_cast<std::size_t>(text.size()));
}

// A function-local static, so the reference that filter() hands out outlives any factory and is
// shared by them all.
const Mergeable::Filter::AllAllowed& allAllowed() {
    static const Mergeable::Filter::AllAllowed filter;
    return filter;
}

// release() gives up the old owner's claim, so exactly one smart pointer deletes the tree.
std::unique_ptr<Mergeable::MergedTree> owned(krel::auto_ptr<Mergeable::MergedTree> tree) {
    return std::unique_ptr<Mergeable::MergedTree>(tree.release());
}

// A missing attribute reads as empty and so is not one; "true" or "01" do not count either.
bool attributeIsOne(const Mergeable::MergedTree& account, const char* name) noexcept {
    return account.root().attributes.value_of(krel::string_ref(name)).view() == krel::string_ref("1");
}

krel::optional<krel::stable_array<char>> one() {
    return krel::stable_array<char>(krel::string_ref("1"));
}

} // namespace

// ---- definitions

krel::auto_ptr<Mergeable::MergedTree> Definition::defaultsDocument(const Source& source) const {
    krel::xml::tree document(krel::stable_array<char>(krel::string_ref("account")));
    document.attributes.set(krel::stable_array<char>(krel::string_ref("type")), krel::stable_array<char>(typeTextOf(_kind)));
    // Formatted once, then shared by every child.
    const krel::stable_array<char> priority = krel::stable_array<char>(krel::string::format("%{d}", source.priority).view());
    for (const krel::xml::tree& key : _element.nodes) {
        // A key without a "name" still becomes a child here, with an empty name;
        // Factory::defaults() drops such children before merging.
        krel::xml::tree& child = document.add_node(key.attributes.value_of(krel::string_ref("name")),
                                                   key.attributes.value_of(krel::string_ref("default")));
        child.attributes.set(krel::stable_array<char>(krel::string_ref("priority")), priority);
        child.attributes.set(krel::stable_array<char>(krel::string_ref("source")), source.name);
    }
    // The tree itself is created under the default source whatever was passed in; the argument
    // shows only in the children's stamps.
    return createDefaultMergedTree(document);
}

ValidatorList Definition::validatorList() const {
    ValidatorList list;
    for (const krel::xml::tree& key : _element.nodes)
        for (const krel::xml::tree& element : key.nodes) {
            if (element.name.view() != krel::string_ref("validator"))
                continue;
            // An empty pointer means no validator for this element, and it must not enter the
            // list. The key's name is copied because the entry outlives this definition, which
            // assetValidators() holds only as a temporary.
            krel::shared_ptr<Mergeable::Validator::Base> validator = Validator::createValidator(element);
            if (validator)
                list.push_back(ValidatorEntry{krel::string(key.attributes.value_of(krel::string_ref("name")).view()),
                                              std::move(validator)});
        }
    return list;
}

Definition loadDefinition(Kind kind, BundledAssets::BundledAssetsService* assets) {
    krel::optional<krel::xml::tree> document;
    if (assets && kind == Kind::Sip)
        document = assets->accountDefaults();
    else if (assets && kind == Kind::Gsm)
        document = assets->gsmAccountDefaults();
    // Without a document the empty element has no children, so defaultsDocument() yields a bare
    // "account" with its type and validatorList() yields nothing. Callers need no special case for
    // XMPP or Unknown.
    return Definition(document ? std::move(*document) : krel::xml::tree(), kind);
}

// ---- the factory

Factory::Factory() = default;

// The optional is set even if the given pointer is empty, so definitionOf() does not fall back to
// the service holder.
Factory::Factory(krel::weak_ptr<BundledAssets::BundledAssetsService> assets) : _assets(std::move(assets)) {}

Factory::~Factory() {
    // The reverse of the declaration order, as the members would go anyway; spelt out because the
    // caches hold trees built from the templates' content.
    _validatorsCache.clear();
    _defaultsCache.clear();
    _templateValidators.clear();
    _filters.clear();
    _templates.clear();
}

Definition Factory::definitionOf(Kind kind) {
    // The locked pointer must live until loadDefinition() returns, as that function only gets a
    // raw pointer. An expired service gives null and so an empty definition.
    const krel::shared_ptr<BundledAssets::BundledAssetsService> assets =
        _assets ? _assets->lock() : SdkServiceHolder::get<BundledAssets::BundledAssetsService>().lock();
    return loadDefinition(kind, assets.get());
}

krel::auto_ptr<Mergeable::MergedTree> Factory::assetDefaults(Kind kind) {
    return definitionOf(kind).defaultsDocument(Sources::defaults());
}

ValidatorList Factory::assetValidators(Kind kind) {
    return definitionOf(kind).validatorList();
}

Mergeable::MergedTree& Factory::defaults(Kind kind) {
    const std::string key = keyOf(kind);
    if (const auto found = _defaultsCache.find(key); found != _defaultsCache.end())
        return *found->second;
    // Starting from an account document gives the result its root "type"; the two merges then add
    // the children.
    std::unique_ptr<Mergeable::MergedTree> tree = owned(createAccountDocument(kind));
    // A definition entry without a name would become an element without a name in every account,
    // which no XML reader takes back: the settings file holding it could not be read again.
    krel::xml::tree named = assetDefaults(kind)->root();
    // Goes backwards so that a removal shifts only children already checked: removing index 2 of 4
    // moves the old 3 into its place, and the loop goes on with 1.
    for (std::int32_t i = named.nodes.size() - 1; i >= 0; --i)
        if (named.nodes[i].name.empty())
            (void)named.remove_node(i);
    // Both layers merge under the always-allow filter; the template's own filter is not applied
    // here. The template has to come second to win at equal priority.
    Mergeable::mergeChildren(*tree, named, allAllowed());
    Mergeable::mergeChildren(*tree, templateTree(kind).root(), allAllowed());
    // The slot is made only once the tree is complete. An exception in the steps above would
    // otherwise leave a null entry, which the lookup at the top would dereference on the next
    // call.
    std::unique_ptr<Mergeable::MergedTree>& slot = _defaultsCache[key];
    slot = std::move(tree);
    return *slot;
}

const Mergeable::Filter::Base& Factory::filter(Kind kind) {
    // Uses find, as operator[] would insert a null filter for a kind without a template.
    if (const auto found = _filters.find(keyOf(kind)); found != _filters.end())
        return *found->second;
    return allAllowed();
}

const ValidatorList& Factory::validators(Kind kind) {
    const std::string key = keyOf(kind);
    if (_validatorsCache.find(key) == _validatorsCache.end())
        buildValidators(kind);
    // buildValidators() is expected to have stored the list under this key; if an override stores
    // nothing, this inserts and returns an empty one.
    return _validatorsCache[key];
}

void Factory::buildValidators(Kind kind) {
    ValidatorList list;
    ValidatorList asset = assetValidators(kind);
    // Both halves are reversed separately: asset A, B, C and template T, U give C, B, A, U, T. The
    // order matters because validation reports the first failure. Asset entries can be moved as
    // this list is a private copy.
    for (std::int32_t i = asset.size() - 1; i >= 0; --i)
        list.push_back(std::move(asset[i]));
    const ValidatorList fromTemplate = templateValidators(kind);
    for (std::int32_t i = fromTemplate.size() - 1; i >= 0; --i)
        list.push_back(fromTemplate[i]);
    _validatorsCache[keyOf(kind)] = std::move(list);
}

void Factory::setTemplate(Kind kind, const Mergeable::MergedTree& tree, ValidatorList& validators,
                          const Mergeable::Filter::Base& templateFilter) {
    const std::string key = keyOf(kind);
    // The copy is complete before the previous template is destroyed, so the caller may even pass
    // the tree that templateTree() returned. The same holds for the filter below.
    _templates[key] = owned(Mergeable::mergedTreeFromXml(tree.root()));
    _filters[key] = std::unique_ptr<Mergeable::Filter::Base>(templateFilter.clone().release());
    _templateValidators[key] = std::move(validators);
    // A moved-from list is not sure to be empty, so the promise to the caller is kept explicitly.
    validators.clear();
    // Both caches must go, or the old template would stay in force; the next defaults() or
    // validators() call rebuilds them.
    _defaultsCache.erase(key);
    _validatorsCache.erase(key);
}

Mergeable::MergedTree& Factory::templateTree(Kind kind) {
    // operator[] inserts a null slot for a new kind, filled at once below, so merely asking for
    // defaults also stores an empty template.
    std::unique_ptr<Mergeable::MergedTree>& slot = _templates[keyOf(kind)];
    if (!slot)
        slot = owned(createAccountDocument(kind));
    return *slot;
}

ValidatorList Factory::templateValidators(Kind kind) {
    if (const auto found = _templateValidators.find(keyOf(kind)); found != _templateValidators.end())
        return found->second;
    return {};
}

// ---- account documents

krel::auto_ptr<Mergeable::MergedTree> createAccountDocument(Kind kind,
                                                            krel::shared_ptr<Mergeable::ChangeListener> listener) {
    krel::auto_ptr<Mergeable::MergedTree> tree = Mergeable::createMergedTree(
        krel::xml::tree(krel::stable_array<char>(krel::string_ref("account"))), Sources::defaults(), std::move(listener));
    // For SIP this writes an empty text, which accountKind() reads back as SIP just like a missing
    // attribute.
    setRootAttribute(*tree, krel::string_ref("type"), krel::stable_array<char>(typeTextOf(kind)));
    return tree;
}

Kind accountKind(const Mergeable::MergedTree& account) noexcept {
    return kindFromTypeText(account.root().attributes.value_of(krel::string_ref("type")).view());
}

bool isAccountEnabled(const Mergeable::MergedTree& account) noexcept {
    return !attributeIsOne(account, "disabled");
}

void setAccountEnabled(Mergeable::MergedTree& account, bool enabled) {
    setRootAttribute(account, krel::string_ref("disabled"), krel::stable_array<char>(krel::string_ref(enabled ? "0" : "1")));
}

bool isImported(const Mergeable::MergedTree& account) noexcept {
    return attributeIsOne(account, "import");
}

void setImported(Mergeable::MergedTree& account, bool imported) {
    if (imported) {
        setRootAttribute(account, krel::string_ref("import"), one());
        return;
    }
    setRootAttribute(account, krel::string_ref("import"), krel::optional<krel::stable_array<char>>());
    // Goes together with "import": if it stayed, marking the account imported again later would
    // bring the old unfinished state back.
    setRootAttribute(account, krel::string_ref("mustFinishSetup"), krel::optional<krel::stable_array<char>>());
}

bool mustFinishSetup(const Mergeable::MergedTree& account) noexcept {
    return attributeIsOne(account, "import") && attributeIsOne(account, "mustFinishSetup");
}

void setMustFinishSetup(Mergeable::MergedTree& account) {
    // Has no visible effect until "import" is also "1", since mustFinishSetup() asks for both.
    setRootAttribute(account, krel::string_ref("mustFinishSetup"), one());
}

void setRootAttribute(Mergeable::MergedTree& account, krel::array_const_ref<char> name,
                      const krel::optional<krel::stable_array<char>>& value) {
    (void)Mergeable::setRootAttribute(account, krel::stable_array<char>(name), value);
}

krel::shared_ptr<Placeholders::SynchronousXMLRefResolver> accountPlaceholderResolver(Mergeable::MergedTree& account) {
    return Mergeable::resolverFor(account, krel::stable_array<char>(krel::string_ref("account")));
}

krel::auto_ptr<Mergeable::MergedTree> createDefaultMergedTree(const krel::xml::tree& document,
                                                              krel::shared_ptr<Mergeable::ChangeListener> listener) {
    return Mergeable::createMergedTree(document, Sources::defaults(), std::move(listener));
}

bool validateAccount(Factory& factory, const Mergeable::MergedTree& account, Mergeable::Validator::Error& error) {
    // The list follows the account's own "type", so an unrecognised type is checked only against
    // validators registered for Kind::Unknown.
    if (Mergeable::validate(account.root(), factory.validators(accountKind(account)).view(), error))
        return true;
    if (auto s = krel::incident::log_warning(KREL_LOCATION)) {
        s.message("Failed validation for account field");
        s.add_field("account id", Mergeable::nodeId(account.root()));
        s.add_field("field", error.field);
        s.add_field("message", error.message.text);
    }
    return false;
}

} // namespace Rurezizer::Account
