/*
 * Checks a congregated output and raises ValidatorException at the first rule it breaks. validate
 * runs the metadata, route and entry id checks in that order, so a refusal in one keeps the later
 * ones from running. The checks run their steps inside noted, which adds context as the exception
 * passes outwards, innermost note first. The output is only read, and nothing is kept between
 * calls.
 */
#include "gui/shared/Forms/input/CongregatedOutputValidator.h"

#include <set>
#include <string>

#include "gui/shared/JsonReading/JsonReading.h"
#include "krel_formatter.h"

namespace Forms::Input {

namespace Json = Rurezizer::JsonReading;
using Congregation::CongregatedPage;
using Congregation::CongregationOutput;
using krel::json2::dictionary;
using krel::json2::object;
using Section = krel::route_pattern::section;
using SectionKind = krel::route_pattern::section_kind;

namespace {

// The location recorded is the one in this function for all refusals, so the message and the notes
// are what tell the checks apart.
template <class... A> [[noreturn]] void refuse(krel::string_ref pattern, const A&... args) {
    krel::string message;
    krel::format(message, pattern, args...);
    raise<Validator::ValidatorException>(std::move(message), KREL_LOCATION);
}

// Runs the step and, if a krel exception leaves it, adds the note and rethrows the same exception.
// Exceptions of other types pass without a note.
template <class F> void noted(krel::string_ref note, F&& step) {
    try {
        step();
    } catch (krel::exception& e) {
        addContext(e, note);
        throw;
    }
}

// Plain ASCII ranges, independent of the locale; a digit, an underscore or a byte of a non-ASCII
// character is not a letter here.
bool asciiLetter(char c) {
    return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z');
}

// Goes depth first: an entry is visited before the entries nested in its widget's "items". Items
// held under other keys are not followed.
void walk(const krel::array<object>& entries, const krel::callback<void(const dictionary&)>& visit,
          std::int32_t depth) {
    // Pages come from parsed documents, nested no deeper than the reader allows; the bound keeps a
    // page built by code from taking the stack with it.
    if (depth > krel::json2::max_nesting_depth)
        refuse("Entries nested deeper than %{} levels", krel::json2::max_nesting_depth);
    for (const object& element : entries) {
        // Elements that are not dictionaries are skipped without an error, so visitors may rely on
        // getting a dictionary.
        if (!element.is_dict())
            continue;
        const dictionary& entry = element.get<dictionary>();
        visit(entry);
        const object* widget = Json::find(entry, "widget");
        // A missing widget, or one that is not a dictionary, ends the descent for this entry
        // without raising.
        const object* items =
            widget && widget->is_dict() ? Json::find(widget->get<dictionary>(), "items") : nullptr;
        if (items && items->is_array())
            walk(items->get<krel::array<object>>(), visit, depth + 1);
    }
}

} // namespace

void Validator::validate(const CongregationOutput& output) {
    noted("validating congregated output", [&] {
        assertMetadataFilled(output);
        assertValidRoutes(output);
        assertNoDuplicatedIds(output);
    });
}

void Validator::assertMetadataFilled(const CongregationOutput& output) {
    noted("asserting that metadata are filled", [&] {
        for (const krel::shared_ptr<CongregatedPage>& page : output.pages()) {
            krel::string note;
            // The refusals below do not name the page, so this note is what identifies it.
            krel::format(note, "validating page with route '%{}'", page->route);
            noted(note, [&] {
                if (!page->title)
                    refuse("Name was not set!");
                if (!page->defaultStorage)
                    refuse("Default storage was not set!");
            });
        }
    });
}

// Checks each section and returns the route's shape, with literals kept and parameter names
// blanked. Sections (accounts, AccountId) and (accounts, NRRuleId) both become (accounts, blank),
// so assertValidRoutes sees them as equal.
krel::route_pattern Validator::extractArguments(const krel::route_pattern& route) {
    krel::route_pattern signature;
    noted("extracting and asserting on arguments", [&] {
        if (route.greedy_wildcard())
            refuse("The route '%{}' contains a greedy wildcard!", route);
        krel::array<Section> sections;
        for (const Section& s : route.sections()) {
            if (s.kind == SectionKind::literal) {
                // Must come before the letter check, which reads the first character.
                if (s.text.empty())
                    refuse("The route '%{}' contains empty sections!", route);
                if (!asciiLetter(s.text[0]))
                    refuse("The route '%{}' contains a segment that does not start with an alphabetic "
                           "character!",
                           route);
                sections.push_back(s);
            } else if (s.kind == SectionKind::parameter) {
                if (s.text.empty())
                    refuse("The route '%{}' contains empty parameters!", route);
                // The false makes the comparison ignore case, so a parameter named "accountid" is
                // accepted as AccountId.
                if (!ArgumentType::from_string(s.text.view(), false))
                    refuse("The argument '%{}' in the URL '%{}' is not a valid argument type!", s.text,
                           route);
                sections.push_back(Section{SectionKind::parameter, krel::string()});
            }
        }
        signature = krel::route_pattern(std::move(sections), false, false);
    });
    return signature;
}

void Validator::assertValidRoutes(const CongregationOutput& output) {
    noted("validating routes", [&] {
        // Pairs of shape and original route: the shape is compared, the route is kept for the
        // conflict message.
        krel::array<krel::pair<krel::route_pattern, krel::route_pattern>> seen;
        for (const krel::shared_ptr<CongregatedPage>& page : output.pages()) {
            // Tested here because extractArguments would accept a route without sections, having
            // nothing to loop over.
            if (page->route.sections().empty())
                refuse("The route '%{}' is empty!", page->route);
            krel::route_pattern signature = extractArguments(page->route);
            for (const auto& earlier : seen)
                if (earlier.first == signature)
                    refuse("There are pages with conflicting URLs '%{}' and '%{}'!", page->route,
                           earlier.second);
            seen.push_back({std::move(signature), page->route});
        }
    });
}

void Validator::assertNoDuplicatedIds(const CongregationOutput& output) {
    for (const krel::shared_ptr<CongregatedPage>& page : output.pages()) {
        noted("asserting that there are no duplicated entry IDs", [&] {
            // The set is new for each page, so two pages may use the same id. Nested entries share
            // it with their parents: an entry "a" whose widget items hold another "a" is refused.
            std::set<std::string> ids;
            forEachEntry(page->items, [&](const dictionary& entry) {
                const krel::string id = Json::required(entry, "id", Json::asString);
                // insert reports false in second when the id is already present, so one call both
                // tests and records it.
                if (!ids.insert(std::string(id.data(), static_cast<std::size_t>(id.size()))).second)
                    refuse("The ID '%{}' is duplicated!", id);
            });
        });
    }
}

void Validator::forEachEntry(const krel::array<object>& entries,
                             const krel::callback<void(const dictionary&)>& visit) {
    // Depth counts from 0 at the page's own entries, and a depth equal to the limit still passes.
    walk(entries, visit, 0);
}

} // namespace Forms::Input
