// The forms builder: congregated pages become the forms model (every page by route, with its title,
// and the entrypoint) and built pages, whose entries hold the widget, condition and storage objects
// that factories registered under type names make.
//
// Entries are built by an entry builder bound to the storage in force: the page's default storage,
// or the storage of the nearest entry that brings its own. Factories get the builder through the
// request's context and build nested entries, actions, validators and routes with it; they receive
// the storage in force only as a weak pointer, while entries hold theirs.
//
// Failures are exceptions with the forms messages and notes: "No name found!", "Entrypoint E not
// found", "Route R does not match P", "No default storage found!", the entry checks ("Entry data must
// be a dictionary", "Unknown key K inside of an entry ", "Entry data must contain 'widget' key",
// "Entry type mismatch: expected A but got B", the "id" and "@" reading errors), "Unknown widget type
// 'T'" (condition, action, validator, storage likewise) noted "inflating widget 'T'", and the route
// resolution errors. Notes gather innermost first: inflating, "building entry #N" (from 1),
// "building page P". A builder without a registry finds no factory.
//
// Runs on the caller's thread; a builder lives for one request.
#pragma once

#include <cstdint>

#include "gui/shared/Forms/input/CongregationData.h"
#include "gui/shared/Translations/TranslationRequest.h"
#include "krel_array.h"
#include "krel_array_map.h"
#include "krel_callback.h"
#include "krel_json2.h"
#include "krel_optional.h"
#include "krel_route_pattern.h"
#include "krel_shared_ptr.h"
#include "krel_string.h"

namespace Forms {

// What factories make: widgets, conditions, actions, validators and storages are their own classes.
class FormObject {
public:
    virtual ~FormObject() = default;
};

struct PageInfo {
    Rurezizer::Translations::TranslationRequest title;
    krel::route_pattern route;
};

struct FormsModel {
    krel::array_map<krel::route_pattern, PageInfo> pages;
    krel::string entrypoint;
};

struct FormEntry {
    krel::string id;
    krel::shared_ptr<FormObject> widget;
    krel::shared_ptr<FormObject> condition;
    krel::shared_ptr<FormObject> storage;
};

struct FormsPage {
    Rurezizer::Translations::TranslationRequest title;
    krel::array<FormEntry> entries;
};

class FormEntryBuilder;

struct EntryContext {
    krel::string route;
    krel::array<krel::pair<krel::string, krel::string>> parameters;
    FormEntryBuilder* builder = nullptr; // not owned
};

struct InflationRequest {
    EntryContext context;
    krel::json2::dictionary parameters;
    krel::weak_ptr<FormObject> storage; // empty for storage factories
};

using Factory = krel::callback<krel::shared_ptr<FormObject>(const InflationRequest&)>;

class FormsFactoryRegistry {
public:
    virtual ~FormsFactoryRegistry() = default;
    krel::array_map<krel::string, Factory> widgets;
    krel::array_map<krel::string, Factory> conditions;
    krel::array_map<krel::string, Factory> actions;
    krel::array_map<krel::string, Factory> validators;
    krel::array_map<krel::string, Factory> storages;
};

class FormEntryBuilder {
public:
    virtual ~FormEntryBuilder() = default;
    // The route with the context's parameters bound, as text: "Failed to parse route R", "Route R
    // contains greedy wildcard", "Route R contains unresolved parameters".
    virtual krel::string resolveRoute(krel::string_ref route, const EntryContext& context) = 0;
    virtual FormEntry buildEntry(const krel::json2::object& entry, const EntryContext& context,
                                 krel::optional<krel::string> expectedWidgetType) = 0;
    virtual krel::shared_ptr<FormObject> inflateWidget(const krel::json2::object& object,
                                                       const EntryContext& context) = 0;
    virtual krel::shared_ptr<FormObject> inflateCondition(const krel::json2::object& object,
                                                          const EntryContext& context) = 0;
    virtual krel::shared_ptr<FormObject> inflateAction(const krel::json2::object& object,
                                                       const EntryContext& context) = 0;
    virtual krel::shared_ptr<FormObject> inflateValidator(const krel::json2::object& object,
                                                          const EntryContext& context) = 0;
    virtual krel::shared_ptr<FormObject> inflateStorage(const krel::json2::object& object,
                                                        const EntryContext& context) = 0;
    virtual krel::shared_ptr<FormObject> storage() const = 0;
};

class FormsBuilder {
public:
    struct BuildModelRequest {
        krel::array<krel::shared_ptr<Input::Congregation::CongregatedPage>> pages;
        krel::string entrypoint;
    };
    struct BuildPageRequest {
        const Input::Congregation::CongregatedPage& page;
        krel::string path;
    };

    explicit FormsBuilder(krel::shared_ptr<FormsFactoryRegistry> registry) : _registry(std::move(registry)) {}

    FormsModel buildModel(const BuildModelRequest& request);
    FormsPage buildPage(const BuildPageRequest& request) const;

private:
    krel::shared_ptr<FormsFactoryRegistry> _registry;
};

} // namespace Forms
