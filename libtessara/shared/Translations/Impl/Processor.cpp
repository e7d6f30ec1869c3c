/*
 * Turns translation fragments into finished tables for a given list of locales.
 * processTranslations digests the input and builds a Processor, whose constructor merges the
 * fragments into _merged and repairs gaps there; process then goes through each merged key and
 * moves _result out. Later fragments overwrite earlier ones, so their order matters. Resolution
 * reads _merged, writes _result and calls itself through placeholders, using _result as the record
 * of what is done. The errors of both stages add up in _result.errorCount, while a broken baseline
 * raises an exception.
 */
#include "shared/Translations/Impl/Processor.h"

#include "krel_exception.h"
#include "krel_formatter.h"
#include "krel_hash_md5.h"
#include "krel_json2.h"
#include "shared/Translations/Impl/TranslationTemplate.h"
#include "shared/Translations/TranslationExceptions.h"

#include <map>
#include <set>

namespace Rurezizer::Translations {

namespace {

using Key = krel::stable_array<char>;
using LocaleTemplates = std::map<Key, TranslationTemplate>;
using PluralityTemplates = std::map<std::int32_t, LocaleTemplates>; // by Plurality value
using MergedTranslations = std::map<Key, PluralityTemplates>;
using KeySet = std::set<Key>;

// BaselineOnly leaves out the fragments not marked isBaseline; it is the mode of the second pass,
// run after a fragment failed to merge.
enum class MergeMode { Normal, BaselineOnly };

// process starts at depth 1, so templates at depths 1 to 30 have their placeholders resolved, and
// one at depth 31 is rendered with bare keys.
constexpr std::int32_t maximumDepth = 30;
// These two must equal the values of Plurality::singular() and Plurality::other(), because the
// form tables are keyed by Plurality values and looked up with these constants.
constexpr std::int32_t singularForm = 0;
constexpr std::int32_t otherForm = 1;

[[noreturn]] void invalid(krel::array_const_ref<char> format, krel::array_const_ref<char> name) {
    krel::string message;
    krel::format(message, format, name);
    krel::raise(InvalidFormatException(message.view()), KREL_LOCATION);
}

[[noreturn]] void invalid(krel::array_const_ref<char> message) {
    krel::raise(InvalidFormatException(message), KREL_LOCATION);
}

const krel::json2::dictionary* asDictionary(const krel::json2::object& value) {
    return value.is_dict() ? &value.get<krel::json2::dictionary>() : nullptr;
}

const Key& defaultLocaleKey() {
    static const Key key(defaultKey);
    return key;
}

TranslationTemplate fallbackTemplate(const Key& key) {
    return TranslationTemplate::parse(key);
}

// The lowest matching bit decides: 3 gives android although bit 2 is set too, and 6 gives ios.
// 0x3C covers the bits 4, 8, 16 and 32; a value with none of these six bits gives shared.
Platform platformOf(std::uint8_t targetSystems) {
    if (targetSystems & 1)
        return Platform::android();
    if (targetSystems & 2)
        return Platform::ios();
    if (targetSystems & 0x3C)
        return Platform::desktop();
    return Platform::shared();
}

class Processor {
public:
    Processor(TranslationsReport& report, const krel::array<Key>& locales, Platform platform,
              const krel::array<FragmentData>& fragments, krel::shared_ptr<PluralProviderService> plurals,
              krel::string hash)
        : _plurals(std::move(plurals)), _locales(locales), _platform(platform) {
        // The order is fixed: mergeFragments assigns errorCount, so the sanity errors have to be
        // added after it, and sanityCheck needs the merged tables.
        mergeFragments(report, fragments, std::move(hash));
        report.block("Sanity checking translations");
        const std::int32_t errors = sanityCheck(report);
        if (errors < 1)
            report.linef(1, "%{}Finished sanity check with no errors", okPrefix);
        else
            report.linef(1, "%{}Finished sanity check with %{} error(s)", errPrefix, errors);
        _result.errorCount += errors;
    }

    ProcessedTranslations process(TranslationsReport& report) {
        if (_used)
            krel::raise(krel::runtime_exception("Processor can only be used once."), KREL_LOCATION);
        _used = true;
        // Errors from merging and checking are already in the count, so this stage reports the
        // difference alone.
        const std::int32_t before = _result.errorCount;
        report.block("Processing translations");
        for (const auto& entry : _merged)
            resolveKey(report, entry.first, 1);
        const std::int32_t errors = _result.errorCount - before;
        if (errors < 1)
            report.linef(1, "%{}Finished processing with no errors!", okPrefix);
        else
            report.linef(1, "%{}Encountered %{} error(s) during processing!", errPrefix, errors);
        return std::move(_result);
    }

private:
    // ---- merging

    void mergeFragments(TranslationsReport& report, const krel::array<FragmentData>& fragments,
                        krel::string hash) {
        report.block("Merging fragments");
        KeySet seen;
        const MergeMode mode = runMergingPass(report, fragments, MergeMode::Normal, _merged, seen);
        _result.version = 1;
        _result.hash = std::move(hash);
        _result.localePriorityList = _locales;
        // seen holds the locales named in entries; a plain string or an override goes under the
        // default key without being noted there.
        for (const auto& locale : seen)
            _result.availableLocales.push_back(locale);
        _result.errorCount = mode == MergeMode::BaselineOnly ? 1 : 0;
    }

    // Merges the fragments in order and returns the mode that produced the tables. A fragment that
    // fails in Normal mode makes the method call itself once with BaselineOnly; a failure there
    // raises, so it cannot recurse further.
    MergeMode runMergingPass(TranslationsReport& report, const krel::array<FragmentData>& fragments,
                             MergeMode mode, MergedTranslations& merged, KeySet& seen) {
        report.linef(1, "Running merging pass: '%{}'",
                     mode == MergeMode::Normal ? "Normal" : "Baseline only");
        // A failed pass may leave some entries merged and others not, so each pass starts from
        // empty tables.
        merged.clear();
        seen.clear();
        for (const FragmentData& fragment : fragments) {
            if (mode == MergeMode::BaselineOnly && !fragment.isBaseline) {
                report.linef(2, "Skipping fragment: '%{}' as it is not a bundled baseline", fragment.name);
                continue;
            }
            try {
                mergeFragment(merged, seen, fragment);
            } catch (const GenericTranslationException& e) {
                if (mode == MergeMode::BaselineOnly) {
                    krel::string message;
                    krel::format(message, "Bundled baseline is invalid! Merging failed! Cause: '%{}'",
                                 e.to_string());
                    krel::raise(InvalidFormatException(message.view()), KREL_LOCATION);
                }
                krel::string cause;
                e.message_with_location(cause);
                report.blockf("%{}Encountered error: '%{}' while merging fragment: '%{}'", errPrefix, cause,
                              fragment.name);
                report.linef(1,
                             "%{}Stopping fragment merging due to invalid input data! Translations are in "
                             "inconsitent form. Replacing with pure baseline.",
                             errPrefix);
                return runMergingPass(report, fragments, MergeMode::BaselineOnly, merged, seen);
            }
        }
        return mode;
    }

    void mergeFragment(MergedTranslations& merged, KeySet& seen, const FragmentData& fragment) {
        if (!fragment.content)
            return;
        const krel::json2::dictionary* members = asDictionary(*fragment.content);
        if (!members)
            return;
        for (const auto& member : *members)
            mergePluralSplit(merged[member.first], seen, member.second);
    }

    // The first member name decides whether value is split by plurality. If it is, the other names
    // must be pluralities too, or the fragment is refused; if not, the whole value goes into the
    // singular form.
    void mergePluralSplit(PluralityTemplates& forms, KeySet& seen, const krel::json2::object& value) {
        const krel::json2::dictionary* members = asDictionary(value);
        if (members && !members->empty() && Plurality::from_string(members->begin()->first.view(), false)) {
            for (const auto& member : *members) {
                const auto plurality = Plurality::from_string(member.first.view(), false);
                if (!plurality)
                    invalid("Encountered invalid plurality: '%{}' in pluralities split", member.first.view());
                mergePlatformSplit(forms[plurality->value()], seen, member.second);
            }
            return;
        }
        // The form's table is created even when nothing is merged into it, as with an empty
        // dictionary; sanityCheck then gives it a fallback text.
        mergePlatformSplit(forms[singularForm], seen, value);
    }

    // Picks from a platform split the shared member and the one for _platform. The values of other
    // members are ignored, though their names must still be valid platforms. Without a split the
    // value is one entry for whatever platform is built.
    void mergePlatformSplit(LocaleTemplates& locales, KeySet& seen, const krel::json2::object& value) {
        const krel::json2::dictionary* members = asDictionary(value);
        if (members && !members->empty() && Platform::from_string(members->begin()->first.view(), false)) {
            const krel::json2::object* sharedValue = nullptr;
            const krel::json2::object* ownValue = nullptr;
            for (const auto& member : *members) {
                const auto platform = Platform::from_string(member.first.view(), false);
                if (!platform)
                    invalid("Encountered invalid platform: '%{}' in platform split", member.first.view());
                if (platform->value() == Platform::shared().value())
                    sharedValue = &member.second;
                if (platform->value() == _platform.value())
                    ownValue = &member.second;
            }
            // Shared goes first so that the platform's own texts overwrite it locale by locale:
            // shared with en "A" and de "B", then own with en "C", gives en "C" and de "B".
            if (sharedValue)
                mergeEntry(locales, seen, *sharedValue);
            if (ownValue)
                mergeEntry(locales, seen, *ownValue);
            return;
        }
        mergeEntry(locales, seen, value);
    }

    void mergeEntry(LocaleTemplates& locales, KeySet& seen, const krel::json2::object& value) {
        if (value.is_string()) {
            locales.insert_or_assign(defaultLocaleKey(), TranslationTemplate::parse(value.get<Key>()));
            return;
        }
        const krel::json2::dictionary* members = asDictionary(value);
        if (!members)
            invalid("Unknown translation entry format. Expected dict or string.");
        // The override is looked up before the loop because it clears the table: handled in its
        // turn, it could wipe locales of this same entry that were read before it.
        if (const krel::json2::object* override =
                members->find(krel::array_const_ref<char>(defaultOverrideKey))) {
            if (!override->is_string())
                invalid("Override entry must be a string.");
            TranslationTemplate text = TranslationTemplate::parse(override->get<Key>());
            locales.clear();
            locales.insert_or_assign(defaultLocaleKey(), std::move(text));
        }
        for (const auto& member : *members) {
            const krel::array_const_ref<char> name = member.first.view();
            if (name == krel::array_const_ref<char>(defaultOverrideKey))
                continue;
            if (name == krel::array_const_ref<char>(defaultOnlyKey)) {
                if (!member.second.is_bool() || !member.second.get<bool>())
                    invalid("Default-only entry must be a boolean true.");
                continue;
            }
            // Names of one or two characters skip both checks, so a short language code is not
            // mistaken for a platform or plurality.
            if (name.size() > 2 && isPlatformName(name))
                invalid("Expected a locale, got a platform: '%{}'", name);
            if (name.size() > 2 && isPluralityName(name))
                invalid("Expected a locale, got a plurality: '%{}'", name);
            if (!member.second.is_string())
                invalid("Locale entry must be a string.");
            TranslationTemplate text = TranslationTemplate::parse(member.second.get<Key>());
            seen.insert(member.first);
            locales.insert_or_assign(member.first, std::move(text));
        }
    }

    // ---- sanity check

    std::int32_t sanityCheck(TranslationsReport& report) {
        // Repairs _merged so that each singular and other form has a text under the default key,
        // and counts the repairs. Quoted keys are gathered during the walk and checked after it,
        // since missing ones are added to the map being walked.
        std::int32_t errors = 0;
        KeySet withSingular, withOther, quotedSingular, quotedPlural;
        for (auto& [key, forms] : _merged) {
            bool nonTrivial = false;
            bool hasOther = false;
            for (auto& [form, locales] : forms) {
                if (form == singularForm) {
                    withSingular.insert(key);
                    if (!locales.count(defaultLocaleKey())) {
                        ++errors;
                        report.linef(1, "Singular translation of key: '%{}' is missing default locale!", key);
                        report.line("Resolution: Falling back to translation key", 2);
                        locales.insert_or_assign(defaultLocaleKey(), fallbackTemplate(key));
                    }
                } else if (form == otherForm) {
                    withOther.insert(key);
                    hasOther = true;
                    if (!locales.count(defaultLocaleKey())) {
                        ++errors;
                        report.linef(1, "Plural translation of key: '%{}' is missing default locale!", key);
                        report.line("Resolution: Falling back to translation key", 2);
                        locales.insert_or_assign(defaultLocaleKey(), fallbackTemplate(key));
                    }
                } else {
                    nonTrivial = true;
                }
                // Read after the repair above, so placeholders in that fallback text are gathered
                // too. A placeholder with a count needs the plural form of its key, one without a
                // count the singular.
                for (const auto& entry : locales)
                    for (const auto& placeholder : entry.second.placeholders())
                        (placeholder.count ? quotedPlural : quotedSingular).insert(placeholder.key);
            }
            // resolveKey needs other before it takes a further form, so few or many on their own
            // would be lost.
            if (nonTrivial && !hasOther) {
                ++errors;
                report.linef(1, "Translation with key: '%{}' has plural forms, but is missing 'other' form!",
                             key);
                report.line("Resolution: Adding 'other' form with translation key as fallback", 2);
                LocaleTemplates other;
                other.insert_or_assign(defaultLocaleKey(), fallbackTemplate(key));
                forms.insert_or_assign(otherForm, std::move(other));
            }
        }
        checkPlaceholderReferences(report, Plurality::singular(), quotedSingular, withSingular, errors);
        checkPlaceholderReferences(report, Plurality::other(), quotedPlural, withOther, errors);
        return errors;
    }

    // Adds a fallback for each quoted key not in having. The key may be absent altogether or exist
    // in the wrong form, such as a placeholder with a count on a key that has just a singular
    // text; then the singular is kept beside the new form.
    void checkPlaceholderReferences(TranslationsReport& report, Plurality form, const KeySet& quoted,
                                    const KeySet& having, std::int32_t& errors) {
        for (const Key& key : quoted) {
            if (having.count(key))
                continue;
            ++errors;
            report.linef(1,
                         "Some placeholder references %{} translation with key: '%{}', but no singular "
                         "translation found!",
                         form.to_string(), key);
            report.linef(2, "Resolution: Adding %{} translation with translation key as fallback",
                         form.to_string());
            LocaleTemplates fallback;
            fallback.insert_or_assign(defaultLocaleKey(), fallbackTemplate(key));
            auto found = _merged.find(key);
            if (found != _merged.end()) {
                report.line("Note: There are translations for this key, but they are not suitable for this "
                            "placeholder.",
                            2);
                found->second.insert_or_assign(form.value(), std::move(fallback));
            } else {
                _merged[key].insert_or_assign(form.value(), std::move(fallback));
            }
        }
    }

    // ---- resolution

    void resolveKey(TranslationsReport& report, const Key& key, std::int32_t depth) {
        // A finished key is not resolved again, whether process or a placeholder asks. The entry
        // appears once its text is rendered, so a key that quotes itself is not stopped here but
        // by the depth limit.
        if (_result.singulars.count(key) || _result.plurals.count(key))
            return;
        const auto found = _merged.find(key);
        if (found == _merged.end())
            return;
        const PluralityTemplates& forms = found->second;
        if (const auto singular = forms.find(singularForm); singular != forms.end())
            resolveFirstLocale(report, singular->second, depth, key, Plurality::singular());
        const auto other = forms.find(otherForm);
        // The plural record is created by other, and storeResolved raises if a different form
        // comes first; without a resolved other there is nothing more to do.
        if (other == forms.end() ||
            !resolveFirstLocale(report, other->second, depth, key, Plurality::other()))
            return;
        const auto record = _result.plurals.find(key);
        if (record == _result.plurals.end())
            return;
        // The remaining forms are taken from the locale that supplied other, as a record has one
        // localeIndex. With the list fr, en and other found in en, position is 1 and a one text in
        // fr is not used.
        const std::int32_t position = record->second.localeIndex;
        for (const Plurality& form :
             {Plurality::zero(), Plurality::one(), Plurality::two(), Plurality::few(), Plurality::many()}) {
            const auto locales = forms.find(form.value());
            if (locales != forms.end())
                resolveLocale(report, locales->second, depth, key, form, position);
        }
    }

    // Tries the locales in priority order and stores the first text found. Names must match
    // exactly, so "pt-BR" does not find "pt". The default key's text is reached only if the list
    // itself names that key.
    bool resolveFirstLocale(TranslationsReport& report, const LocaleTemplates& locales, std::int32_t depth,
                            const Key& key, Plurality form) {
        // Positions are kept in 8 bits; a list longer than that has nothing to offer past them.
        const std::int32_t count = _locales.size() < 256 ? _locales.size() : 256;
        for (std::int32_t i = 0; i < count; ++i)
            if (resolveLocale(report, locales, depth, key, form, i))
                return true;
        return false;
    }

    bool resolveLocale(TranslationsReport& report, const LocaleTemplates& locales, std::int32_t depth,
                       const Key& key, Plurality form, std::int32_t position) {
        const auto found = locales.find(_locales[position]);
        if (found == locales.end())
            return false;
        // The template is copied: resolving what it quotes may not move the map under it, but the
        // copy is cheap (shared texts) and keeps that true whatever the map type.
        const TranslationTemplate text = found->second;
        storeResolved(form, key, static_cast<std::uint8_t>(position),
                      renderTemplate(report, key, text, depth));
        return true;
    }

    // Resolves the quoted keys one level deeper, then renders with one value per placeholder in
    // the template's order. Past maximumDepth the quoted keys stand in for their texts, which ends
    // a cycle: a singular that quotes itself reaches depth 31, counts one error there, and each
    // level on the way back wraps the text stored below it.
    Key renderTemplate(TranslationsReport& report, const Key& key, const TranslationTemplate& text,
                       std::int32_t depth) {
        krel::array<Key> values;
        if (depth > maximumDepth) {
            ++_result.errorCount;
            report.linef(
                1, "%{}Maximum placeholder recursion depth exceeded while resolving translation ID: '%{}'!",
                errPrefix, key);
            for (const auto& placeholder : text.placeholders())
                values.push_back(placeholder.key);
            return text.render(values);
        }
        for (const auto& placeholder : text.placeholders()) {
            resolveKey(report, placeholder.key, depth + 1);
            values.push_back(placeholderValue(report, placeholder.count, placeholder.key));
        }
        return text.render(values);
    }

    // Gives the text for a quoted key, or the key itself plus an error if it could not be
    // resolved. A placeholder without a count reads the singular table, one with a count the
    // plural table.
    Key placeholderValue(TranslationsReport& report, krel::optional<std::int32_t> count, const Key& key) {
        if (!count) {
            const auto found = _result.singulars.find(key);
            if (found != _result.singulars.end())
                return found->second.text;
            ++_result.errorCount;
            report.linef(1, "%{}Translation ID '%{}' is unresolvable for singular form!", errPrefix, key);
            report.line("Falling back to translation key", 1);
            return key;
        }
        const auto found = _result.plurals.find(key);
        if (found == _result.plurals.end()) {
            ++_result.errorCount;
            report.linef(1, "%{}Translation ID '%{}' is unresolvable for plural form with count: '%{}'",
                         errPrefix, key, *count);
            report.line("Falling back to translation key", 1);
            return key;
        }
        const PluralTranslation& record = found->second;
        if (!_plurals || record.localeIndex >= _locales.size())
            return record.other;
        // The plural rule is that of the locale the text came from, not of the first in the list:
        // for a record found at position 1, the second locale's rule turns the count into a form.
        // If that form was not set, other is used.
        const Plurality form = _plurals->getPlurality(_locales[record.localeIndex].view(), *count);
        if (auto text = record.get(form))
            return *text;
        return record.other;
    }

    // Writes one rendered text to the tables. A key caught in a cycle gets here several times, so
    // singulars are overwritten and an existing plural record, even for other, is updated through
    // set.
    void storeResolved(Plurality form, const Key& key, std::uint8_t position, Key text) {
        if (form.value() == singularForm) {
            _result.singulars.insert_or_assign(key, SingularTranslation{position, std::move(text)});
            return;
        }
        const auto found = _result.plurals.find(key);
        if (found != _result.plurals.end()) {
            found->second.set(form, std::move(text));
            return;
        }
        if (form.value() == otherForm) {
            _result.plurals.emplace(key, PluralTranslation(position, std::move(text)));
            return;
        }
        krel::string message;
        krel::format(message,
                     "First plurality for plural translation '%{}' must be 'other', found non-trivial "
                     "plurality: '%{}'",
                     key, form.to_string());
        krel::raise(krel::runtime_exception(message.view()), KREL_LOCATION);
    }

    bool _used = false;
    krel::shared_ptr<PluralProviderService> _plurals;
    krel::array<Key> _locales;
    Platform _platform;
    MergedTranslations _merged;
    ProcessedTranslations _result;
};

} // namespace

// The digest depends on the order of fragments and locales, as the result can, and on the whole
// targetSystems byte, so 4 and 8 differ though platformOf treats them alike. A fragment is
// represented by its own hash, which must change with its content.
krel::string translationsInputHash(const krel::array<krel::stable_array<char>>& locales,
                                   std::uint8_t targetSystems, const krel::array<FragmentData>& fragments) {
    krel::hash::md5::computer_optimized md5;
    md5.put(targetSystems);
    for (const FragmentData& fragment : fragments)
        md5.update(reinterpret_cast<const unsigned char*>(fragment.hash.data()),
                   static_cast<std::size_t>(fragment.hash.size()));
    for (const auto& locale : locales)
        md5.update(reinterpret_cast<const unsigned char*>(locale.data()),
                   static_cast<std::size_t>(locale.size()));
    unsigned char digest[krel::hash::md5::computer_optimized::digest_size];
    md5.finish(digest);
    return krel::string(krel::array_const_ref<char>(reinterpret_cast<const char*>(digest), sizeof digest));
}

// The report receives the messages of each stage, and the exception for a broken baseline passes
// through to the caller. Each call builds a fresh Processor, so calls share no tables.
ProcessedTranslations processTranslations(TranslationsReport& report,
                                          const krel::array<krel::stable_array<char>>& locales,
                                          std::uint8_t targetSystems,
                                          const krel::array<FragmentData>& fragments,
                                          krel::shared_ptr<PluralProviderService> plurals) {
    krel::string hash = translationsInputHash(locales, targetSystems, fragments);
    Processor processor(report, locales, platformOf(targetSystems), fragments, std::move(plurals),
                        std::move(hash));
    return processor.process(report);
}

} // namespace Rurezizer::Translations
