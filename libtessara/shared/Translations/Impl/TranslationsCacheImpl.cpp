/*
 * Turns processed translations into a JSON value and back, and keeps the JSON text in one file in
 * the path service's cache folder. The two directions must agree on member names and shapes, so a
 * change to one needs the same change in the other. A value of the wrong shape raises a
 * parse_exception, while trouble with the file or its JSON syntax goes to the report and comes
 * back as an empty result or false. load stops at the JSON value; readProcessedTranslations is the
 * separate step that checks its shape. The file methods need acquire_dependencies to have run,
 * since an unset path service gives an empty path, which they treat as a failure.
 */
#include "shared/Translations/Impl/TranslationsCacheImpl.h"

#include "krel_exception.h"
#include "krel_file.h"
#include "krel_file_contents.h"
#include "krel_formatter.h"
#include "krel_incident.h"
#include "krel_json2_writer.h"

#include <algorithm>
#include <limits>
#include <set>
#include <sys/stat.h>

namespace Rurezizer::Translations {

namespace {

constexpr char cacheFileName[] = "translations_cache.json";

// The format takes one argument, what. As this does not return, the checks below can go straight
// on to use the value after their if.
[[noreturn]] void fail(krel::array_const_ref<char> format, krel::array_const_ref<char> what) {
    krel::string message;
    krel::format(message, format, what);
    krel::raise(krel::json::parse_exception(message.view()), KREL_LOCATION);
}

// The result refers into value, so value must outlive it and stay unchanged meanwhile. The same
// holds for the references that asDictionary, asArray and asString give back.
const krel::json2::object& member(const krel::json2::object& value, krel::array_const_ref<char> name) {
    if (!value.is_dict()) {
        krel::string found;
        value.type_name(found);
        fail("Expected one of: [dict], but was: %{}", found.view());
    }
    const krel::json2::object* found = value.get<krel::json2::dictionary>().find(name);
    if (!found)
        fail("Missing member: %{}", name);
    return *found;
}

const krel::json2::dictionary& asDictionary(const krel::json2::object& value,
                                            krel::array_const_ref<char> what) {
    if (!value.is_dict())
        fail("Expected one of: [dict] for %{}", what);
    return value.get<krel::json2::dictionary>();
}

const krel::array<krel::json2::object>& asArray(const krel::json2::object& value,
                                                krel::array_const_ref<char> what) {
    if (!value.is_array())
        fail("Expected one of: [array] for %{}", what);
    return value.get<krel::array<krel::json2::object>>();
}

const krel::stable_array<char>& asString(const krel::json2::object& value, krel::array_const_ref<char> what) {
    if (!value.is_string())
        fail("Expected one of: [string] for %{}", what);
    return value.get<krel::stable_array<char>>();
}

// Both bounds are inclusive. Callers narrow the result to 32 or 8 bits, so the bounds they pass
// must fit the type they cast to.
std::int64_t asInteger(const krel::json2::object& value, std::int64_t minimum, std::int64_t maximum,
                       krel::array_const_ref<char> what) {
    if (!value.is_int())
        fail("Expected one of: [integer] for %{}", what);
    const std::int64_t number = value.get<std::int64_t>();
    if (number < minimum || number > maximum)
        fail("Value out of range for %{}", what);
    return number;
}

krel::array<krel::stable_array<char>> readStrings(const krel::json2::object& value,
                                                  krel::array_const_ref<char> what) {
    krel::array<krel::stable_array<char>> out;
    for (const auto& element : asArray(value, what))
        out.push_back(asString(element, what));
    return out;
}

krel::json2::object strings(const krel::array<krel::stable_array<char>>& list) {
    krel::array<krel::json2::object> out;
    for (const auto& text : list)
        out.push_back(krel::json2::object(text));
    return krel::json2::object(std::move(out));
}

} // namespace

// Members are looked up by name, so their order in the file does not matter and unknown ones are
// passed over. The first missing or badly typed member raises, and the half-built result is
// dropped.
ProcessedTranslations readProcessedTranslations(const krel::json2::object& value) {
    ProcessedTranslations out;
    out.version = static_cast<std::int32_t>(asInteger(member(value, "version"),
                                                      std::numeric_limits<std::int32_t>::min(),
                                                      std::numeric_limits<std::int32_t>::max(), "version"));
    // The hash is raw bytes, which need not be valid text, so it is stored as an array of numbers
    // from 0 to 255.
    for (const auto& byte : asArray(member(value, "hash"), "hash"))
        out.hash.push_back(static_cast<char>(asInteger(byte, 0, 255, "hash")));
    out.localePriorityList = readStrings(member(value, "localePriorityList"), "localePriorityList");
    // The set sorts the locales and drops repeats, whatever order the file has them in.
    std::set<krel::stable_array<char>> available;
    for (auto& locale : readStrings(member(value, "availableLocales"), "availableLocales"))
        available.insert(std::move(locale));
    for (const auto& locale : available)
        out.availableLocales.push_back(locale);
    const krel::json2::object& data = member(value, "data");
    // A locale index past the list can only come from a damaged file; it would have the look-up read
    // outside the list.
    const std::int64_t lastIndex = std::min<std::int64_t>(255, out.localePriorityList.size() - 1);
    // With three locales the indexes 0 to 2 pass. An empty list makes lastIndex -1, so a single
    // record is enough to refuse the file, while empty tables still pass. The cap of 255 keeps the
    // index within its 8-bit field.
    for (const auto& entry : asDictionary(member(data, "plurals"), "plurals")) {
        const auto& record = entry.second;
        PluralTranslation plural(static_cast<std::uint8_t>(asInteger(member(record, "l"), 0, lastIndex, "l")),
                                 asString(member(record, "other"), "other"));
        // "other" was required above; these five forms are optional, and an absent one is left
        // unset in the record.
        for (const Plurality& form :
             {Plurality::zero(), Plurality::one(), Plurality::two(), Plurality::few(), Plurality::many()}) {
            if (const krel::json2::object* text =
                    record.get<krel::json2::dictionary>().find(form.to_string()))
                plural.set(form, asString(*text, form.to_string()));
        }
        out.plurals.insert_or_assign(entry.first, std::move(plural));
    }
    for (const auto& entry : asDictionary(member(data, "singulars"), "singulars")) {
        const auto& pair = asArray(entry.second, "singular");
        // A singular is a pair of locale index and text. Elements after the second are ignored.
        if (pair.size() < 2)
            fail("Missing array element in: %{}", entry.first.view());
        SingularTranslation singular;
        singular.localeIndex = static_cast<std::uint8_t>(asInteger(pair[0], 0, lastIndex, "localeIndex"));
        singular.text = asString(pair[1], "text");
        out.singulars.insert_or_assign(entry.first, std::move(singular));
    }
    // The count is not part of the stored value, so translations read from the cache start with no
    // errors.
    out.errorCount = 0;
    return out;
}

// A singular is written as "key": [0, "text"], and a plural as "key": {"l": 0, "other": "...",
// "one": "..."}, where the number is the locale index.
krel::json2::object writeProcessedTranslations(const ProcessedTranslations& translations) {
    krel::json2::object out;
    out[krel::array_const_ref<char>("version")] = krel::json2::object(translations.version);
    krel::array<krel::json2::object> hash;
    // Going through unsigned char matters where char is signed: the byte 0xFF would otherwise be
    // written as -1, which the reader refuses.
    for (const char c : translations.hash)
        hash.push_back(krel::json2::object(static_cast<std::int64_t>(static_cast<unsigned char>(c))));
    out[krel::array_const_ref<char>("hash")] = krel::json2::object(std::move(hash));
    out[krel::array_const_ref<char>("localePriorityList")] = strings(translations.localePriorityList);
    out[krel::array_const_ref<char>("availableLocales")] = strings(translations.availableLocales);
    // The references below point into their parents. data is the last member added to out, and
    // singulars is filled before plurals is added to data, so no reference is used after its
    // parent has gained another member.
    krel::json2::object& data = out[krel::array_const_ref<char>("data")];
    krel::json2::object& singulars = data[krel::array_const_ref<char>("singulars")];
    // Assigning an empty dictionary first makes a table without entries come out as {}. The reader
    // insists on a dictionary here, even an empty one.
    singulars = krel::json2::object(krel::json2::dictionary());
    for (const auto& [key, singular] : translations.singulars) {
        krel::array<krel::json2::object> pair;
        pair.push_back(krel::json2::object(static_cast<std::int64_t>(singular.localeIndex)));
        pair.push_back(krel::json2::object(singular.text));
        singulars[key.view()] = krel::json2::object(std::move(pair));
    }
    krel::json2::object& plurals = data[krel::array_const_ref<char>("plurals")];
    plurals = krel::json2::object(krel::json2::dictionary());
    for (const auto& [key, plural] : translations.plurals) {
        krel::json2::object& record = plurals[key.view()];
        record[krel::array_const_ref<char>("l")] =
            krel::json2::object(static_cast<std::int64_t>(plural.localeIndex));
        // Forms for which get gives nothing are left out, so the record holds only texts that
        // exist.
        for (const Plurality& form : {Plurality::other(), Plurality::zero(), Plurality::one(),
                                      Plurality::two(), Plurality::few(), Plurality::many()})
            if (auto text = plural.get(form))
                record[form.to_string()] = krel::json2::object(*text);
    }
    return out;
}

void TranslationsCacheImpl::registerService(krel::service_collection& bundle) {
    bundle.register_service(krel::service_definition::make<TranslationsCacheImpl, TranslationsCache>(
        [] { return krel::shared_ptr<krel::service_base>(krel::make_shared<TranslationsCacheImpl>()); }));
}

// Only a weak pointer is kept, so this service does not keep the path service alive; each use has
// to lock it and cope with its absence.
void TranslationsCacheImpl::acquire_dependencies(const krel::service_resolver* resolver) {
    _paths = resolver->resolve<Filesystem::PathService>();
}

krel::string TranslationsCacheImpl::getCacheFilePath() {
    const auto paths = _paths.lock();
    if (!paths)
        return {};
    return (paths->getCachePath() / krel::array_const_ref<char>(cacheFileName)).to_string();
}

// An empty path skips the read. A missing path service, a missing file and an unreadable one all
// give the same report line and an empty result.
krel::optional<krel::string> TranslationsCacheImpl::loadText(TranslationsReport& report) {
    const krel::string path = getCacheFilePath();
    krel::string text;
    if (path.empty() || !krel::file_contents::load(path.view(), text)) {
        report.linef(1, "%{}Couldn't load translations cache file as it doesn't exist or is not readable.",
                     errPrefix);
        return {};
    }
    return text;
}

// The parser hands back what follows the value in rest, and only blanks may stand there: "{}" with
// a newline after it passes, "{} x" does not. Only syntax is checked here, not the members.
krel::optional<krel::json2::object> parseCachedTranslations(TranslationsReport& report,
                                                            krel::array_const_ref<char> text) {
    krel::json2::object value;
    krel::array_const_ref<char> rest;
    bool parsed = krel::json2::object::parse(value, text, &rest);
    for (const char c : rest)
        parsed &= c == ' ' || c == '\t' || c == '\r' || c == '\n';
    if (!parsed) {
        report.linef(1, "%{}Couldn't parse translations cache file into a JSON", errPrefix);
        return {};
    }
    return value;
}

krel::optional<krel::json2::object> TranslationsCacheImpl::load(TranslationsReport& report) {
    const auto text = loadText(report);
    if (!text)
        return {};
    return parseCachedTranslations(report, text->view());
}

// The folder has to exist before the file can be written, so it is made first. mkdir makes one
// level only, so the parent must be there already, and a folder that exists keeps the mode it has.
// The result tells the caller whether the text was stored; a failure does not raise here.
bool TranslationsCacheImpl::save(TranslationsReport& report, const krel::json2::object& value) {
    const krel::string path = getCacheFilePath();
    bool saved = false;
    if (!path.empty()) {
        if (const auto paths = _paths.lock()) {
            // The folder holds what the user's languages and texts were; it is the user's alone.
            const krel::string folder = paths->getCachePath().to_string();
            // A failure here is the save's failure below.
            (void)::mkdir(folder.data(), 0700);
        }
        krel::string text;
        krel::json2::format(text, value, krel::json2::format_options{});
        saved = krel::file_contents::atomic_save(
            path.view(), krel::array_const_ref<unsigned char>(
                             reinterpret_cast<const unsigned char*>(text.data()), text.size()));
    }
    // An empty path ends up here too, as saved is still false, so it is reported like a failed
    // write.
    if (!saved) {
        report.linef(1, "%{}Couldn't save translations cache file", errPrefix);
        // The next start merges again; someone reading the log should see why.
        if (auto s = krel::incident::log_error(KREL_LOCATION)) {
            s.message("Couldn't save translations cache file");
            s.add_field("Path", path.view());
        }
    }
    return saved;
}

// With no path there is nothing to delete, and general_error stands in for the result so that the
// report still gets its line. The caller gets no return value; the report is the only sign of
// failure.
void TranslationsCacheImpl::remove(TranslationsReport& report) {
    const krel::string path = getCacheFilePath();
    const krel::filesystem2::delete_result result = path.empty()
                                                        ? krel::filesystem2::delete_result::general_error
                                                        : krel::filesystem2::delete_file(path.view());
    if (result != krel::filesystem2::delete_result::success)
        report.linef(1, "%{}Couldn't remove translations cache file: %{}", errPrefix,
                     static_cast<std::int32_t>(result));
}

} // namespace Rurezizer::Translations
