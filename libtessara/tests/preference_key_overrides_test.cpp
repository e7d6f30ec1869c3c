// Default overrides collected at the context's start: the configuration's "prop" children, the
// last of a name winning, applied in one log entry that never shows a secret, unknown names warned
// about and skipped, refused texts left out.

#include "shared/PreferenceKeys/KeyOverridesBuilder.h"

#include "fuzz_seed_support.h"
#include "preference_keys_test_support.h"

#include "krel_xml_tree.h"
#include "shared/PreferenceKeys/Key.h"
#include "shared/PreferenceKeys/KeyCollection.h"
#include "shared/PreferenceKeys/KeyValidator.h"
#include "shared/Security/Impl/krel_sensitive_fields.h"

#include <gtest/gtest.h>

#include <string>
#include <utility>
#include <vector>

namespace {

using ::PreferenceKeys::Key;
using ::PreferenceKeys::ROKey;
using prefs_test::KeptEntries;
using prefs_test::str;
using Rurezizer::PreferenceKeys::KeyOverridesBuilder;

// A parse failure is reported together with the text, yet the tree is still returned: gtest's
// ASSERT macros need a void function, so this helper can only EXPECT.
krel::xml::tree parsed(const std::string& xml) {
    krel::xml::tree t;
    EXPECT_TRUE(t.parse(krel::string_ref(xml.data(), static_cast<std::int32_t>(xml.size())))) << xml;
    return t;
}

// Copies the entries in the order the builder walks them, so one comparison checks names, texts
// and order together.
std::vector<std::pair<std::string, std::string>> entriesOf(const KeyOverridesBuilder& b) {
    std::vector<std::pair<std::string, std::string>> out;
    for (const auto& e : b.entries())
        out.emplace_back(str(e.name.view()), str(e.text.view()));
    return out;
}

// Declares secret names next to plain ones. googleClientId and googleclientid differ only in case
// and need separate keys, which shows that lookup and masking go by the exact name. Members
// register with the ring as they are built and leave it when destroyed, so the ring has to outlive
// the set.
struct Keys final : ::PreferenceKeys::KeyCollection {
    explicit Keys(::PreferenceKeys::KeyRing& ring)
        : globalPassword(ring, "globalPassword", krel::string()), googleClientId(ring, "googleClientId", krel::string("a")),
          googleClientIdSuffix(ring, "googleClientIdSuffix", krel::string()),
          googleclientid(ring, "googleclientid", krel::string()),
          protection(ring, "localPelsoCommProtectionKey", krel::string()),
          sentryDsn(ring, "sentryDsn", krel::string()), webAccessPIN(ring, "webAccessPIN", krel::string()),
          natBridgePassword(ring, "natBridgePassword", krel::string()), port(ring, "port", 5060),
          transport(ring, "transport", krel::string("udp"),
                    krel::auto_ptr<::PreferenceKeys::KeyValidator>(
                        new ::PreferenceKeys::SetValidator<>({"udp", "tcp", "tls"}))) {}
    Key<krel::string> globalPassword;
    Key<krel::string> googleClientId;
    Key<krel::string> googleClientIdSuffix;
    Key<krel::string> googleclientid;
    Key<krel::string> protection;
    // Read-only, so an override is what changes the text it reads; the masking test checks that at
    // its end.
    ROKey<krel::string> sentryDsn;
    Key<krel::string> webAccessPIN;
    Key<krel::string> natBridgePassword;
    Key<int> port;
    // The one key here with a validator: an override outside udp, tcp and tls is refused and the
    // default stays udp.
    Key<krel::string> transport;
};

// Traces one name through three settings: port is 1 from set, then 5070 and 5080 from the
// configuration, and 5080 stays. The "other" element is passed over, a prop without a default
// gives an empty text, and props in a second prefKeys element are not read.
TEST(KeyOverridesBuilder, PropChildrenInNameOrderAndTheLastOfANameWins) {
    const std::string configuration =
        "<config><prefKeys><prop name=\"port\" default=\"5070\"/><other name=\"x\" default=\"1\"/>"
        "<prop name=\"b\" default=\"1\"/><prop name=\"port\" default=\"5080\"/><prop name=\"ba\"/>"
        "<prop default=\"nameless\"/><prop name=\"B\" default=\"upper\"/></prefKeys>"
        "<prefKeys><prop name=\"second\" default=\"ignored\"/></prefKeys></config>";
    record_fuzz_seed("context_overrides_fuzz", configuration);
    KeyOverridesBuilder b;
    b.set("port", "1");
    b.addFromConfiguration(parsed(configuration));
    using E = std::vector<std::pair<std::string, std::string>>;
    // Byte order: upper case first, a name before the longer one it begins; a nameless "prop" sets the
    // empty name.
    EXPECT_EQ(entriesOf(b), (E{{"", "nameless"}, {"B", "upper"}, {"b", "1"}, {"ba", ""}, {"port", "5080"}}));

    // A configuration without prefKeys and the null tree both add nothing instead of failing.
    KeyOverridesBuilder none;
    none.addFromConfiguration(parsed("<config/>"));
    none.addFromConfiguration(krel::xml::tree::null_tree());
    EXPECT_TRUE(none.entries().empty());
}

// One Info entry lists every override; the secret ones show "*****" (when not empty) and their texts
// go on the sensitive-fields list, so any sink masks them elsewhere too.
TEST(KeyOverridesBuilder, ApplyLogsOneEntryWithSecretsMasked) {
    const struct {
        const char* name;
        const char* text;
        const char* logged;
    } cases[] = {
        {"globalPassword", "hunter2-global", "*****"},
        {"googleClientId", "client-id-from-provisioning", "*****"},
        {"googleClientIdSuffix", "suffix-in-clear", "suffix-in-clear"},
        {"googleclientid", "other-case-in-clear", "other-case-in-clear"},
        {"localPelsoCommProtectionKey", "protection-key-value", "*****"},
        {"sentryDsn", "https://public@sentry.example/1", "*****"},
        {"webAccessPIN", "4711-pin", "*****"},
        {"natBridgePassword", "bridge-secret", "*****"},
        {"port", "5070", "5070"},
    };
    prefs_test::MemoryContainer ring;
    Keys keys(ring);
    KeyOverridesBuilder b;
    for (const auto& c : cases)
        b.set(c.name, c.text);
    // In place before applyTo, so that the entry logged there is kept.
    KeptEntries kept;
    b.applyTo(ring);
    const auto entries = kept.withMessage("Overriding default prefkeys");
    ASSERT_EQ(entries.size(), 1u);
    auto& sensitive = ::Security::SensitiveFieldsServiceImpl::instance();
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        EXPECT_EQ(KeptEntries::field(*entries[0], c.name), c.logged);
        // Masking touches the log alone: the key's new default is the full text, even for a
        // secret.
        EXPECT_EQ(str(ring.findKey(c.name)->defaultValue().view()), c.text);
        // Words around the text let the check see whether it is masked inside a longer line. A
        // changed line means the text is on the list, an equal one means it is not, as for 5070.
        const std::string line = std::string("value ") + c.text + " here";
        const bool listed = str(sensitive.masked(krel::string_ref(line.data(), static_cast<std::int32_t>(line.size()))).view()) != line;
        EXPECT_EQ(listed, std::string(c.logged) == "*****");
    }
    EXPECT_EQ(str(keys.sentryDsn.getStringValue().view()), "https://public@sentry.example/1");
}

// Four overrides meet four outcomes in one pass: an empty secret, an unknown name, a refused text
// and a plain success. The unknown name and the refusal must not keep port from getting 5090.
TEST(KeyOverridesBuilder, EmptySecretsUnknownNamesAndRefusedTexts) {
    prefs_test::MemoryContainer ring;
    Keys keys(ring);
    KeyOverridesBuilder b;
    b.set("globalPassword", "");
    b.set("noSuchKey", "x");
    b.set("transport", "carrier-pigeon");
    b.set("port", "5090");
    KeptEntries kept;
    b.applyTo(ring);
    const auto info = kept.withMessage("Overriding default prefkeys");
    ASSERT_EQ(info.size(), 1u);
    // Nothing to hide, so the empty text is shown as it is instead of as stars.
    EXPECT_EQ(KeptEntries::field(*info[0], "globalPassword"), "");
    // The summary entry lists the unknown name too, with a placeholder for its text; the warning
    // checked below is a separate entry.
    EXPECT_EQ(KeptEntries::field(*info[0], "noSuchKey"), "<none>");
    EXPECT_EQ(KeptEntries::field(*info[0], "port"), "5090");
    const auto missing = kept.withMessage("Key name not found");
    ASSERT_EQ(missing.size(), 1u);
    EXPECT_EQ(KeptEntries::field(*missing[0], "name"), "noSuchKey");
    EXPECT_EQ(kept.withMessage("Failed to validate key override").size(), 1u);
    EXPECT_EQ(str(keys.transport.defaultValue().view()), "udp");
    EXPECT_EQ(keys.port.defaultValue().view(), krel::string_ref("5090"));
}

} // namespace
