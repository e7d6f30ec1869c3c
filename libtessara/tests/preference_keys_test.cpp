/*
 * Pins down how preference values become texts and how keys, validators and the ring that holds
 * the keys behave. ValueText turns a value into the text a storage keeps and back. A key writes
 * that text only if its validator accepts it and it differs from the stored one; then the key is
 * marked, the ring's observer runs and the name is published. MemoryContainer serves as ring and
 * storage and counts reads and writes. Keys register on construction and leave on destruction, so
 * tests declare the ring first. The sensitive-text list is shared between tests, so additions are
 * removed again.
 */
#include "shared/PreferenceKeys/Key.h"

#include <cmath>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "krel_integer_text.h"
#include "shared/Contacts/ContactSourceType.h"
#include "shared/PreferenceKeys/Container.h"
#include "shared/PreferenceKeys/KeyValidator.h"
#include "shared/PreferenceKeys/PreferenceKeysData.h"
#include "shared/PreferenceKeys/ValueText.h"
#include "shared/Security/Impl/krel_sensitive_fields.h"

#include "preference_fuzz_seeds.h"
#include "preference_keys_test_support.h"

namespace {

using namespace PreferenceKeys;
using prefs_test::KeptEntries;
using prefs_test::MemoryContainer;
using prefs_test::str;
using Rurezizer::Contacts::ContactSourceType;
using Rurezizer::PreferenceKeys::Data::QuickdialMode;

std::string text(const krel::string& s) {
    return str(s.view());
}

// ---- text forms ------------------------------------------------------------------------------------

TEST(PreferenceValueText, NumbersAndBooleansRead) {
    // An integer type reads 0 for a text it cannot hold or that has stray characters, instead of
    // clipping or failing: -12 is 0 as unsigned, and 65536 is 0 as unsigned short but 65536 as
    // int. A boolean is true for 1 and on, not for true or yes.
    struct {
        const char* stored;
        bool asBool;
        int asInt;
        long long asLong;
        unsigned asUint;
        unsigned short asUshort;
    } cases[] = {
        {"1", true, 1, 1, 1, 1},
        {"on", true, 0, 0, 0, 0},
        {"On", true, 0, 0, 0, 0},
        {"ON", true, 0, 0, 0, 0},
        {"true", false, 0, 0, 0, 0},
        {"yes", false, 0, 0, 0, 0},
        {" 1", false, 0, 0, 0, 0},
        {"", false, 0, 0, 0, 0},
        {"+7", false, 7, 7, 7, 7},
        {"-0", false, 0, 0, 0, 0},
        {"-12", false, -12, -12, 0, 0},
        {"12a", false, 0, 0, 0, 0},
        {"12 ", false, 0, 0, 0, 0},
        {"2147483647", false, 2147483647, 2147483647LL, 2147483647u, 0},
        // Beyond the int range an int reads 0, never the low 32 bits (4294967297 would read 1).
        {"2147483648", false, 0, 2147483648LL, 2147483648u, 0},
        {"4294967297", false, 0, 4294967297LL, 0, 0},
        {"-2147483649", false, 0, -2147483649LL, 0, 0},
        {"-2147483648", false, -2147483647 - 1, -2147483648LL, 0, 0},
        {"65535", false, 65535, 65535, 65535, 65535},
        {"65536", false, 65536, 65536, 65536, 0},
        {"9223372036854775807", false, 0, 9223372036854775807LL, 0, 0},
        {"9223372036854775808", false, 0, 0, 0, 0},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.stored);
        // The double reader has no column in the table but gets the same texts as seeds, so 22
        // cases make 132 seeds when recording is on.
        for (unsigned char selector : {prefs_fuzz::text_bool, prefs_fuzz::text_int, prefs_fuzz::text_long,
                                       prefs_fuzz::text_uint, prefs_fuzz::text_ushort, prefs_fuzz::text_double})
            record_fuzz_seed("preference_text_fuzz", fuzz_prefix(selector), c.stored);
        EXPECT_EQ(ValueText<bool>::parse(c.stored), c.asBool);
        EXPECT_EQ(ValueText<int>::parse(c.stored), c.asInt);
        EXPECT_EQ(ValueText<long long>::parse(c.stored), c.asLong);
        EXPECT_EQ(krel::parse_llong_or_zero(c.stored), c.asLong);
        EXPECT_EQ(ValueText<unsigned int>::parse(c.stored), c.asUint);
        EXPECT_EQ(ValueText<unsigned short>::parse(c.stored), c.asUshort);
    }
}

TEST(PreferenceValueText, NumbersAndBooleansWriteAndReadBack) {
    EXPECT_EQ(text(ValueText<bool>::format(true)), "1");
    EXPECT_EQ(text(ValueText<bool>::format(false)), "0");
    // The lowest int is written as -2147483647 - 1 because 2147483648 alone does not fit an int,
    // and the minus sign is applied only after the literal has its type.
    for (int v : {0, 1, -1, 2147483647, -2147483647 - 1}) {
        EXPECT_EQ(ValueText<int>::parse(ValueText<int>::format(v).view()), v);
    }
    EXPECT_EQ(text(ValueText<int>::format(-5)), "-5");
    EXPECT_EQ(text(ValueText<long long>::format(-9223372036854775807LL - 1)), "-9223372036854775808");
    EXPECT_EQ(text(ValueText<unsigned int>::format(4294967295u)), "4294967295");
    EXPECT_EQ(text(ValueText<unsigned short>::format(65535)), "65535");
}

TEST(PreferenceValueText, FloatingPoint) {
    EXPECT_EQ(text(ValueText<double>::format(2.5)), "2.500000");
    EXPECT_EQ(text(ValueText<float>::format(-0.25f)), "-0.250000");
    // Unlike the integer readers, this one takes the number at the front, after any blanks, and
    // ignores what follows. With no number at the front it gives 0.
    EXPECT_DOUBLE_EQ(ValueText<double>::parse("3.75volts"), 3.75);
    EXPECT_DOUBLE_EQ(ValueText<double>::parse("  1e3"), 1000.0);
    EXPECT_EQ(ValueText<double>::parse("volts"), 0.0);
    EXPECT_EQ(ValueText<double>::parse(""), 0.0);
    EXPECT_FLOAT_EQ(ValueText<float>::parse("0.5"), 0.5f);
    // 25 integer digits (24 with a sign), the point and six decimals pass 31 characters. The double
    // nearest 10^24 lies just below it and still fits.
    EXPECT_THROW(ValueText<double>::format(2e24), krel::general_exception);
    // 24 digits, the sign, the point and six decimals make 32 characters, one too many.
    EXPECT_THROW(ValueText<double>::format(-2e23), krel::general_exception);
    EXPECT_EQ(text(ValueText<double>::format(1e24)), "999999999999999983222784.000000");
    // The double nearest -10^23 has 23 integer digits, so with its sign the text takes exactly 31
    // characters.
    EXPECT_NO_THROW(ValueText<double>::format(-1e23));
}

TEST(PreferenceValueText, ListsOfTexts) {
    // The text is split at commas and each item trimmed, so the blank middle part remains as an
    // empty item.
    const auto items = ValueText<krel::array<krel::string>>::parse(" a , ,b  ");
    ASSERT_EQ(items.size(), 3);
    EXPECT_EQ(text(items[0]), "a");
    EXPECT_EQ(text(items[1]), "");
    EXPECT_EQ(text(items[2]), "b");
    // An empty text is a list of no items, not of one empty item; a lone comma separates two empty
    // ones.
    EXPECT_EQ(ValueText<krel::array<krel::string>>::parse("").size(), 0);
    EXPECT_EQ(ValueText<krel::array<krel::string>>::parse(",").size(), 2);

    krel::array<krel::string> two;
    two.push_back("x y");
    two.push_back("z");
    EXPECT_EQ(text(ValueText<krel::array<krel::string>>::format(two)), "x y,z");
    // Items are not escaped: a comma splits an item, outer blanks are lost.
    krel::array<krel::string> awkward;
    awkward.push_back(" p,q ");
    // One item goes out as " p,q " and comes back as the two items p and q, so texts with commas
    // do not belong in such a list.
    const auto back = ValueText<krel::array<krel::string>>::parse(ValueText<krel::array<krel::string>>::format(awkward).view());
    ASSERT_EQ(back.size(), 2);
    EXPECT_EQ(text(back[0]), "p");
    EXPECT_EQ(text(back[1]), "q");
}

TEST(PreferenceValueText, SmallStringMaps) {
    krel::small_string_map map;
    map.set(krel::string(" my key"), krel::string("a=b;c "));
    map.set(krel::string("plain"), krel::string("x+y"));
    const krel::string written = ValueText<krel::small_string_map>::format(map);
    // Blanks, =, ; and + are percent-encoded, so no separator in the text comes from a key or
    // value. Each entry ends with its own semicolon, the last one included.
    EXPECT_EQ(text(written), "%20my%20key=a%3Db%3Bc%20;plain=x%2By;");
    // Trimming on the way in costs nothing that format wrote: the outer blanks of the key and
    // value are %20 at that point and are decoded afterwards.
    const auto back = ValueText<krel::small_string_map>::parse(written.view());
    ASSERT_EQ(back.size(), 2);
    EXPECT_EQ(text(*back.find(krel::string_ref(" my key"))), "a=b;c ");
    EXPECT_EQ(text(*back.find(krel::string_ref("plain"))), "x+y");

    // A part without "=" is skipped, one beginning with "=" gives the empty key, "+" stays "+", a
    // later key replaces an earlier one, blanks around parts and halves go.
    const auto read = ValueText<krel::small_string_map>::parse(" lone ; =v ; a = 1+2 ;;a=3;b=%41");
    // Left over are the empty key with v, a with 3 and b with A; lone and the empty part between
    // the two semicolons give nothing.
    ASSERT_EQ(read.size(), 3);
    EXPECT_EQ(text(*read.find(krel::string_ref(""))), "v");
    EXPECT_EQ(text(*read.find(krel::string_ref("a"))), "3");
    EXPECT_EQ(text(*read.find(krel::string_ref("b"))), "A");
    EXPECT_EQ(ValueText<krel::small_string_map>::parse("a=1+2").find(krel::string_ref("a"))->view(),
              krel::string_ref("1+2"));
}

TEST(PreferenceValueText, BlobsXmlAndPaths) {
    krel::array<unsigned char> bytes;
    for (unsigned char b : {0x00, 0xFF, 0x10, 0x20})
        bytes.push_back(b);
    const krel::string encoded = ValueText<krel::array<unsigned char>>::format(bytes);
    // Base64 packs three bytes into four characters: 00 FF 10 gives AP8Q, and the single byte 20
    // gives IA with two padding signs.
    EXPECT_EQ(text(encoded), "AP8QIA==");
    EXPECT_TRUE(ValueText<krel::array<unsigned char>>::parse(encoded.view()) == bytes.view());
    // A single stray character after valid data drops the whole blob; there is no partial result.
    EXPECT_EQ(ValueText<krel::array<unsigned char>>::parse("AP8QIA==!").size(), 0);
    EXPECT_EQ(ValueText<krel::array<unsigned char>>::parse("A").size(), 0);

    const krel::xml::tree doc = ValueText<krel::xml::tree>::parse("<a x=\"1\"><b>t&amp;</b></a>");
    EXPECT_EQ(str(doc.name.view()), "a");
    EXPECT_EQ(text(ValueText<krel::xml::tree>::format(doc)), "<a x=\"1\"><b>t&amp;</b></a>");
    // Malformed XML and an empty text both read as an empty tree, without an exception.
    EXPECT_TRUE(ValueText<krel::xml::tree>::parse("<a><b></a>").empty());
    EXPECT_TRUE(ValueText<krel::xml::tree>::parse("").empty());

    const auto path = ValueText<krel::filesystem2::path>::parse("/home/user/Data");
    EXPECT_EQ(path.segment_count(), 3);
    EXPECT_EQ(text(ValueText<krel::filesystem2::path>::format(path)), "/home/user/Data");
}

TEST(PreferenceValueText, StringEnumerations) {
    EXPECT_EQ(str(ValueText<QuickdialMode>::typeName()), "StringEnum<QuickdialMode>");
    EXPECT_EQ(str(ValueText<krel::array<ContactSourceType>>::typeName()), "array<StringEnum<ContactSourceType>>");
    EXPECT_EQ(ValueText<QuickdialMode>::parse("EDITABLE").value(), 3);
    EXPECT_EQ(ValueText<QuickdialMode>::parse("readOnly").value(), 1);
    // Enumerations have no fallback: an unknown or empty text throws, where a number would read 0.
    // Reading a key of such a type can therefore throw as well.
    EXPECT_THROW(ValueText<QuickdialMode>::parse(""), krel::string_enum::invalid_string_enum_value_exception);
    EXPECT_THROW(ValueText<QuickdialMode>::parse("locked"), krel::string_enum::invalid_string_enum_value_exception);
    EXPECT_THROW(ValueText<QuickdialMode>::format(QuickdialMode(9)),
                 krel::string_enum::invalid_string_enum_value_exception);
    EXPECT_EQ(text(ValueText<Rurezizer::PreferenceKeys::Data::ShowSmsTabPolicy>::format(
                  Rurezizer::PreferenceKeys::Data::ShowSmsTabPolicy::automatic())),
              "auto");

    // Items are trimmed and matched without regard to case; DAV is written back as dav, the name's
    // own spelling.
    const auto sources = ValueText<krel::array<ContactSourceType>>::parse("ab, DAV ,qd");
    ASSERT_EQ(sources.size(), 3);
    EXPECT_EQ(sources[1].value(), 5);
    EXPECT_EQ(text(ValueText<krel::array<ContactSourceType>>::format(sources)), "ab,dav,qd");
    // One bad item, here the empty one between the commas, fails the whole list.
    EXPECT_THROW(ValueText<krel::array<ContactSourceType>>::parse("ab,,qd"),
                 krel::string_enum::invalid_string_enum_value_exception);
}

// What a stored text reads as, written again and read back, writes the same text: a value survives
// any number of saves once it has been read (the cases also seed the text fuzz target).
template <class T> std::string rewritten(const char* stored) {
    // The comparison is with the first rewriting, not with the stored text, since reading may
    // already normalise: 3.75volts becomes 3.750000 and stays so.
    const krel::string once = ValueText<T>::format(ValueText<T>::parse(stored));
    const krel::string twice = ValueText<T>::format(ValueText<T>::parse(once.view()));
    EXPECT_EQ(text(twice), text(once)) << stored;
    return text(once);
}

TEST(PreferenceValueText, ValuesSurviveRewriting) {
    const struct {
        unsigned char selector;
        const char* text;
    } seeds[] = {
        {prefs_fuzz::text_double, "3.75volts"}, {prefs_fuzz::text_double, "-1e400"}, {prefs_fuzz::text_double, "0x1p3"},
        {prefs_fuzz::text_list, " a , ,b  "}, {prefs_fuzz::text_list, ","}, {prefs_fuzz::text_list, " "},
        {prefs_fuzz::text_map, " lone ; =v ; a = 1+2 ;;a=3;b=%41"}, {prefs_fuzz::text_map, "%20my%20key=a%3Db%3Bc%20;"},
        {prefs_fuzz::text_blob, "AP8QIA=="}, {prefs_fuzz::text_blob, "AP8QIA==!"},
        {prefs_fuzz::text_xml, "<a x=\"1\"><b>t&amp;</b></a>"}, {prefs_fuzz::text_xml, "<a><b></a>"},
        {prefs_fuzz::text_path, "/home/user//Data/"}, {prefs_fuzz::text_enum, "EDITABLE"}, {prefs_fuzz::text_enum, "locked"},
        {prefs_fuzz::text_enum_list, "ab, DAV ,qd"}, {prefs_fuzz::text_enum_list, "ab,,qd"},
    };
    for (const auto& seed : seeds) {
        SCOPED_TRACE(seed.text);
        record_fuzz_seed("preference_text_fuzz", fuzz_prefix(seed.selector), seed.text);
        switch (seed.selector) {
        case prefs_fuzz::text_double: rewritten<double>(seed.text); break;
        case prefs_fuzz::text_list: rewritten<krel::array<krel::string>>(seed.text); break;
        case prefs_fuzz::text_map: rewritten<krel::small_string_map>(seed.text); break;
        case prefs_fuzz::text_blob: rewritten<krel::array<unsigned char>>(seed.text); break;
        case prefs_fuzz::text_xml: rewritten<krel::xml::tree>(seed.text); break;
        case prefs_fuzz::text_path: rewritten<krel::filesystem2::path>(seed.text); break;
        // The enumeration cases are recorded as seeds but not rewritten: two of them, locked and
        // ab,,qd, throw when read.
        default: break;
        }
    }
    // Too large for a double, the number reads as minus infinity, and the text -inf reads back as
    // the same value.
    EXPECT_EQ(rewritten<double>("-1e400"), "-inf");
    EXPECT_EQ(rewritten<double>("0x1p3"), "8.000000");
    EXPECT_EQ(rewritten<krel::array<krel::string>>(" "), "");
    // The length is passed because the NUL between the allowed texts and the list would end a
    // plain C string.
    record_fuzz_seed("preference_text_fuzz", fuzz_prefix(prefs_fuzz::text_collection), std::string("a,b\0a, b", 9));
    record_fuzz_seed("preference_text_fuzz", fuzz_prefix(prefs_fuzz::text_collection), std::string("a\0a,,b", 7));
}

TEST(PreferenceValueText, ValueTypesOfOtherSubsystems) {
    using Rurezizer::IncomingCallsMode;
    using Rurezizer::RingerSetting;
    // Here the names are case-sensitive, and unknown texts fall back to 3, the value of off,
    // instead of throwing.
    struct {
        const char* stored;
        std::int32_t mode;
    } modes[] = {{"auto", 0}, {"push", 1}, {"keepAwake", 2}, {"off", 3}, {"localPush", 4}, {"Push", 3}, {"", 3}};
    for (const auto& c : modes) {
        SCOPED_TRACE(c.stored);
        EXPECT_EQ(ValueText<IncomingCallsMode>::parse(c.stored).value, c.mode);
    }
    EXPECT_EQ(text(ValueText<IncomingCallsMode>::format(IncomingCallsMode{2})), "keepAwake");
    EXPECT_EQ(text(ValueText<IncomingCallsMode>::format(IncomingCallsMode{7})), "off");

    // Besides the words, a setting is two digits, each one more than its part: 23 gives 1 and 2. A
    // second character that is no digit gives 0, as in 3x. Other unknown texts, 123 and Silent
    // among them, give 2 and 1, the same as 32.
    struct {
        const char* stored;
        std::int32_t first, second;
    } ringers[] = {{"", 0, 0},      {"silent", 2, 2}, {"vibrate", 1, 2}, {"full", 1, 1}, {"loud", 2, 1},
                   {"23", 1, 2},    {"11", 0, 0},     {"3x", 2, 0},      {"123", 2, 1},  {"Silent", 2, 1}};
    for (const auto& c : ringers) {
        SCOPED_TRACE(c.stored);
        const RingerSetting read = ValueText<RingerSetting>::parse(c.stored);
        EXPECT_EQ(read.first, c.first);
        EXPECT_EQ(read.second, c.second);
    }
    EXPECT_EQ(text(ValueText<RingerSetting>::format(RingerSetting{0, 0})), "11");
    EXPECT_EQ(text(ValueText<RingerSetting>::format(RingerSetting{2, 1})), "32");
    // 5 has no digit and is left out, so only the 2 for the second part remains.
    EXPECT_EQ(text(ValueText<RingerSetting>::format(RingerSetting{5, 1})), "2");
    for (std::int32_t a = 0; a <= 2; ++a)
        for (std::int32_t b = 0; b <= 2; ++b)
            EXPECT_TRUE(ValueText<RingerSetting>::parse(ValueText<RingerSetting>::format(RingerSetting{a, b}).view()) ==
                        (RingerSetting{a, b}));

    // The first question mark ends the code; what follows is the suffix, with its second question
    // mark and its letter case kept. The code is upper-cased, and its prefix runs up to the star.
    const auto code = ValueText<Rurezizer::Provisioning::Code>::parse("acme*x?Tail?more");
    EXPECT_EQ(text(code.fullText), "acme*x?Tail?more");
    EXPECT_TRUE(code.wildcard);
    EXPECT_EQ(text(code.prefix), "ACME");
    EXPECT_EQ(text(code.code), "ACME*X");
    EXPECT_EQ(text(code.suffix), "Tail?more");
    const auto plain = ValueText<Rurezizer::Provisioning::Code>::parse("pbx1");
    EXPECT_FALSE(plain.wildcard);
    EXPECT_EQ(text(plain.prefix), "PBX1");
    EXPECT_EQ(text(plain.suffix), "");
    EXPECT_EQ(text(ValueText<Rurezizer::Provisioning::Code>::format(code)), "acme*x?Tail?more");

    EXPECT_EQ(text(ValueText<Rurezizer::DialAction::Id>::parse("gsmCall").text), "gsmCall");
    EXPECT_EQ(str(ValueText<Rurezizer::DialAction::Id>::typeName()), "DialActionId");
}

// ---- keys --------------------------------------------------------------------------------------------

TEST(PreferenceKey, ReadsGoToTheStorageEveryTime) {
    MemoryContainer ring;
    Key<int> port(ring, "port", 5060);
    EXPECT_EQ(str(port.typeName().view()), "int");
    EXPECT_EQ(text(port.defaultValue()), "5060");
    EXPECT_FALSE(port.readOnly());
    // Nothing stored: the storage's text for a missing name, which reads 0.
    EXPECT_EQ(text(port.getStringValue()), "");
    // The default of 5060 plays no part in the result: the key does not step in when the storage
    // has nothing.
    EXPECT_EQ(port.getCurrentValue(), 0);
    ring.stored["port"] = "5061";
    EXPECT_EQ(port.getCurrentValue(), 5061);
    // One read for getStringValue and one for each getCurrentValue above: the key caches nothing,
    // and asking for the default costs no read.
    EXPECT_EQ(ring.reads, 3);
}

TEST(PreferenceKey, WriteStoresMarksAndNotifiesOnlyOnChange) {
    MemoryContainer ring;
    Key<bool> enabled(ring, "enabled", false);
    std::vector<std::string> published;
    // The callback adds an exclamation mark unless the observer has run exactly once more than the
    // callback has recorded. On the first change that is 1 observed against 0 published, so the
    // plain enabled=1 proves the order.
    krel::handle2 h = ring.changedKeyNames().subscribe([&](const krel::string& n) {
        // The observer ran first and the text is already stored.
        published.push_back(text(n) + "=" + ring.stored["enabled"] + (ring.observed.size() == published.size() + 1 ? "" : "!"));
    });

    enabled.setValue(true);
    EXPECT_EQ(ring.stored["enabled"], "1");
    EXPECT_TRUE(enabled.changed());
    EXPECT_EQ(ring.observed, std::vector<std::string>{"enabled+"});
    EXPECT_EQ(published, std::vector<std::string>{"enabled=1"});

    // The same text again: one read, no write, no notification; the mark stays as it was.
    enabled.clearChanged();
    const int writes = ring.writes;
    enabled.setStringValue("1");
    EXPECT_EQ(ring.writes, writes);
    EXPECT_FALSE(enabled.changed());
    EXPECT_EQ(published.size(), 1u);

    // "on" reads true as well, but is a different text: stored and published.
    enabled.setStringValue("on");
    EXPECT_TRUE(enabled.getCurrentValue());
    EXPECT_EQ(published.size(), 2u);
}

TEST(PreferenceKey, ValidatorRefusalLogsAndChangesNothing) {
    KeptEntries kept;
    MemoryContainer ring;
    Key<krel::string> mode(ring, "transport", krel::string("udp"),
                           krel::auto_ptr<KeyValidator>(new SetValidator<>({"udp", "tcp", "tls"})));
    Key<krel::string> password(ring, "natBridgePassword", krel::string(),
                               krel::auto_ptr<KeyValidator>(new SetValidator<>({"allowed"})));
    EXPECT_TRUE(mode.validateValue("tcp"));
    EXPECT_FALSE(mode.validateValue("TCP"));

    mode.setStringValue("sctp");
    password.setStringValue("hunter2");
    EXPECT_TRUE(ring.stored.empty());
    EXPECT_FALSE(mode.changed());
    EXPECT_TRUE(ring.observed.empty());

    // An override goes through the same validator, and its refusal has a message of its own.
    mode.overrideDefault("quic");
    EXPECT_EQ(text(mode.defaultValue()), "udp");

    const auto refused = kept.withMessage("Failed to validate key");
    // The refused override is not counted here, so withMessage compares whole messages: the
    // shorter one is the beginning of the other.
    ASSERT_EQ(refused.size(), 2u);
    EXPECT_EQ(refused[0]->level, 4);
    EXPECT_EQ(KeptEntries::field(*refused[0], "Key"), "transport");
    EXPECT_EQ(KeptEntries::field(*refused[0], "Value"), "sctp");
    // A secret's value never reaches the log.
    EXPECT_EQ(KeptEntries::field(*refused[1], "Key"), "natBridgePassword");
    EXPECT_EQ(KeptEntries::field(*refused[1], "Value"), "*****");
    const auto overrides = kept.withMessage("Failed to validate key override");
    ASSERT_EQ(overrides.size(), 1u);
    EXPECT_EQ(KeptEntries::field(*overrides[0], "Value"), "quic");
    // Even a refused secret lands on the sensitive list, so it is taken off for the tests that
    // follow.
    Security::SensitiveFieldsServiceImpl::instance().remove("hunter2");
}

TEST(PreferenceKey, SecretValuesJoinTheSensitiveFields) {
    auto& sensitive = Security::SensitiveFieldsServiceImpl::instance();
    MemoryContainer ring;
    ring.stored["cardDavPassword"] = "stored-secret";
    Key<krel::string> password(ring, "cardDavPassword", krel::string());
    Key<krel::string> user(ring, "cardDavUser", krel::string());
    // Read, written, or refused: each value is masked wherever a log carries it afterwards.
    (void)password.getStringValue();
    password.setStringValue("typed-secret");
    user.setStringValue("alice-visible");
    const std::string masked = text(sensitive.masked("GET /dav?p=stored-secret&q=typed-secret&u=alice-visible"));
    EXPECT_EQ(masked, "GET /dav?p=*****&q=*****&u=alice-visible");

    // No read is needed here: both the default given at construction and the overriding text are
    // on the list by the check below.
    ROKey<krel::string> token(ring, "provisionedToken", krel::string("default-token"));
    token.overrideDefault("provisioned-token");
    EXPECT_EQ(text(sensitive.masked("default-token provisioned-token")), "***** *****");

    for (const char* secret : {"stored-secret", "typed-secret", "default-token", "provisioned-token"})
        sensitive.remove(secret);
}

TEST(PreferenceKey, SecretNames) {
    // Most of the false names hold pieces of secret words: Key in Keyword and minRsaKeySize, pass
    // in Highpass and bypass, pin in pinned. A plain search for those pieces would mask ordinary
    // settings too.
    struct {
        const char* name;
        bool secret;
    } cases[] = {
        {"natBridgePassword", true},       {"cardDavPassword", true},  {"googleRefreshToken", true},
        {"googleClientSecret", true},      {"webAccessPIN", true},     {"encryptionKey", true},
        {"office365AuthorizationCode", true}, {"localPelsoCommProtectionKey", true},
        {"wsContactsKeywordMapping", false}, {"inputHighpassCutoff", false}, {"bypassEnhancements", false},
        {"minRsaKeySize", false},          {"pinnedContacts", false},  {"port", false},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        EXPECT_EQ(isSecretKeyName(c.name), c.secret);
    }
}

TEST(PreferenceKey, ReadOnlyKeyChangesOnlyByOverride) {
    MemoryContainer ring;
    ROKey<krel::string> brand(ring, "brand", krel::string("Acme"),
                              krel::auto_ptr<KeyValidator>(new SetValidator<>({"Acme", "Other"})));
    EXPECT_TRUE(brand.readOnly());
    // Ignored without an error, even though the validator would accept the text.
    brand.setStringValue("Other");
    EXPECT_EQ(text(brand.getStringValue()), "Acme");
    // A read-only key answers from its default and leaves the storage alone, so both counters are
    // still 0.
    EXPECT_EQ(ring.writes + ring.reads, 0);

    // Overriding with the current default is no change, and the refused text after it is none
    // either; the observer first runs for Other.
    brand.overrideDefault("Acme");
    EXPECT_TRUE(ring.observed.empty());
    brand.overrideDefault("Nope");
    EXPECT_TRUE(ring.observed.empty());
    brand.overrideDefault("Other");
    EXPECT_EQ(ring.observed, std::vector<std::string>{"brand+"});
    EXPECT_EQ(text(brand.getStringValue()), "Other");
    EXPECT_TRUE(brand.changed());
}

// A deferred default is worked out once, at the first read through any of the key's ways in; an
// override compares with it as with any default, a failing computation names the key and is not
// retried, and a secret key's computed text is masked like any of its values.
TEST(PreferenceKey, ADeferredDefaultIsComputedAtTheFirstReadOnly) {
    MemoryContainer ring;
    // Shared by the first three keys, so the expected number grows by one for each key whose
    // default is computed: 1, 2, then 3.
    int calls = 0;
    ROKey<int> code(ring, "code", DeferredDefault<int>{[&calls] {
        ++calls;
        return 43;
    }});
    EXPECT_EQ(calls, 0);
    EXPECT_EQ(code.getCurrentValue(), 43);
    EXPECT_EQ(text(code.defaultValue()), "43");
    EXPECT_EQ(text(code.getStringValue()), "43");
    EXPECT_EQ(calls, 1);

    ROKey<int> overridden(ring, "overridden", DeferredDefault<int>{[&calls] {
        ++calls;
        return 7;
    }});
    // The default has to be known to see whether the override changes it, so this call computes
    // it. The text is equal, hence no mark.
    overridden.overrideDefault("7");
    EXPECT_EQ(calls, 2);
    EXPECT_FALSE(overridden.changed());
    overridden.overrideDefault("8");
    EXPECT_TRUE(overridden.changed());
    EXPECT_EQ(overridden.getCurrentValue(), 8);
    EXPECT_EQ(calls, 2);

    ROKey<krel::string> failing(ring, "failing", DeferredDefault<krel::string>{[&calls]() -> krel::string {
        ++calls;
        krel::raise(krel::io_exception("no tables"), KREL_LOCATION);
    }});
    try {
        (void)failing.getStringValue();
        ADD_FAILURE() << "no exception";
    } catch (const krel::exception& e) {
        EXPECT_NE(text(e.to_string()).find("getting value of key failing"), std::string::npos);
    }
    // The failure is raised once; after that the key reads as the empty text and the count stays
    // at 3.
    EXPECT_EQ(text(failing.getStringValue()), "");
    EXPECT_EQ(calls, 3);

    auto& sensitive = Security::SensitiveFieldsServiceImpl::instance();
    ROKey<krel::string> token(ring, "deferredToken",
                              DeferredDefault<krel::string>{[] { return krel::string("computed-token"); }});
    // Creating the key is not enough to mask the text, because it has not been computed yet.
    EXPECT_EQ(text(sensitive.masked("computed-token")), "computed-token");
    (void)token.getStringValue();
    EXPECT_EQ(text(sensitive.masked("computed-token")), "*****");
    sensitive.remove("computed-token");
}

TEST(PreferenceKey, OverrideOfReadWriteKeyChangesOnlyTheDefault) {
    MemoryContainer ring;
    Key<int> timeout(ring, "timeout", 30);
    ring.stored["timeout"] = "45";
    // A read-write key reads the stored 45 whatever its default, so replacing the default is no
    // change of value: no mark and no observer call.
    timeout.overrideDefault("60");
    EXPECT_EQ(text(timeout.defaultValue()), "60");
    EXPECT_EQ(timeout.getCurrentValue(), 45);
    EXPECT_FALSE(timeout.changed());
    EXPECT_TRUE(ring.observed.empty());
}

TEST(PreferenceKey, FailuresCarryTheKeysName) {
    MemoryContainer ring;
    // A default that cannot be formatted fails the construction and registers nothing.
    try {
        // 1e30 takes 31 digits, the point and six decimals, 38 characters against a limit of 31.
        Key<double> huge(ring, "huge", 1e30);
        FAIL() << "constructed";
    } catch (const krel::exception& e) {
        const auto notes = e.context_texts();
        ASSERT_EQ(notes.size(), 1);
        EXPECT_EQ(text(notes[0]), "creating key huge");
    }
    EXPECT_EQ(ring.findKey("huge"), nullptr);

    Key<double> gain(ring, "gain", 1.0);
    try {
        // The value is formatted before anything is written, so a failure here leaves the storage
        // as it was.
        gain.setValue(1e25);
        FAIL() << "written";
    } catch (const krel::exception& e) {
        EXPECT_EQ(text(e.context_texts()[0]), "setting value of key gain");
    }
    EXPECT_EQ(ring.writes, 0);

    Key<QuickdialMode> mode(ring, "quickdialMode", QuickdialMode::editable());
    ring.stored["quickdialMode"] = "sideways";
    try {
        (void)mode.getCurrentValue();
        FAIL() << "read";
    } catch (const krel::string_enum::invalid_string_enum_value_exception&) {
    }
    ring.stored["quickdialMode"] = "EDITABLE";
    EXPECT_EQ(mode.getCurrentValue(), QuickdialMode::editable());
}

class ThrowingStorage final : public MemoryContainer {
public:
    krel::string readValue(krel::string_ref, const BasicKey&) override {
        krel::raise(krel::io_exception("storage gone"), KREL_LOCATION);
    }
};

TEST(PreferenceKey, StorageFailureNamesTheKey) {
    ThrowingStorage ring;
    Key<krel::string> user(ring, "user", krel::string());
    try {
        user.setStringValue("x");
        FAIL();
    } catch (const krel::io_exception& e) {
        // The write fails on reading, since the key first fetches the stored text to see whether
        // anything changes; hence the note speaks of getting, not setting.
        EXPECT_EQ(text(e.context_texts()[0]), "getting value of key user");
    }
}

TEST(PreferenceKey, BaseFormOfTheTextStreamGivesOneValue) {
    // Overrides only the two text methods, so the stream tested is the one BasicKey supplies.
    class Plain final : public BasicKey {
    public:
        Plain() : BasicKey("string", "plain", krel::string("v"), true) {}
        krel::string getStringValue() const override { return _defaultValue; }
        void setStringValue(krel::string_ref) override {}
    } plain;
    std::vector<std::string> got;
    bool completed = false;
    // The value and the completion both arrive before subscribe returns, so the checks need no
    // waiting.
    krel::handle2 h = plain.getStringValueOnBelt().subscribe(
        krel::belts::consumer<krel::string>::build()
            .on_next([&](const krel::string& v) { got.push_back(text(v)); })
            .on_complete([&] { completed = true; }));
    EXPECT_EQ(got, std::vector<std::string>{"v"});
    EXPECT_TRUE(completed);
}

// ---- validators --------------------------------------------------------------------------------------

TEST(PreferenceKeyValidators, SetCollectionAndEnum) {
    const SetValidator<> set({"tls", "udp", "tcp", "udp", "tc"});
    // Five texts with udp twice leave four, sorted by bytes: tc, tcp, tls, udp.
    ASSERT_EQ(set.texts().size(), 4);
    EXPECT_EQ(text(set.texts()[0]), "tc");
    EXPECT_EQ(text(set.texts()[1]), "tcp");
    EXPECT_TRUE(set.validate("udp"));
    EXPECT_FALSE(set.validate("UDP"));
    EXPECT_FALSE(set.validate(""));

    // The first argument decides whether an empty text passes. Items are trimmed and put to the
    // inner validator; the empty item in a,,b fails because the set does not hold it.
    const CollectionValidator list(true, krel::auto_ptr<KeyValidator>(new SetValidator<>({"a", "b"})));
    EXPECT_TRUE(list.validate(""));
    EXPECT_TRUE(list.validate("a, b"));
    EXPECT_TRUE(list.validate(" b ,a"));
    EXPECT_FALSE(list.validate("a,,b"));
    EXPECT_FALSE(list.validate("a,c"));
    const CollectionValidator strict(false, krel::auto_ptr<KeyValidator>(new SetValidator<>({"a"})));
    EXPECT_FALSE(strict.validate(""));
    // Without an item validator there is nothing to ask, so the constructor refuses.
    EXPECT_THROW(CollectionValidator(true, krel::auto_ptr<KeyValidator>()), krel::general_exception);

    const StringEnumValidator<QuickdialMode> mode;
    EXPECT_TRUE(mode.validate("blfReadOnly"));
    EXPECT_TRUE(mode.validate("BLFREADONLY"));
    EXPECT_FALSE(mode.validate("blf"));
    EXPECT_FALSE(mode.validate(""));
}

// ---- containers ---------------------------------------------------------------------------------------

TEST(PreferenceKeyContainer, FindsByExactNameAndWalksInByteOrder) {
    MemoryContainer ring;
    Key<int> b(ring, "b", 0);
    Key<int> ab(ring, "ab", 0);
    Key<int> a(ring, "a", 0);
    Key<int> upper(ring, "B", 0);
    EXPECT_EQ(ring.findKey("a"), &a);
    EXPECT_EQ(ring.findKey("A"), nullptr);
    EXPECT_EQ(ring.findKey("B"), &upper);
    std::vector<std::string> names;
    ring.forEachKey([&](const BasicKey& k) { names.push_back(text(k.name())); });
    // Upper-case letters have smaller byte values than lower-case ones, so B precedes a, and a
    // precedes the longer ab.
    EXPECT_EQ(names, (std::vector<std::string>{"B", "a", "ab", "b"}));
    // An empty callback is refused outright instead of being passed over in silence.
    EXPECT_THROW(ring.forEachKey(krel::callback<void(const BasicKey&)>()), krel::general_exception);

    a.setValue(1);
    b.setValue(2);
    EXPECT_TRUE(a.changed() && b.changed());
    ring.clearChangedMarks();
    EXPECT_FALSE(a.changed() || b.changed());
}

TEST(PreferenceKeyContainer, SameNameInTwoSetsSharesTheStoredText) {
    MemoryContainer ring;
    Key<krel::string> first(ring, "shared", krel::string());
    Key<krel::string> second(ring, "shared", krel::string());
    // The name leads to the key registered last; the earlier one still works, because both read
    // and write under the name and not through the lookup.
    EXPECT_EQ(ring.findKey("shared"), &second);
    first.setStringValue("x");
    EXPECT_EQ(text(second.getStringValue()), "x");
}

TEST(PreferenceKeyContainer, DestroyedKeysLeaveTheRing) {
    MemoryContainer ring;
    Key<int> kept(ring, "kept", 0);
    {
        Key<int> older(ring, "name", 0);
        {
            Key<int> newer(ring, "name", 0);
        }
        // The newer key was the one found under the name; once it is gone nothing is.
        EXPECT_EQ(ring.findKey("name"), nullptr);
    }
    EXPECT_EQ(ring.keyCount(), 1);
    int visited = 0;
    ring.forEachKey([&](const BasicKey&) { ++visited; });
    EXPECT_EQ(visited, 1);
}

TEST(PreferenceKeyContainer, NotificationWithoutSubscribersStillRunsTheObserver) {
    MemoryContainer ring;
    Key<int> k(ring, "k", 0);
    k.setValue(1);
    EXPECT_EQ(ring.observed, std::vector<std::string>{"k+"});
    std::vector<std::string> late;
    krel::handle2 h = ring.changedKeyNames().subscribe([&](const krel::string& n) { late.push_back(text(n)); });
    // Names published before the subscription are not replayed.
    EXPECT_TRUE(late.empty());
    // Marking alone notifies; no new text has to be set.
    k.markChanged();
    EXPECT_EQ(late, std::vector<std::string>{"k"});
}

} // namespace
