/*
 * Keeps one merged set of buttons, triggers and functions and publishes the first and last of
 * these as belts. Startup feeds it the packaged document and load() feeds it further ones; both go
 * through merge(), which parses every document first, then lays the readable ones over the current
 * records by id. Publishing is a separate step after merging, so subscribers get whole arrays and
 * not half-merged ones. Startup must publish even when it finds no document, because the belts
 * have nothing current to give before that.
 */
#include "gui.softphone/shared/Functions/Impl/StoreServiceImpl.h"

#include "krel_array_map.h"
#include "krel_formatter.h"
#include "krel_incident.h"
#include "shared/BundledAssets/BundledAssetsService.h"

namespace Rurezizer::Functions {

using Definitions::FunctionsFrameworkInputData;

namespace {

// Writes each record over whatever the map holds under the same id, so the last one wins. Over a
// map holding B, the records A, B, A are logged as Adding A, Overriding B, Overriding A: a repeat
// inside one document counts as an override too.
template <class Record>
void mergeRecords(krel::array_map<krel::string, Record>& into, const krel::array<Record>& records,
                  const char* what) {
    for (const Record& record : records) {
        // Asked before set(), since afterwards the id would be present in either case.
        const bool present = into.contains(record.id.view());
        if (auto log = krel::incident::log_debug(KREL_LOCATION)) {
            krel::string message;
            krel::format(message, present ? "Overriding %{}: '%{}'" : "Adding %{}: '%{}'",
                         krel::string_ref(what), record.id);
            log.message(message);
        }
        into.set(record.id, record);
    }
}

void info(krel::string_ref message) {
    if (auto log = krel::incident::log_info(KREL_LOCATION))
        log.message(message);
}

// Flattens the map in its iteration order, which thereby becomes the order of the arrays in
// _current and on the belts.
template <class Record> krel::array<Record> values(const krel::array_map<krel::string, Record>& map) {
    krel::array<Record> out;
    out.reserve(map.size());
    for (const auto& entry : map)
        out.push_back(entry.second);
    return out;
}

} // namespace

void StoreServiceImpl::registerService(krel::service_collection& bundle) {
    bundle.register_service(krel::service_definition::make<StoreServiceImpl, StoreService>(
        [] { return krel::shared_ptr<krel::service_base>(krel::make_shared<StoreServiceImpl>()); }));
}

void StoreServiceImpl::acquire_dependencies(const krel::service_resolver* resolver) {
    try {
        _assets = resolver->resolve<BundledAssets::BundledAssetsService>();
        // Reached only when resolve() did not throw, so the flag stays false for a service that
        // was not found.
        _assetsRegistered = true;
    } catch (const krel::service_not_found_exception&) {
        // An edition without packaged assets starts with the empty document.
    }
}

void StoreServiceImpl::services_started() {
    // Whatever the packaged document gives, the buttons and functions have a current array, so
    // that the screens asking for their slots get an answer.
    struct PublishOnExit {
        StoreServiceImpl& store;
        // Runs on both early returns below as well as on the normal path, and during unwinding if
        // the merge throws.
        ~PublishOnExit() { store.publish(); }
    } publishOnExit{*this};
    const krel::shared_ptr<BundledAssets::BundledAssetsService> assets = _assets.lock();
    if (!_assetsRegistered || !assets) {
        if (auto log = krel::incident::log_error(KREL_LOCATION))
            log.message("BundledAssetsService not available");
        return;
    }
    krel::optional<krel::json2::object> packaged = assets->functions();
    if (!packaged) {
        if (auto log = krel::incident::log_warning(KREL_LOCATION))
            log.message("Failed to load bundled functions input data");
        return;
    }
    // Calls merge() and not load(), because load() would publish once itself and the guard a
    // second time.
    merge(krel::array<krel::json2::object>{std::move(*packaged)},
          "Failed to load bundled functions input data");
}

const FunctionsFrameworkInputData& StoreServiceImpl::current() const {
    // A reference to the live member: a later load() changes what the caller sees through it, so a
    // caller needing a stable set has to copy.
    return _current;
}

bool StoreServiceImpl::load(const krel::array<krel::json2::object>& documents) {
    const bool all = merge(documents, "Failed to load functions input");
    // Publishes whatever merge() returned, so a load in which no document could be read sends the
    // unchanged arrays again.
    publish();
    return all;
}

void StoreServiceImpl::publish() {
    // _current is already complete here, so a functions subscriber that reads current() finds the
    // new buttons too, although the buttons belt has yet to deliver them. Triggers have no belt
    // and are reached through current() alone.
    _functions.next(_current.functions);
    _buttons.next(_current.buttons);
}

krel::belts::belt<krel::array<Definitions::Function>> StoreServiceImpl::getAllFunctionDefinitions() const {
    return _functions.as_belt();
}

krel::belts::belt<krel::array<Definitions::Button>> StoreServiceImpl::getAllButtonDefinitions() const {
    return _buttons.as_belt();
}

// Works in two passes: parse everything, then merge what parsed. The result is false as soon as
// one document fails, even though the others are still merged; an empty list gives true and
// changes nothing.
bool StoreServiceImpl::merge(const krel::array<krel::json2::object>& documents, const char* failure) {
    krel::array<FunctionsFrameworkInputData> read;
    bool all = true;
    for (const krel::json2::object& document : documents) {
        try {
            if (!document.is_dict()) {
                krel::string message;
                krel::format(message, "Expected one of: [%{}], but was: %{}", krel::string_ref("dict"),
                             krel::json2::object::type_name(document.kind()));
                // Thrown only to be caught a few lines down, so that a document of the wrong kind
                // gets the same Warning and the same false result as one whose parsing fails.
                krel::raise(krel::json::parse_exception(std::move(message)), KREL_LOCATION);
            }
            read.push_back(FunctionsFrameworkInputData::fromJson(document.get<krel::json2::dictionary>()));
        } catch (const krel::json::json_exception& e) {
            all = false;
            if (auto log = krel::incident::log_warning(KREL_LOCATION)) {
                log.message(failure);
                log.add_field("exception", e.to_string());
            }
        }
    }
    if (read.empty())
        return all;

    // The maps start from the current records, so a document only adds or replaces; an id it does
    // not mention stays.
    krel::array_map<krel::string, Definitions::Button> buttons;
    krel::array_map<krel::string, Definitions::Trigger> triggers;
    krel::array_map<krel::string, Definitions::Function> functions;
    for (const Definitions::Button& b : _current.buttons)
        buttons.set(b.id, b);
    for (const Definitions::Trigger& t : _current.triggers)
        triggers.set(t.id, t);
    for (const Definitions::Function& f : _current.functions)
        functions.set(f.id, f);
    std::int32_t version = _current.version;
    info("Merging of Functions input");
    for (std::int32_t i = 0; i < read.size(); ++i) {
        const FunctionsFrameworkInputData& document = read[i];
        // The index counts readable documents, not the ones passed in: if the second of three
        // fails, the third is logged as overlay #1.
        if (i > 0) {
            krel::string line;
            krel::format(line, "Merging overlay #%{}", i);
            info(line);
        }
        info("Merging buttons");
        mergeRecords(buttons, document.buttons, "button");
        info("Merging triggers");
        mergeRecords(triggers, document.triggers, "trigger");
        info("Merging functions");
        mergeRecords(functions, document.functions, "function");
        // The last readable document decides, not the highest number: versions 5 and then 4 leave
        // 4.
        version = document.version;
    }
    info("Merging finished");
    _current.version = version;
    _current.buttons = values(buttons);
    _current.triggers = values(triggers);
    _current.functions = values(functions);
    krel::string total;
    krel::format(total, "Total buttons: %{}", _current.buttons.size());
    info(total);
    total.clear();
    krel::format(total, "Total triggers: %{}", _current.triggers.size());
    info(total);
    total.clear();
    krel::format(total, "Total functions: %{}", _current.functions.size());
    info(total);
    return all;
}

} // namespace Rurezizer::Functions
