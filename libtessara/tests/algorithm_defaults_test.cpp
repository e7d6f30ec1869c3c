// The security preferences' built-in lists and TLS version texts: the list rule over small tables,
// the twenty keys of the shared set against the protocol layers' own tables, and the version
// fallbacks (TLS 1.2 as the floor for texts that name no version).

#include "shared/Security/AlgorithmDefaults.h"

#include "shared/Context/ContextTlsSettings.h"
#include "shared/PreferenceKeys/LibtessaraSharedKeys.h"

#include "preference_keys_test_support.h"

#include <gtest/gtest.h>

#include <string>

namespace {

using Rurezizer::Security::AlgorithmEntry;
using Rurezizer::Security::AlgorithmSelection;
using Rurezizer::Security::defaultAlgorithmList;
using Rurezizer::Security::tlsVersionFromText;
using prefs_test::str;
namespace tls = krel::protocol::tls;

// Names are joined by commas without spaces, in table order, whatever order the exclusions come
// in. Exclusions are split at commas, trimmed and compared with exact case: " c-1 ,\tB\t," yields
// "c-1", "B" and an empty piece, so B goes, C-1 stays because its case differs, and the result is
// "C-1,b".
TEST(AlgorithmDefaults, ListsNameTheSelectedEntriesInTableOrder) {
    // "B" and "b" are separate enabled entries, so a comparison that ignored case would drop both
    // when only one is excluded.
    const AlgorithmEntry mixed[] = {{"B", true}, {"a", false}, {"C-1", true}, {"b", true}, {"D", false}};
    const AlgorithmEntry allOn[] = {{"X", true}, {"Y", true}};
    struct {
        const char* label;
        krel::array_const_ref<AlgorithmEntry> table;
        AlgorithmSelection selection;
        const char* excluded;
        const char* expected;
    } cases[] = {
        {"enabled", mixed, AlgorithmSelection::EnabledByDefault, "", "B,C-1,b"},
        {"disabled", mixed, AlgorithmSelection::NotEnabledByDefault, "", "a,D"},
        {"all enabled: nothing disabled", allOn, AlgorithmSelection::NotEnabledByDefault, "", ""},
        {"empty table", {}, AlgorithmSelection::EnabledByDefault, "", ""},
        {"excluded first and last", mixed, AlgorithmSelection::EnabledByDefault, "B,b", "C-1"},
        {"exclusions trimmed, exact case", mixed, AlgorithmSelection::EnabledByDefault, " c-1 ,\tB\t,", "C-1,b"},
        {"excluding everything", mixed, AlgorithmSelection::NotEnabledByDefault, "D,a,,", ""},
        {"a prefix is no match", mixed, AlgorithmSelection::EnabledByDefault, "C", "B,C-1,b"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.label);
        EXPECT_EQ(str(defaultAlgorithmList(c.table, c.selection, krel::string_ref(c.excluded)).view()), c.expected);
    }
}

// Each pair of keys splits its table in two in the table's order, over the tables the connections and
// calls themselves start from.
TEST(AlgorithmDefaults, SharedKeysDefaultToTheProtocolLayersTables) {
    // Declared before the keys built over it, so it is destroyed after them.
    prefs_test::MemoryContainer ring;
    const Rurezizer::PreferenceKeys::LibtessaraSharedKeys keys(ring, {});
    // Default-constructed options carry the tables a TLS connection starts with; DTLS has a set of
    // its own, so its groups and signature schemes are compared against that one.
    const krel::network::tls_options tlsOptions;
    const krel::network::tls_options dtlsOptions = Rtp::Settings::Srtp::Dtls::defaultTlsOptions();
    using Srtp = Rtp::Settings::Srtp;
    // Holds references to the keys, which must outlive the pairs, but owns the two expected lists,
    // worked out from the table when the pair is made.
    struct Pair {
        const PreferenceKeys::BasicKey& enabled;
        const PreferenceKeys::BasicKey& disabled;
        krel::string enabledList;
        krel::string disabledList;
    };
    // Both halves come from the same table, one per selection, so an entry added to a protocol
    // table moves the expected text along with it.
    auto tlsPair = [](const PreferenceKeys::BasicKey& on, const PreferenceKeys::BasicKey& off,
                      const krel::array<krel::network::tls_options::entry>& table) {
        return Pair{on, off, defaultAlgorithmList(table.view(), AlgorithmSelection::EnabledByDefault),
                    defaultAlgorithmList(table.view(), AlgorithmSelection::NotEnabledByDefault)};
    };
    // Same split for the media tables, which are passed on directly, whereas the TLS arrays need a
    // view first.
    auto rtpPair = [](const PreferenceKeys::BasicKey& on, const PreferenceKeys::BasicKey& off,
                      const Rtp::Settings::AlgorithmList& table) {
        return Pair{on, off, defaultAlgorithmList(table, AlgorithmSelection::EnabledByDefault),
                    defaultAlgorithmList(table, AlgorithmSelection::NotEnabledByDefault)};
    };
    const Pair pairs[] = {
        tlsPair(keys.tlsEnabledCipherSuites, keys.tlsDisabledCipherSuites, tlsOptions.cipher_suites),
        tlsPair(keys.tlsEnabledNamedGroups, keys.tlsDisabledNamedGroups, tlsOptions.groups),
        tlsPair(keys.tlsEnabledSignatureSchemes, keys.tlsDisabledSignatureSchemes, tlsOptions.signature_schemes),
        rtpPair(keys.sdesEnabledCipherSuites, keys.sdesDisabledCipherSuites, Srtp::Sdes::defaultCryptoSuites()),
        rtpPair(keys.dtlsEnabledCipherSuites, keys.dtlsDisabledCipherSuites, Srtp::Dtls::defaultSrtpProfiles()),
        tlsPair(keys.dtlsEnabledNamedGroups, keys.dtlsDisabledNamedGroups, dtlsOptions.groups),
        tlsPair(keys.dtlsEnabledSignatureSchemes, keys.dtlsDisabledSignatureSchemes, dtlsOptions.signature_schemes),
        rtpPair(keys.zrtpEnabledKeyAgreements, keys.zrtpDisabledKeyAgreements, Srtp::Zrtp::defaultKeyAgreements()),
        rtpPair(keys.zrtpEnabledAuthentications, keys.zrtpDisabledAuthentications,
                Srtp::Zrtp::defaultAuthentications()),
        rtpPair(keys.zrtpEnabledCiphers, keys.zrtpDisabledCiphers, Srtp::Zrtp::defaultCiphers()),
    };
    for (const Pair& p : pairs) {
        SCOPED_TRACE(str(p.enabled.name().view()));
        // Compared as whole text, so a difference in order fails just as a missing name does.
        EXPECT_EQ(str(p.enabled.defaultValue().view()), str(p.enabledList.view()));
        EXPECT_EQ(str(p.disabled.defaultValue().view()), str(p.disabledList.view()));
        // Guards against two empty texts passing as equal. The disabled list has no such check,
        // since a table with every entry enabled rightly leaves it empty.
        EXPECT_FALSE(p.enabledList.empty());
        EXPECT_EQ(str(p.enabledList.view()).find(' '), std::string::npos);
    }
}

TEST(AlgorithmDefaults, VersionTextsAndTheirFallbacks) {
    // Equal to none of the real versions in the table, so getting it back shows that the fallback
    // was used and not a parsed value.
    const tls::protocol_version sentinel{9, 9};
    struct {
        const char* text;
        tls::protocol_version expected;
    } cases[] = {
        {"1.0", tls::tls_1_0}, {"1.1", tls::tls_1_1}, {"1.2", tls::tls_1_2}, {"1.3", tls::tls_1_3},
        {"1.4", sentinel},     {"TLS1.2", sentinel},  {"", sentinel},        {"1.2 ", sentinel},
        {"1", sentinel},       {"1.", sentinel},      {"3,3", sentinel},     {"1.20", sentinel},
    };
    // The whole text has to be a known version: "1.2 " with its trailing space, "1.20" and the
    // cut-off "1." all fall back, and so does "1.4", which has the right form but isn't one of the
    // four accepted.
    for (const auto& c : cases) {
        SCOPED_TRACE(c.text);
        EXPECT_EQ(tlsVersionFromText(krel::string_ref(c.text), sentinel), c.expected);
    }
    // Texts that name no version never lower the floor below TLS 1.2.
    EXPECT_EQ(Rurezizer::Security::contextMinTlsVersionFallback, tls::tls_1_2);
    // The context's fallbacks span 1.2 to 1.3, while the account's are both 1.2, so an account
    // with two unreadable texts ends up with exactly one version.
    EXPECT_EQ(Rurezizer::Security::contextMaxTlsVersionFallback, tls::tls_1_3);
    EXPECT_EQ(Rurezizer::Security::accountMinTlsVersionFallback, tls::tls_1_2);
    EXPECT_EQ(Rurezizer::Security::accountMaxTlsVersionFallback, tls::tls_1_2);

    // Through the context's TLS record: a mistyped minimum stays at 1.2, an explicit 1.0 is obeyed.
    struct {
        const char* min;
        const char* max;
        tls::protocol_version expectedMin;
        tls::protocol_version expectedMax;
    } applied[] = {
        {"1.0", "1.3", tls::tls_1_0, tls::tls_1_3},
        {"TLS1.0", "", tls::tls_1_2, tls::tls_1_3},
        {"", "1.2", tls::tls_1_2, tls::tls_1_2},
    };
    for (const auto& a : applied) {
        SCOPED_TRACE(std::string(a.min) + ".." + a.max);
        // Fresh options for each row, so that a version set by one row can't pass for the result
        // of the next.
        krel::network::tls_options options;
        Rurezizer::TlsPreferenceTexts texts;
        texts.minTlsVersion = krel::string(krel::string_ref(a.min));
        texts.maxTlsVersion = krel::string(krel::string_ref(a.max));
        Rurezizer::applyTlsPreferences(options, texts);
        EXPECT_EQ(options.min_version, a.expectedMin);
        EXPECT_EQ(options.max_version, a.expectedMax);
    }
}

} // namespace
