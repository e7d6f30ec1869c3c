/*
 * Turns congregated pages into a model that lists their titles by route, and into built pages of
 * widgets, conditions and storages. For a page, the path is matched against the route, the default
 * storage is inflated and bound, and then the entries are built in order. Each object passes
 * through inflate, which picks a factory by kind and type name from the registry. The context
 * given to factories points back at the builder in force, so they can inflate nested objects with
 * the same storage. Errors gather notes on their way out.
 */
#include "gui/shared/Forms/FormsBuilder.h"

#include "gui/shared/Forms/FormDefinition.h"
#include "gui/shared/JsonReading/JsonReading.h"
#include "krel_formatter.h"

namespace Forms {

namespace Json = Rurezizer::JsonReading;
using Input::Congregation::CongregatedPage;
using krel::json2::dictionary;
using krel::json2::object;

namespace {

// Selects both the registry's map and the word used in messages.
enum class Kind { widget, condition, action, validator, storage };

const char* kindName(Kind kind) {
    switch (kind) {
    case Kind::widget:
        return "widget";
    case Kind::condition:
        return "condition";
    case Kind::action:
        return "action";
    case Kind::validator:
        return "validator";
    case Kind::storage:
        return "storage";
    }
    return "";
}

// Nested calls add their notes from the inside out: "inflating widget 'x'", then "building entry
// #2", then "building page" with the path. Exceptions not derived from krel::exception pass
// through without a note.
template <class F> auto withContext(krel::string_ref note, F&& step) -> decltype(step()) {
    try {
        return step();
    } catch (krel::exception& e) {
        addContext(e, note);
        throw;
    }
}

// Pairs the registry with the one storage its widgets, conditions, actions and validators receive.
// Another storage means another BoundBuilder, so a scope is changed by changing the builder in the
// context.
class BoundBuilder final : public FormEntryBuilder {
public:
    BoundBuilder(FormsFactoryRegistry* registry, krel::shared_ptr<FormObject> storage)
        : _registry(registry), _storage(std::move(storage)) {}

    // Needed because the default storage is itself inflated through the builder, which therefore
    // exists before its storage does.
    void bind(krel::shared_ptr<FormObject> storage) { _storage = std::move(storage); }

    // Fills the context's parameters into a route pattern and returns the text. The result must be
    // concrete: a pattern that needs id resolves only if the page's path supplied an id, and
    // otherwise raises.
    krel::string resolveRoute(krel::string_ref text, const EntryContext& context) override {
        krel::optional<krel::route_pattern> route = krel::route_pattern::parse(text);
        krel::string message;
        if (!route) {
            krel::format(message, "Failed to parse route %{}", text);
            raise(std::move(message), KREL_LOCATION);
        }
        if (route->greedy_wildcard()) {
            krel::format(message, "Route %{} contains greedy wildcard", text);
            raise(std::move(message), KREL_LOCATION);
        }
        for (const auto& parameter : context.parameters)
            route->bind(parameter.first.view(), parameter.second.view());
        if (route->unresolved_parameters()) {
            krel::format(message, "Route %{} contains unresolved parameters", text);
            raise(std::move(message), KREL_LOCATION);
        }
        return route->to_string();
    }

    FormEntry buildEntry(const object& entry, const EntryContext& context,
                         krel::optional<krel::string> expectedWidgetType) override {
        if (!entry.is_dict())
            raise(krel::string("Entry data must be a dictionary"), KREL_LOCATION);
        const dictionary& members = entry.get<dictionary>();
        // Unknown keys raise, so a misspelt "condition" cannot silently produce an entry that has
        // none.
        for (const auto& member : members) {
            const krel::string_ref key = member.first.view();
            if (key != krel::string_ref("widget") && key != krel::string_ref("condition") &&
                key != krel::string_ref("storage") && key != krel::string_ref("id")) {
                krel::string message;
                krel::format(message, "Unknown key %{} inside of an entry ", key);
                raise(std::move(message), KREL_LOCATION);
            }
        }
        const object* widget = Json::find(members, "widget");
        if (widget == nullptr)
            raise(krel::string("Entry data must contain 'widget' key"), KREL_LOCATION);
        // Compared before anything is inflated, so a mismatch runs no factory.
        if (expectedWidgetType) {
            const krel::string found = readObject(*widget).type;
            if (found.view() != expectedWidgetType->view()) {
                krel::string message;
                krel::format(message, "Entry type mismatch: expected %{} but got %{}", *expectedWidgetType,
                             found);
                raise(std::move(message), KREL_LOCATION);
            }
        }
        FormEntryBuilder* inForce = this;
        // Declared outside the block below because the context points at it until the entry is
        // built. It dies with this call, so a factory must not keep the builder pointer.
        krel::optional<BoundBuilder> own;
        if (const object* storage = Json::find(members, "storage")) {
            // The entry's storage is inflated with the outer context, before its own builder
            // exists.
            own.emplace(_registry, inflateStorage(*storage, context));
            inForce = &*own;
        }
        // A copy, so that the caller's context keeps its builder and the next entry does not
        // inherit this one's storage.
        EntryContext passed = context;
        passed.builder = inForce;
        FormEntry built;
        built.widget = inForce->inflateWidget(*widget, passed);
        if (const object* condition = Json::find(members, "condition"))
            built.condition = inForce->inflateCondition(*condition, passed);
        built.storage = inForce->storage();
        // Read last, so a missing id is reported only once the widget and the condition have been
        // inflated.
        built.id = Json::required(members, "id", Json::asString);
        return built;
    }

    krel::shared_ptr<FormObject> inflateWidget(const object& o, const EntryContext& c) override {
        return inflate(Kind::widget, o, c);
    }
    krel::shared_ptr<FormObject> inflateCondition(const object& o, const EntryContext& c) override {
        return inflate(Kind::condition, o, c);
    }
    krel::shared_ptr<FormObject> inflateAction(const object& o, const EntryContext& c) override {
        return inflate(Kind::action, o, c);
    }
    krel::shared_ptr<FormObject> inflateValidator(const object& o, const EntryContext& c) override {
        return inflate(Kind::validator, o, c);
    }
    krel::shared_ptr<FormObject> inflateStorage(const object& o, const EntryContext& c) override {
        return inflate(Kind::storage, o, c);
    }
    krel::shared_ptr<FormObject> storage() const override { return _storage; }

private:
    // Null without a registry, which inflate then reports as an unknown type.
    const krel::array_map<krel::string, Factory>* factories(Kind kind) const {
        if (_registry == nullptr)
            return nullptr;
        switch (kind) {
        case Kind::widget:
            return &_registry->widgets;
        case Kind::condition:
            return &_registry->conditions;
        case Kind::action:
            return &_registry->actions;
        case Kind::validator:
            return &_registry->validators;
        case Kind::storage:
            return &_registry->storages;
        }
        return nullptr;
    }

    krel::shared_ptr<FormObject> inflate(Kind kind, const object& value, const EntryContext& context) {
        // The object is read before any factory is looked up, so its own errors carry no
        // inflating note.
        ObjectDefinition definition = readObject(value);
        // Only the parameters are moved out; the type is still needed for the note and the lookup.
        InflationRequest request{context, std::move(definition.parameters), {}};
        // A storage is inflated without one, even when the builder already has a storage bound.
        if (kind != Kind::storage)
            request.storage = _storage;
        krel::string note;
        krel::format(note, "inflating %{} '%{}'", krel::string_ref(kindName(kind)), definition.type);
        return withContext(note, [&] {
            const krel::array_map<krel::string, Factory>* map = factories(kind);
            // The lookup runs inside withContext, so an unknown type carries the inflating note
            // just as a failing factory does.
            const Factory* factory = map ? map->find(definition.type.view()) : nullptr;
            if (factory == nullptr) {
                krel::string message;
                krel::format(message, "Unknown %{} type '%{}'", krel::string_ref(kindName(kind)),
                             definition.type);
                raise(std::move(message), KREL_LOCATION);
            }
            return (*factory)(request);
        });
    }

    // Not owned; builders are locals of a build call and must not outlive the registry.
    FormsFactoryRegistry* _registry;
    krel::shared_ptr<FormObject> _storage;
};

} // namespace

// Every page must have a title, even those other than the entrypoint, since the first loop ends
// before the search starts.
FormsModel FormsBuilder::buildModel(const BuildModelRequest& request) {
    FormsModel model;
    for (const krel::shared_ptr<CongregatedPage>& page : request.pages) {
        if (!page->title)
            raise(krel::string("No name found!"), KREL_LOCATION);
        model.pages.set(page->route, PageInfo{*page->title, page->route});
    }
    for (const krel::shared_ptr<CongregatedPage>& page : request.pages) {
        // Compares the route's own text and does no matching, so an entrypoint that would merely
        // match a route with parameters is not found.
        if (page->route.to_string().view() == request.entrypoint.view()) {
            model.entrypoint = request.entrypoint;
            return model;
        }
    }
    krel::string message;
    krel::format(message, "Entrypoint %{} not found", request.entrypoint);
    raise(std::move(message), KREL_LOCATION);
}

FormsPage FormsBuilder::buildPage(const BuildPageRequest& request) const {
    krel::string note;
    krel::format(note, "building page %{}", request.path);
    return withContext(note, [&] {
        const CongregatedPage& page = request.page;
        if (!page.title)
            raise(krel::string("No name found!"), KREL_LOCATION);
        krel::optional<krel::array<krel::pair<krel::string, krel::string>>> parameters =
            page.route.match(request.path.view());
        if (!parameters) {
            krel::string message;
            krel::format(message, "Route %{} does not match %{}", page.route.to_string(), request.path);
            raise(std::move(message), KREL_LOCATION);
        }
        // Starts without a storage. The context holds this object's address, so the later bind
        // takes effect for every entry without changing the context.
        BoundBuilder builder(_registry.get(), {});
        const EntryContext context{page.route.to_string(), std::move(*parameters), &builder};
        if (!page.defaultStorage)
            raise(krel::string("No default storage found!"), KREL_LOCATION);
        // Must come before the entries: one without its own "storage" takes whatever is bound here
        // and would otherwise get null.
        builder.bind(builder.inflateStorage(*page.defaultStorage, context));
        FormsPage built{*page.title, {}};
        for (std::int32_t i = 0; i < page.items.size(); ++i) {
            krel::string entryNote;
            // Numbered from one for the reader: items[0] is reported as entry #1.
            krel::format(entryNote, "building entry #%{}", i + 1);
            built.entries.push_back(
                withContext(entryNote, [&] { return builder.buildEntry(page.items[i], context, {}); }));
        }
        return built;
    });
}

} // namespace Forms
