#include "gui.softphone/shared/Functions/Definitions/FunctionsFrameworkInputData.h"

#include "gui/shared/JsonReading/JsonReading.h"
#include "krel_formatter.h"
#include "krel_incident.h"

namespace Rurezizer::Functions::Definitions {

namespace Json = JsonReading;
using krel::json2::dictionary;
using krel::json2::object;

namespace {

[[noreturn]] void raiseLimit(krel::string_ref what, std::int64_t found) {
    krel::string message;
    krel::format(message, "Functions input exceeds limits: %{} (%{})", what, found);
    Json::raiseJson(std::move(message), KREL_LOCATION);
}

void checkText(krel::string_ref text) {
    if (text.size() > FunctionsFrameworkInputData::maxTextBytes)
        raiseLimit("text longer than 1048576 bytes", text.size());
}

template <class Record>
krel::array<Record> readRecords(const krel::array<object>& elements, const char* what) {
    krel::array<Record> records;
    records.reserve(elements.size());
    for (const object& element : elements) {
        try {
            records.push_back(Record::fromJson(Json::asDict(element)));
        } catch (const krel::json::json_exception& e) {
            if (auto log = krel::incident::log_warning(KREL_LOCATION)) {
                krel::string message;
                krel::format(message, "Failed to parse %{}, because of error: %{}. Skipping...",
                             krel::string_ref(what), e.to_string());
                log.message(message);
            }
        }
    }
    return records;
}

const krel::array<object>& noElements() {
    static const krel::array<object>* const empty = new krel::array<object>();
    return *empty;
}

const krel::array<object>& arrayMember(const dictionary& document, krel::string_ref key) {
    const object* value = Json::find(document, key);
    if (value == nullptr)
        return noElements();
    return Json::underKey(key, [&]() -> const krel::array<object>& { return Json::asArray(*value); });
}

} // namespace

void FunctionsFrameworkInputData::checkLimits(const object& root) {
    // An explicit work list: the bound is what is being checked, so the walk itself must not
    // depend on it.
    struct Pending {
        const object* value;
        std::int32_t depth;
    };
    krel::array<Pending> work;
    work.push_back({&root, 0});
    while (!work.empty()) {
        const Pending next = work.back();
        work.erase(work.size() - 1, 1);
        const object& value = *next.value;
        if (value.is_string()) {
            checkText(value.get<krel::stable_array<char>>().view());
        } else if (value.is_array() || value.is_dict()) {
            if (next.depth >= krel::json2::max_nesting_depth)
                raiseLimit("nesting deeper than the JSON reader's bound", next.depth + 1);
            if (value.is_array()) {
                const auto& elements = value.get<krel::array<object>>();
                if (elements.size() > maxArrayLength)
                    raiseLimit("array longer than 100000 elements", elements.size());
                for (const object& element : elements)
                    work.push_back({&element, next.depth + 1});
            } else {
                for (const auto& member : value.get<dictionary>()) {
                    checkText(member.first.view());
                    work.push_back({&member.second, next.depth + 1});
                }
            }
        }
    }
}

krel::array<Button> FunctionsFrameworkInputData::buttonsFromJson(const krel::array<object>& elements) {
    return readRecords<Button>(elements, "button");
}

krel::array<Trigger> FunctionsFrameworkInputData::triggersFromJson(const krel::array<object>& elements) {
    return readRecords<Trigger>(elements, "trigger");
}

krel::array<Function> FunctionsFrameworkInputData::functionsFromJson(const krel::array<object>& elements) {
    return readRecords<Function>(elements, "function");
}

FunctionsFrameworkInputData FunctionsFrameworkInputData::fromJson(const dictionary& document) {
    for (const auto& member : document) {
        checkText(member.first.view());
        checkLimits(member.second);
    }
    FunctionsFrameworkInputData data;
    data.buttons = buttonsFromJson(arrayMember(document, "buttons"));
    data.triggers = triggersFromJson(arrayMember(document, "triggers"));
    data.functions = functionsFromJson(arrayMember(document, "functions"));
    data.version = Json::required(document, "version", Json::asInt32);
    return data;
}

} // namespace Rurezizer::Functions::Definitions
