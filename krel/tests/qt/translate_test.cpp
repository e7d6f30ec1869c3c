// Translation through the bridge: what reaches the translations service (the key, each argument's
// kind, the count), what comes back, and what happens when the service is missing, going or failing.

#include "Qt/krel_qt_str_utils.h"

#include "krel_exception.h"
#include "krel_string_cache.h"
#include "krel_translator.h"

#include <gtest/gtest.h>

#include <QString>

#include <cstdint>
#include <cstdio>
#include <functional>
#include <map>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

namespace {

using krel::qt::translation_arg;
using krel::translation::argument;

std::string bytes(krel::array_const_ref<char> text) { return std::string(text.data(), static_cast<std::size_t>(text.size())); }

// A translations service with a small table of texts, which puts the arguments into "%{}" in order and
// chooses "one" for a count of 1 and "other" for any other count, and returns the key for a key it has
// no text for. It keeps every request it was given.
class fake_translator final : public krel::translation::translator {
public:
    // One call as the service saw it. The count has a meaning only when plural is true; the call
    // without a count records 0.
    struct request {
        std::string key;
        // The address of the key's characters, kept for comparison with a cached text: equal
        // addresses show sharing where equal characters would not.
        const char* key_data = nullptr;
        bool plural = false;
        std::int32_t count = 0;
        krel::array<argument> arguments;
    };

    // The form "one" also serves requests without a count, so a text that is never asked for in
    // the plural can leave "other" empty.
    struct forms {
        std::string one;
        std::string other;
    };

    // The transparent comparison lets find() take a string_view of the key without building a
    // std::string.
    std::map<std::string, forms, std::less<>> texts;
    std::vector<request> requests;
    // Runs inside each translation, before the text is made.
    std::function<void()> during_translation;

    // Both overloads go through answer(), and the plural flag records which of them the bridge
    // chose.
    krel::stable_array<char> translate(const krel::stable_array<char>& key, const krel::array<argument>& arguments) override {
        return answer(key, false, 0, arguments);
    }
    krel::stable_array<char> translate(const krel::stable_array<char>& key, std::int32_t count,
                                       const krel::array<argument>& arguments) override {
        return answer(key, true, count, arguments);
    }

private:
    krel::stable_array<char> answer(const krel::stable_array<char>& key, bool plural, std::int32_t count,
                                    const krel::array<argument>& arguments) {
        // Recorded before the hook runs, so a request counts even when the hook throws.
        requests.push_back(request{bytes(key), key.data(), plural, count, arguments});
        if (during_translation)
            during_translation();
        // The table is read after the hook, so a service destroyed by the hook would be used here
        // after its end. The lifetime test below relies on that.
        const auto found = texts.find(std::string_view(key.data(), static_cast<std::size_t>(key.size())));
        if (found == texts.end())
            return key;
        // Without a count the form is "one". With a count, 1 gives "one" and 0, 5 or 12 give
        // "other".
        const std::string& pattern = plural && count != 1 ? found->second.other : found->second.one;
        std::string out;
        std::int32_t next = 0;
        for (std::size_t i = 0; i < pattern.size(); ++i) {
            // A placeholder is replaced while arguments are left; after that it is copied as
            // ordinary text. The count is not put in by itself: "%{} files in %{}" with the
            // arguments 12 and "Downloads" gives "12 files in Downloads" because 12 is also the
            // first argument.
            if (pattern.compare(i, 3, "%{}") == 0 && next < arguments.size()) {
                out += render(arguments[next++]);
                // Together with the loop's own step this passes over the three characters of the
                // placeholder.
                i += 2;
            } else {
                out += pattern[i];
            }
        }
        return krel::stable_array<char>(krel::array_const_ref<char>(out));
    }

    // Tries the kinds one after another; what is left at the end must be a fixed text, which is
    // read through its pointer and so must not be null.
    static std::string render(const argument& value) {
        if (const auto* text = value.get_if<krel::string>())
            return bytes(*text);
        if (const auto* number = value.get_if<std::int32_t>())
            return std::to_string(*number);
        if (const auto* real = value.get_if<double>()) {
            char buffer[32];
            std::snprintf(buffer, sizeof buffer, "%g", *real);
            return buffer;
        }
        return *value.get_if<const char*>();
    }
};

// Installs a look-up for the fake service around each test and puts the former one back
// afterwards. The look-up writes into the fixture through this, so it must be out of the slot
// before the fixture is destroyed; TearDown runs early enough for that.
class QtTranslate : public ::testing::Test {
protected:
    void SetUp() override { previous = krel::translation::set_translator_lookup(lookup_of(service)); }
    void TearDown() override { krel::translation::set_translator_lookup(std::move(previous)); }

    // Makes a look-up that notes the file name of the asking location and hands out the target.
    krel::translation::translator_lookup lookup_of(const krel::shared_ptr<fake_translator>& target) {
        // Held weakly so that the look-up does not keep the service alive. With a strong reference
        // here, the tests in which the service goes away would still find it.
        krel::weak_ptr<fake_translator> weak(target);
        return krel::translation::translator_lookup([this, weak](const krel::location& where) {
            asked_from.push_back(std::string(where.file_name()));
            return krel::weak_ptr<krel::translation::translator>(weak);
        });
    }

    krel::shared_ptr<fake_translator> service = krel::make_shared<fake_translator>();
    std::vector<std::string> asked_from;
    krel::translation::translator_lookup previous;
};

TEST_F(QtTranslate, ArgumentsReachTheServiceInOrderAsItsFourKinds) {
    // This argument travels as a bare address, and the test compares that address later.
    static const char fixed[] = "Office 365";
    const std::string backing = "range text";
    krel::array<translation_arg> arguments;
    arguments.emplace_back(QString("Gr\u00FC\u00DFe"));
    arguments.emplace_back(krel::string(krel::array_const_ref<char>("owned")));
    // Five characters of a longer text: "range" must arrive without " text".
    arguments.emplace_back(krel::array_const_ref<char>(backing.data(), 5));
    arguments.emplace_back(-7);
    arguments.emplace_back(2.5);
    arguments.emplace_back(true);
    arguments.emplace_back(false);
    arguments.emplace_back(fixed);
    arguments.emplace_back(krel::stable_array<char>("shared"));
    // Holds nothing and is dropped, so the null pointer added after it as the eleventh argument
    // arrives as the tenth, at index 9.
    arguments.emplace_back(translation_arg());
    arguments.emplace_back(static_cast<const char*>(nullptr));

    krel::qt::translate("key.with.everything", arguments, {});

    ASSERT_EQ(service->requests.size(), 1u);
    const krel::array<argument>& got = service->requests[0].arguments;
    // The argument holding nothing is left out.
    ASSERT_EQ(got.size(), 10);
    EXPECT_EQ(bytes(got[0].get<krel::string>()), "Gr\xC3\xBC\xC3\x9F" "e");
    EXPECT_EQ(bytes(got[1].get<krel::string>()), "owned");
    EXPECT_EQ(bytes(got[2].get<krel::string>()), "range");
    EXPECT_EQ(got[3].get<std::int32_t>(), -7);
    EXPECT_EQ(got[4].get<double>(), 2.5);
    // Truth values are integers, never texts.
    EXPECT_EQ(got[5].get<std::int32_t>(), 1);
    EXPECT_EQ(got[6].get<std::int32_t>(), 0);
    // A fixed text is handed on by its address.
    EXPECT_EQ(got[7].get<const char*>(), fixed);
    EXPECT_EQ(bytes(got[8].get<krel::string>()), "shared");
    // A null fixed text would be read through by the service: it arrives as the empty text.
    ASSERT_TRUE(got[9].holds<const char*>());
    ASSERT_NE(got[9].get<const char*>(), nullptr);
    EXPECT_STREQ(got[9].get<const char*>(), "");

    // Texts are copies: the service's text owns its characters.
    EXPECT_NE(got[2].get<krel::string>().data(), backing.data());
    EXPECT_NE(got[1].get<krel::string>().data(), arguments[1].get<krel::string>().data());
}

TEST_F(QtTranslate, ArgumentsAreSubstitutedAndTheCountChoosesThePluralForm) {
    // The second form is empty because this text is asked for without a count.
    service->texts["greeting"] = {"Hello %{}, you have %{} calls", ""};
    service->texts["files.count"] = {"%{} file in %{}", "%{} files in %{}"};
    service->texts["minutes"] = {"one minute", "several minutes"};

    const struct {
        const char* name;
        const char* key;
        std::vector<translation_arg> arguments;
        krel::optional<int> count;
        std::string expected;
        bool plural;
    } cases[] = {
        {"plain text with arguments", "greeting", {QString("Ana"), 3}, {}, "Hello Ana, you have 3 calls", false},
        {"plural form for one", "files.count", {1, "Downloads"}, 1, "1 file in Downloads", true},
        {"plural form for many", "files.count", {12, "Downloads"}, 12, "12 files in Downloads", true},
        {"plural form for zero", "files.count", {0, krel::stable_array<char>("Music")}, 0, "0 files in Music", true},
        {"count without arguments", "minutes", {}, 5, "several minutes", true},
        {"count of one without arguments", "minutes", {}, 1, "one minute", true},
        {"no count and no arguments", "minutes", {}, {}, "one minute", false},
        {"missing translation gives the key", "no.such.key", {7}, {}, "no.such.key", false},
        {"missing plural translation gives the key", "no.such.plural", {}, 2, "no.such.plural", true},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        // The service lives through all the cases, so what earlier ones recorded is removed before
        // the two calls below are counted.
        service->requests.clear();
        krel::array<translation_arg> arguments;
        for (const translation_arg& a : c.arguments)
            arguments.push_back(a);

        // The same request goes once with a key in UTF-8 and once with a QString key. Both must
        // give the same text and leave the same record, hence two requests.
        EXPECT_EQ(bytes(krel::qt::translate(krel::array_const_ref<char>(c.key), arguments, c.count)), c.expected);
        EXPECT_EQ(bytes(krel::qt::translate(QString(c.key), arguments, c.count)), c.expected);

        ASSERT_EQ(service->requests.size(), 2u);
        for (const auto& request : service->requests) {
            EXPECT_EQ(request.key, c.key);
            EXPECT_EQ(request.plural, c.plural);
            // The optional is empty in the other cases and must not be read there.
            if (c.plural) {
                EXPECT_EQ(request.count, *c.count);
            }
        }
    }
}

TEST_F(QtTranslate, TheKeyIsTheUtf8OfTheQStringAndSharesTheCachedText) {
    const QString key = QString::fromUtf8("men\xC3\xBC.caf\xC3\xA9.\xF0\x9F\x98\x80");
    const std::string utf8_key = "men\xC3\xBC.caf\xC3\xA9.\xF0\x9F\x98\x80";
    // An equal text the cache already holds is reused rather than made again.
    const krel::stable_array<char> held{krel::array_const_ref<char>(utf8_key)};

    // Both kinds of key must lead to the text that held keeps in the cache; the addresses recorded
    // by the service show it.
    krel::qt::translate(key, {}, {});
    krel::qt::translate(krel::array_const_ref<char>(utf8_key), {}, {});

    ASSERT_EQ(service->requests.size(), 2u);
    for (const auto& request : service->requests) {
        EXPECT_EQ(request.key, utf8_key);
        EXPECT_EQ(request.key_data, held.data());
    }

    // A key the cache does not hold yet is entered into it.
    service->requests.clear();
    krel::qt::translate("bridge.test.key.3b7e", {}, {});
    ASSERT_EQ(service->requests.size(), 1u);
    EXPECT_EQ(service->requests[0].key_data, krel::string_cache::find(krel::array_const_ref<char>("bridge.test.key.3b7e")).data());

    // An unpaired surrogate in a key becomes U+FFFD, as in every other conversion.
    service->requests.clear();
    QString broken("k");
    // Added as a single unit, because decoding UTF-8 would not let a lone surrogate through.
    broken.append(QChar(0xD800));
    // The service has no text for this key and returns it, so the result shows the converted key
    // directly.
    EXPECT_EQ(bytes(krel::qt::translate(broken, {}, {})), "k\xEF\xBF\xBD");
    ASSERT_EQ(service->requests.size(), 1u);
    EXPECT_EQ(service->requests[0].key, "k\xEF\xBF\xBD");
}

TEST_F(QtTranslate, TheServiceIsLookedUpAtEveryTranslationNamingThisUnit) {
    krel::qt::translate("first", {}, {});
    // A service replaced by the owner is the one asked next time.
    const krel::shared_ptr<fake_translator> replacement = krel::make_shared<fake_translator>();
    // The look-up returned here is dropped on purpose of the test's own; the one to restore was
    // saved in SetUp and is not affected.
    krel::translation::set_translator_lookup(lookup_of(replacement));
    krel::qt::translate("second", {}, {});

    ASSERT_EQ(service->requests.size(), 1u);
    ASSERT_EQ(replacement->requests.size(), 1u);
    EXPECT_EQ(replacement->requests[0].key, "second");
    // Both look-ups write to the same list, so two entries mean one look-up per translation. The
    // name noted is that of the bridge's source, not of this test.
    ASSERT_EQ(asked_from.size(), 2u);
    EXPECT_EQ(asked_from[0], "krel_qt_str_utils.cpp");
}

TEST_F(QtTranslate, TheServiceStaysAliveForTheCallEvenWhenItsOwnerLetsGoMeanwhile) {
    service->texts["going"] = {"still here: %{}", ""};
    // The hook is set through a plain pointer, and the observer on the next line is weak, so
    // neither adds an owner that would keep the service alive.
    fake_translator* const raw = service.get();
    krel::weak_ptr<fake_translator> watch(service);
    // The hook is stored inside the service it lets go of. Were this the last strong reference,
    // the running function would be destroyed along with the service.
    raw->during_translation = [this] { service.reset(); };

    // The service's last lasting owner lets go inside the call; the call finishes on the bridge's own
    // strong reference (the sanitizer run shows any use after the service has gone).
    EXPECT_EQ(bytes(krel::qt::translate("going", {QString("yes")}, {})), "still here: yes");
    // The reference held during the call is gone once the call returns; a bridge that kept the
    // service for later would fail here.
    EXPECT_TRUE(watch.expired());

    // From then on the look-up finds nothing and the key's own text comes back.
    EXPECT_EQ(bytes(krel::qt::translate("going", {QString("yes")}, {})), "going");
}

TEST_F(QtTranslate, WithNoServiceTheKeysOwnTextComesBack) {
    // Each case holds a function that makes its look-up, so the look-up is built when its turn
    // comes in the loop.
    const struct {
        const char* name;
        std::function<krel::translation::translator_lookup()> lookup;
    } cases[] = {
        {"no look-up installed", [] { return krel::translation::translator_lookup(); }},
        {"look-up answers with nothing",
         [] {
             return krel::translation::translator_lookup(
                 [](const krel::location&) { return krel::weak_ptr<krel::translation::translator>(); });
         }},
        {"service gone",
         [this] {
             krel::shared_ptr<fake_translator> gone = krel::make_shared<fake_translator>();
             krel::translation::translator_lookup lookup = lookup_of(gone);
             // The look-up stays usable, but its weak reference has expired, which differs from
             // having no look-up at all.
             gone.reset();
             return lookup;
         }},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        krel::translation::set_translator_lookup(c.lookup());
        // Arguments and count are passed although nobody will use them: the result must be the key
        // as UTF-8, with nothing put in or added.
        EXPECT_EQ(bytes(krel::qt::translate(QString::fromUtf8("caf\xC3\xA9.key"), {1, QString("x")}, 3)),
                  "caf\xC3\xA9.key");
        EXPECT_TRUE(krel::qt::translate(QString(), {}, {}).empty());
    }
    // The fixture's own service was alive throughout, but its look-up had been replaced, so no
    // request may have reached it.
    EXPECT_TRUE(service->requests.empty());
}

TEST_F(QtTranslate, ErrorsOfTheLookUpAndOfTheServicePassToTheCaller) {
    krel::translation::set_translator_lookup(
        krel::translation::translator_lookup([](const krel::location&) -> krel::weak_ptr<krel::translation::translator> {
            // Thrown before any service is found, so this call leaves no request behind.
            throw krel::runtime_exception("Recursive access to service locator while changing state: translations");
        }));
    EXPECT_THROW(krel::qt::translate("key", {1}, {}), krel::runtime_exception);

    krel::translation::set_translator_lookup(lookup_of(service));
    // Thrown by the service after it has recorded the request. The two calls below, one with a
    // count and one without, therefore account for the two requests expected at the end.
    service->during_translation = [] { throw krel::general_exception("Bad format"); };
    EXPECT_THROW(krel::qt::translate("key", {QString("a"), 2}, 2), krel::general_exception);
    EXPECT_THROW(krel::qt::translate(QString("key"), {}, {}), krel::general_exception);
    EXPECT_EQ(service->requests.size(), 2u);
}

TEST(TranslatorSlot, InstallingReturnsThePreviousLookUpAndAnEmptyOneClears) {
    // Works on the slot directly, without the fixture: it empties the slot first, keeps what was
    // there and puts it back at the end.
    const krel::translation::translator_lookup outer = krel::translation::set_translator_lookup({});

    int first_calls = 0;
    krel::translation::translator_lookup first([&first_calls](const krel::location&) {
        ++first_calls;
        return krel::weak_ptr<krel::translation::translator>();
    });
    // The slot was emptied above, so there is no previous look-up to return.
    EXPECT_TRUE(krel::translation::set_translator_lookup(first).empty());
    // Asking calls the look-up once, and the nothing it answers comes through as an empty result.
    EXPECT_FALSE(krel::translation::current_translator(KREL_LOCATION));
    EXPECT_EQ(first_calls, 1);

    krel::translation::translator_lookup returned = krel::translation::set_translator_lookup({});
    ASSERT_FALSE(returned.empty());
    // The look-up handed back still works and counts to 2 when called directly. Asking through the
    // emptied slot afterwards leaves the counter at 2, which shows that it is no longer installed.
    returned(KREL_LOCATION);
    EXPECT_EQ(first_calls, 2);
    EXPECT_FALSE(krel::translation::current_translator(KREL_LOCATION));
    EXPECT_EQ(first_calls, 2);

    krel::translation::set_translator_lookup(outer);
}

} // namespace
