#include "gui/shared/Forms/input/Congregator.h"

#include "gui/shared/JsonReading/JsonReading.h"
#include "krel_formatter.h"
#include "krel_incident.h"

namespace Forms::Input::Congregation {

namespace Json = Rurezizer::JsonReading;
using krel::json2::dictionary;
using krel::json2::object;
using Entries = krel::array<object>;
using Transformer::ApplicationResult;
using ActionType = Congregator::ActionType;
using Placement = Congregator::Placement;

namespace {

[[noreturn]] void refuse(krel::string&& message) {
    raise<CongregatorException>(std::move(message), KREL_LOCATION);
}
[[noreturn]] void refuse(const char* message) {
    refuse(krel::string(message));
}
template <class... A> [[noreturn]] void refuseFormat(krel::string_ref pattern, const A&... args) {
    krel::string message;
    krel::format(message, pattern, args...);
    refuse(std::move(message));
}

template <class F> auto noted(krel::string_ref note, F&& step) -> decltype(step()) {
    try {
        return step();
    } catch (krel::exception& e) {
        addContext(e, note);
        throw;
    }
}
template <class F, class... A>
auto notedFormat(F&& step, krel::string_ref pattern, const A&... args) -> decltype(step()) {
    krel::string note;
    krel::format(note, pattern, args...);
    return noted(note, std::forward<F>(step));
}

krel::string jsonText(const object& value) {
    krel::string out;
    krel::json2::format_value(out, value, {});
    return out;
}

// The lines of one page's congregation, committed as one log entry.
class ProcessLogger {
public:
    explicit ProcessLogger(krel::string_ref route) {
        krel::format(_text, "Forms Congregator for page: %{}", route);
    }
    template <class... A> void line(std::int32_t depth, krel::string_ref pattern, const A&... args) {
        _text.push_back('\n');
        for (std::int32_t i = 0; i < depth; ++i)
            _text.append(krel::string_ref("  "));
        krel::format(_text, pattern, args...);
    }
    void commit() {
        if (auto log = krel::incident::log_info(KREL_LOCATION))
            log.message(_text);
    }

private:
    krel::string _text;
};

const object* member(const dictionary& d, const char* key) {
    return Json::find(d, krel::string_ref(key));
}

krel::optional<krel::string> textMember(const dictionary& d, const char* key, const char* missing,
                                        const char* notText) {
    const object* value = member(d, key);
    if (value == nullptr) {
        if (missing == nullptr)
            return {};
        refuse(missing);
    }
    if (!value->is_string())
        refuse(notText);
    return Json::asString(*value);
}

// ---- finding entries ---------------------------------------------------------------------------------

constexpr std::int32_t maxDepth = krel::json2::max_nesting_depth;

ApplicationResult visit(Entries* place, std::int32_t index, object& value, krel::string_ref id,
                        Transformer::ItemTransformer& transformer, std::int32_t depth);

ApplicationResult visitArray(Entries& elements, krel::string_ref id,
                             Transformer::ItemTransformer& transformer, std::int32_t depth) {
    if (depth > maxDepth)
        refuseFormat("Entries nested deeper than %{} levels", maxDepth);
    for (std::int32_t i = 0; i < elements.size(); ++i)
        if (visit(&elements, i, elements[i], id, transformer, depth + 1) == ApplicationResult::Applied)
            return ApplicationResult::Applied;
    return ApplicationResult::NotApplied;
}

ApplicationResult visit(Entries* place, std::int32_t index, object& value, krel::string_ref id,
                        Transformer::ItemTransformer& transformer, std::int32_t depth) {
    if (value.is_array())
        return visitArray(value.get<Entries>(), id, transformer, depth);
    if (!value.is_dict())
        return ApplicationResult::NotApplied;
    if (depth > maxDepth)
        refuseFormat("Entries nested deeper than %{} levels", maxDepth);
    dictionary& members = value.get<dictionary>();
    const krel::optional<krel::string> own = Json::optional(members, "id", Json::asString);
    // A dictionary met as another dictionary's member has no place in an array to hand over: it is
    // searched inside but cannot match itself.
    if (own && place != nullptr && own->view() == id)
        return transformer(*place, index);
    for (std::int32_t i = 0; i < members.size(); ++i)
        if (visit(nullptr, 0, members.entry_at(i).second, id, transformer, depth + 1) ==
            ApplicationResult::Applied)
            return ApplicationResult::Applied;
    return ApplicationResult::NotApplied;
}

// ---- actions -----------------------------------------------------------------------------------------

Placement readPlacement(const dictionary& t) {
    const object* value = member(t, "placement");
    if (value == nullptr)
        refuse("Add action must contain 'placement' key");
    Placement placement;
    if (value->is_string()) {
        const krel::string text = Json::asString(*value);
        if (text.view() == krel::string_ref("top"))
            placement.kind = Placement::Kind::Top;
        else if (text.view() == krel::string_ref("bottom"))
            placement.kind = Placement::Kind::Bottom;
        else
            refuseFormat("Unknown placement: %{}", text);
        return placement;
    }
    if (value->is_dict()) {
        const dictionary& d = value->get<dictionary>();
        const struct {
            const char* key;
            Placement::Kind kind;
        } kinds[] = {{"before", Placement::Kind::Before},
                     {"after", Placement::Kind::After},
                     {"topOf", Placement::Kind::TopOf},
                     {"bottomOf", Placement::Kind::BottomOf}};
        for (const auto& k : kinds) {
            if (const object* anchor = member(d, k.key)) {
                if (!anchor->is_string())
                    refuse("Anchor must be a string id");
                placement.kind = k.kind;
                placement.anchor = Json::asString(*anchor);
                return placement;
            }
        }
        refuseFormat("Unknown placement: %{}", jsonText(*value));
    }
    refuse("Invalid type for placement, expected string or dictionary");
}

void addItemAtPlacement(ProcessLogger& log, Entries& page, const Placement& placement,
                        const dictionary& item) {
    const krel::optional<krel::string> itemId = Json::optional(item, "id", [](const object& v) {
        if (!v.is_string())
            refuse("Item must contain 'id'");
        return Json::asString(v);
    });
    if (!itemId)
        refuse("Item must contain 'id'");
    switch (placement.kind) {
    case Placement::Kind::Top:
        page.insert(0, object(item));
        log.line(1, "Added item %{} at top", *itemId);
        return;
    case Placement::Kind::Bottom:
        page.push_back(object(item));
        log.line(1, "Added item %{} to the bottom", *itemId);
        return;
    default:
        break;
    }
    const krel::string& anchor = *placement.anchor;
    Transformer::ItemTransformer put = [&](Entries& holder, std::int32_t index) {
        if (placement.kind == Placement::Kind::Before || placement.kind == Placement::Kind::After) {
            const std::int32_t at = placement.kind == Placement::Kind::Before ? index : index + 1;
            holder.insert(at, object(item));
            log.line(1, "Added item %{} at index %{}", *itemId, at);
            return ApplicationResult::Applied;
        }
        object* widget = holder[index].is_dict()
                             ? holder[index].get<dictionary>().find(krel::string_ref("widget"))
                             : nullptr;
        object* items =
            widget && widget->is_dict() ? widget->get<dictionary>().find(krel::string_ref("items")) : nullptr;
        if (items == nullptr)
            refuseFormat("Widget %{} is not an iterable widget as it does not contain 'items'", anchor);
        if (!items->is_array())
            *items = object(Entries());
        Entries& children = items->get<Entries>();
        if (placement.kind == Placement::Kind::TopOf) {
            children.insert(0, object(item));
            log.line(1, "Added item %{} at the top of %{}", *itemId, anchor);
        } else {
            children.push_back(object(item));
            log.line(1, "Added item %{} at the bottom of %{}", *itemId, anchor);
        }
        return ApplicationResult::Applied;
    };
    if (Transformer::applyToItem(page, anchor.view(), put) == ApplicationResult::NotApplied)
        refuseFormat("Widget with id %{} not found", anchor);
}

void applyAddAction(ProcessLogger& log, Entries& page, const dictionary& t) {
    const Placement placement = noted("extracting placement", [&] { return readPlacement(t); });
    const object* item = member(t, "item");
    if (item == nullptr)
        refuse("Add action must contain 'item'");
    if (!item->is_dict())
        refuse("Add action 'item' must be a dict");
    notedFormat([&] { addItemAtPlacement(log, page, placement, item->get<dictionary>()); },
                "adding item at placement %{}", placement.toString());
}

void removeItem(ProcessLogger& log, Entries& page, const krel::string& id) {
    Transformer::ItemTransformer drop = [&](Entries& holder, std::int32_t index) {
        holder.erase(index, 1);
        log.line(1, "Removed item %{} at index %{}", id, index);
        return ApplicationResult::Applied;
    };
    if (Transformer::applyToItem(page, id.view(), drop) == ApplicationResult::NotApplied) {
        krel::string line("❌ ERR: ");
        krel::format(line, "Failed to remove item %{} as it was not found!", id);
        log.line(1, "%{}", line);
    }
}

void applyRemoveAction(ProcessLogger& log, Entries& page, const dictionary& t) {
    const krel::string id =
        *textMember(t, "id", "Remove action must contain 'id'", "Remove action 'id' must be a string");
    removeItem(log, page, id);
}

void removeAllItems(ProcessLogger& log, Entries& page) {
    noted("removing all items", [&] {
        log.line(1, "Removing all items");
        page.clear();
    });
}

void applyReplaceAction(ProcessLogger& log, Entries& page, const dictionary& t) {
    notedFormat(
        [&] {
            const krel::string id = *textMember(t, "id", "Replace action must contain 'id'",
                                                "Replace action 'id' must be a string");
            const object* item = member(t, "item");
            if (item == nullptr)
                refuse("Replace action must contain 'item'");
            if (!item->is_dict())
                refuse("Replace action 'item' must be a dict");
            Transformer::ItemTransformer replace = [&](Entries& holder, std::int32_t index) {
                holder[index] = *item;
                log.line(1, "Replaced item %{} at index %{}", id, index);
                return ApplicationResult::Applied;
            };
            if (Transformer::applyToItem(page, id.view(), replace) == ApplicationResult::NotApplied)
                refuseFormat("Failed to replace item %{} as it was not found!", id);
        },
        "applying replace action %{}", jsonText(object(t)));
}

// Merges the members into the target; a null removes, and removing what is not there stops the merge.
ApplicationResult mergeMembers(ProcessLogger& log, dictionary& target, const dictionary& changes) {
    for (const auto& change : changes) {
        if (change.second.is_null()) {
            log.line(2, "Removing key %{}", change.first.view());
            if (!target.erase(change.first.view()))
                return ApplicationResult::NotApplied;
        } else {
            log.line(2, "Setting key: %{}", change.first.view());
            target.set(change.first, change.second);
        }
    }
    return ApplicationResult::Applied;
}

ApplicationResult editEntry(ProcessLogger& log, object& entry, const dictionary& t, const krel::string& id) {
    if (!entry.is_dict())
        return ApplicationResult::NotApplied;
    dictionary& members = entry.get<dictionary>();
    for (const auto& change : t) {
        const krel::string_ref name = change.first.view();
        if (name == krel::string_ref("action") || name == krel::string_ref("id"))
            continue;
        if (change.second.is_null()) {
            log.line(1, "Removing '%{}' from %{}", name, id);
            if (!members.erase(name))
                return ApplicationResult::NotApplied;
            continue;
        }
        log.line(1, "Editing '%{}' in entry: %{}", name, id);
        if (!change.second.is_dict())
            refuseFormat("Edit action for key %{} must be a dict", name);
        object& target = members[change.first];
        if (!target.is_dict())
            target = object(dictionary());
        if (mergeMembers(log, target.get<dictionary>(), change.second.get<dictionary>()) ==
            ApplicationResult::NotApplied)
            return ApplicationResult::NotApplied;
    }
    return ApplicationResult::Applied;
}

void applyEditAction(ProcessLogger& log, Entries& page, const dictionary& t) {
    notedFormat(
        [&] {
            noted("sanity checking edit action", [&] {
                for (const auto& m : t) {
                    const krel::string_ref name = m.first.view();
                    if (name != krel::string_ref("id") && name != krel::string_ref("item") &&
                        name != krel::string_ref("action") && name != krel::string_ref("widget") &&
                        name != krel::string_ref("condition") && name != krel::string_ref("storage"))
                        refuseFormat("Invalid key %{} in edit action", name);
                }
            });
            const krel::string id =
                *textMember(t, "id", "Edit action must contain 'id'", "Edit action 'id' must be a string");
            Transformer::ItemTransformer edit = [&](Entries& holder, std::int32_t index) {
                return editEntry(log, holder[index], t, id);
            };
            if (Transformer::applyToItem(page, id.view(), edit) == ApplicationResult::NotApplied)
                refuseFormat("Failed to edit item %{}!", id);
        },
        "applying edit action %{}", jsonText(object(t)));
}

void applyTransformation(ProcessLogger& log, Entries& page, const dictionary& t) {
    const object* action = member(t, "action");
    if (action == nullptr)
        refuse("Action must contain 'action' key");
    if (!action->is_string())
        refuse("Action must be a string");
    const krel::string text = Json::asString(*action);
    const krel::optional<ActionType> type = ActionType::from_string(text.view(), false);
    if (!type) {
        krel::string message("Unknown action type: ");
        message.append(text.view());
        refuse(std::move(message));
    }
    notedFormat(
        [&] {
            switch (type->get()) {
            case ActionType::id::Add:
                applyAddAction(log, page, t);
                break;
            case ActionType::id::Remove:
                applyRemoveAction(log, page, t);
                break;
            case ActionType::id::RemoveAll:
                removeAllItems(log, page);
                break;
            case ActionType::id::Replace:
                applyReplaceAction(log, page, t);
                break;
            case ActionType::id::Edit:
                applyEditAction(log, page, t);
                break;
            }
        },
        "applying action %{}", text);
}

Entries applyTransformations(ProcessLogger& log, const krel::array<object>& transformations) {
    Entries page;
    for (const object& t : transformations) {
        notedFormat(
            [&] {
                if (!t.is_dict())
                    refuse("Transformation must be a dict");
                applyTransformation(log, page, t.get<dictionary>());
            },
            "applying transformation %{}", jsonText(t));
    }
    return page;
}

void gather(CongregationInput& input, const krel::array<InputData>& list) {
    std::int32_t index = 0;
    for (const InputData& definition : list) {
        notedFormat(
            [&] {
                PageInput page;
                noted("converting entries to transformations", [&] {
                    for (const object& entry : definition.items) {
                        dictionary add;
                        add.set(krel::stable_array<char>("action"), object("add"));
                        add.set(krel::stable_array<char>("item"), entry);
                        add.set(krel::stable_array<char>("placement"), object("bottom"));
                        page.transformations.push_back(object(std::move(add)));
                    }
                });
                for (const object& t : definition.transformations)
                    page.transformations.push_back(t);
                PageInput& held = input[definition.route];
                for (object& t : page.transformations)
                    held.transformations.push_back(std::move(t));
                if (definition.title)
                    held.title = definition.title;
                if (definition.defaultStorage)
                    held.defaultStorage = definition.defaultStorage;
            },
            "extracting data from file: %{}, extractionIndex: %{}, pageUrl: %{}", definition.source, index,
            definition.route);
        ++index;
    }
}

} // namespace

namespace Transformer {

ApplicationResult applyToItem(Entries& entries, krel::string_ref id, ItemTransformer& transformer) {
    return visitArray(entries, id, transformer, 0);
}

} // namespace Transformer

krel::string Placement::toString() const {
    static const char* const names[] = {"Top", "Bottom", "Before", "After", "TopOf", "BottomOf"};
    krel::string out{krel::string_ref(names[static_cast<std::int32_t>(kind)])};
    if (anchor) {
        out.push_back(' ');
        out.append(anchor->view());
    }
    return out;
}

CongregationInput CongregationInputTransformer::transform(const krel::array<InputData>& baseline,
                                                          const krel::array<InputData>& overlays) {
    CongregationInput input;
    noted("extracting baseline data", [&] { gather(input, baseline); });
    noted("extracting overlay fragments", [&] { gather(input, overlays); });
    return input;
}

CongregationOutput Congregator::congregate(const CongregationInput& input) {
    CongregationOutput output;
    for (const auto& entry : input) {
        ProcessLogger log(entry.first.view());
        const krel::optional<krel::route_pattern> route = krel::route_pattern::parse(entry.first.view());
        if (!route)
            refuseFormat("Invalid route: %{}", entry.first);
        auto page = krel::make_shared<CongregatedPage>();
        page->route = *route;
        page->title = entry.second.title;
        page->defaultStorage = entry.second.defaultStorage;
        page->items = notedFormat([&] { return applyTransformations(log, entry.second.transformations); },
                                  "applying transformations for page: %{}", entry.first);
        output.addPage(std::move(page));
        log.commit();
    }
    return output;
}

} // namespace Forms::Input::Congregation
