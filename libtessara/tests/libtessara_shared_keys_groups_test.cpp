/*
 * Checks the key groups that a LibtessaraSharedKeys set registers behind its main table, and the
 * AuthType enum that one of their keys holds. The tests build a whole set on a container that
 * either records registration and removal or keeps texts in memory, then compare it with the
 * expected rows of groupKeyTable. One test uses the real settings file instead and reopens it to
 * see that written values survive. The container is declared before the key set throughout,
 * because the set's destructor still takes its keys out of it.
 */
#include "shared/PreferenceKeys/LibtessaraSharedKeysGroups.h"

#include <algorithm>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "krel_exception.h"
#include "krel_string_enum.h"

#include "shared/Keychain/Impl/KeychainServiceImpl_Fixed.h"
#include "shared/PreferenceKeys/LibtessaraSharedKeys.h"
#include "shared/PreferenceKeys/Settings.h"
#include "shared/WebService/WebServiceDefinition.h"

#include "fuzz_seed_support.h"
#include "preference_keys_test_support.h"
#include "shared_key_groups_table.h"
#include "storage_test_support.h"

namespace {

using prefs_test::str;
using Rurezizer::PreferenceKeys::LibtessaraSharedKeys;
using Rurezizer::WebService::AuthType;
using shared_keys_test::groupKeyTable;
using shared_keys_test::GroupRow;
using shared_keys_test::groupStarts;

// Kept as a signed int because it is subtracted from iterators and from a signed key count below,
// where an unsigned size could wrap around.
constexpr int groupKeyCount = static_cast<int>(std::size(groupKeyTable));

using prefs_test::RecordingContainer;

// The set keeps working against the ring until it is destroyed, so the ring must outlive the
// returned pointer. The empty second argument stands for no telephony service; nothing in the
// groups tested here needs one.
krel::auto_ptr<LibtessaraSharedKeys> build(PreferenceKeys::KeyRing& ring) {
    return krel::auto_ptr<LibtessaraSharedKeys>(new LibtessaraSharedKeys(ring, {}));
}

// Every key holds its default text, as after the settings file's first load, which writes the
// default of every key it did not find.
void storeDefaults(prefs_test::MemoryContainer& ring) {
    // Writes straight into the stored map, past the keys' own setters. Validators are therefore
    // not asked, the container's write counter does not move, and a text already stored under a
    // key's name is replaced.
    ring.forEachKey([&](const PreferenceKeys::BasicKey& key) {
        ring.stored[str(key.name().view())] = str(key.defaultValue().view());
    });
}

// The number of keys the main table registers before the groups.
int mainTableKeyCount() {
    // Derives the count from a complete throwaway set, so the tests here need no number of their
    // own to keep in step when the main table grows. The count is only right as long as
    // groupKeyTable lists all the group keys.
    RecordingContainer ring;
    const auto keys = build(ring);
    return static_cast<int>(ring.order.size()) - groupKeyCount;
}

// Looks at the last groupKeyCount names the ring recorded. Reordering groups, or adding a key to
// the set without a row in the table, shifts this tail and fails the comparison at the end.
TEST(LibtessaraSharedKeyGroups, EveryGroupKeyHasItsNameTypeAndDefaultAndTheGroupsCloseTheSetInOrder) {
    RecordingContainer ring;
    const auto keys = build(ring);
    // Must be fatal: with fewer recorded names than rows, the iterator arithmetic on the next line
    // would step before the beginning of the vector.
    ASSERT_GE(ring.order.size(), std::size(groupKeyTable));
    const std::vector<std::string> tail(ring.order.end() - groupKeyCount, ring.order.end());
    std::vector<std::string> expected;
    // A text no validator of the set lists: only keys with a validator refuse it.
    const krel::string stranger("\x01not one of them");
    // Collects the expected names in the same pass as the checks on each key. A missing key ends
    // the test at the null check, before anything is read through the pointer.
    for (const GroupRow& row : groupKeyTable) {
        SCOPED_TRACE(row.name);
        expected.push_back(row.name);
        PreferenceKeys::BasicKey* key = ring.findKey(krel::string_ref(row.name));
        ASSERT_NE(key, nullptr);
        EXPECT_EQ(str(key->typeName().view()), row.type);
        EXPECT_FALSE(key->readOnly());
        EXPECT_EQ(str(key->defaultValue().view()), row.defaultText);
        // A row marked as validated must refuse the stranger text, and a row without the mark must
        // accept it. A validator that was added or lost shows up either way.
        EXPECT_EQ(key->validateValue(stranger), !row.validated);
        // A default its own validator refused would be rejected by the settings file's first save.
        EXPECT_TRUE(key->validateValue(key->defaultValue()));
    }
    // Compares both content and order, so two swapped keys fail here even though each was found by
    // name above.
    EXPECT_EQ(tail, expected);
    EXPECT_EQ(ring.keyCount(), static_cast<std::int32_t>(ring.order.size()));
}

// Set membership compares exact texts: no case folding, no trimming, no prefix or list matching.
TEST(LibtessaraSharedKeyGroups, MethodContentTypeAndStateKeysAcceptExactlyTheirTexts) {
    prefs_test::MemoryContainer ring;
    const auto keys = build(ring);
    // Three request groups whose method keys accept the same texts: empty, GET or POST. The
    // uploader's method has a different set and is checked further down.
    const PreferenceKeys::BasicKey* const getOrPostKeys[] = {
        &keys->wsContacts.method, &keys->globalExtProv.method, &keys->msgActivation.endpoint.method};
    struct Case {
        const char* text;
        bool accepted;
    };
    // The refused texts probe near misses: other letter case, blanks or a line feed at the ends, a
    // prefix such as GE, two methods run together or joined by a comma, and a UTF-8 letter in
    // front.
    const Case getOrPost[] = {
        {"", true},          {"GET", true},   {"POST", true},    {"PUT", false},         {"get", false},
        {"Post", false},     {" GET", false}, {"GET ", false},   {"GET\n", false},       {"GETPOST", false},
        {"GET,POST", false}, {"GE", false},   {"DELETE", false}, {"\xC3\x89GET", false},
    };
    for (const PreferenceKeys::BasicKey* key : getOrPostKeys)
        for (const Case& c : getOrPost) {
            SCOPED_TRACE(str(key->name().view()) + " <- \"" + c.text + "\"");
            // The seed is the key name, one zero byte and the text; globalExtProvMethod with GET
            // gives 19 + 1 + 3 = 23 bytes. The zero byte comes from std::string(1, '\0') because a
            // literal "\0" would be appended as an empty C string and the separator would vanish.
            record_fuzz_seed("shared_keys_fuzz", str(key->name().view()) + std::string(1, '\0') + c.text);
            EXPECT_EQ(key->validateValue(krel::string(c.text)), c.accepted);
        }

    // A NUL inside the text does not end it.
    EXPECT_FALSE(keys->wsContacts.method.validateValue(krel::string(krel::string_ref("GET\0X", 5))));
    // The length 7 is passed explicitly so that the zero byte after the six letters is part of the
    // text. Built from the plain C string, the value would be the accepted word active and the
    // check would prove nothing.
    EXPECT_FALSE(keys->msgActivation.state.validateValue(krel::string(krel::string_ref("active\0", 7))));

    // Rows refer to the keys through their common base, which lets keys of different groups and
    // value types share one table. The references stay good as long as the key set above lives.
    const struct {
        const PreferenceKeys::BasicKey& key;
        const char* text;
        bool accepted;
    } cases[] = {
        {keys->callRecordingsUploader.method, "POST", true},
        {keys->callRecordingsUploader.method, "PUT", true},
        {keys->callRecordingsUploader.method, "", false},
        {keys->callRecordingsUploader.method, "GET", false},
        {keys->callRecordingsUploader.method, "put", false},
        {keys->callRecordingsUploader.method, "POST ", false},
        {keys->callRecordingsUploader.contentType, "audio/wav", true},
        {keys->callRecordingsUploader.contentType, "multipart/form-data", true},
        {keys->callRecordingsUploader.contentType, "", false},
        {keys->callRecordingsUploader.contentType, "audio/WAV", false},
        {keys->callRecordingsUploader.contentType, "Audio/wav", false},
        {keys->callRecordingsUploader.contentType, "audio/wav; codecs=1", false},
        {keys->callRecordingsUploader.contentType, "multipart/form-data; boundary=x", false},
        {keys->callRecordingsUploader.contentType, "audio/wav,multipart/form-data", false},
        {keys->msgActivation.state, "unknown", true},
        {keys->msgActivation.state, "disabled", true},
        {keys->msgActivation.state, "active", true},
        {keys->msgActivation.state, "inactive", true},
        {keys->msgActivation.state, "Active", false},
        {keys->msgActivation.state, "INACTIVE", false},
        {keys->msgActivation.state, "", false},
        {keys->msgActivation.state, "active ", false},
        {keys->msgActivation.state, "pending", false},
        // The other request groups take any content type; the HTTP layer chooses one when it is empty.
        {keys->wsContacts.contentType, "application/json; charset=utf-8", true},
        {keys->globalExtProv.contentType, "", true},
        // The authentication type has no validator: whatever provisioning wrote reaches the reader,
        // which decides what an unknown name means.
        {keys->wsContacts.authType, "digest", true},
        {keys->wsContacts.authType, "kerberos", true},
    };
    // The trace names key and text together, since the same text occurs in rows with opposite
    // results: GET is refused for the uploader's method but accepted by the other request groups.
    for (const auto& c : cases) {
        SCOPED_TRACE(str(c.key.name().view()) + " <- \"" + c.text + "\"");
        record_fuzz_seed("shared_keys_fuzz", str(c.key.name().view()) + std::string(1, '\0') + c.text);
        EXPECT_EQ(c.key.validateValue(krel::string(c.text)), c.accepted);
    }
}

// Starts from stored defaults so that a refused write has something to preserve. The write counter
// is read after the defaults are in place and must stand still through the four refusals. PUT is
// refused for one method key and accepted for another, which shows that each key applies its own
// set of texts.
TEST(LibtessaraSharedKeyGroups, ARefusedWriteKeepsTheStoredTextAndAnAcceptedOneIsStored) {
    prefs_test::MemoryContainer ring;
    const auto keys = build(ring);
    storeDefaults(ring);
    const int writes = ring.writes;
    keys->callRecordingsUploader.method.setStringValue("");
    keys->callRecordingsUploader.contentType.setStringValue("audio/WAV");
    keys->msgActivation.state.setStringValue("Active");
    keys->globalExtProv.method.setStringValue("PUT");
    EXPECT_EQ(ring.writes, writes);
    EXPECT_EQ(ring.stored["callRecordingsUploaderMethod"], "POST");
    EXPECT_EQ(ring.stored["callRecordingsUploaderContentType"], "audio/wav");
    EXPECT_EQ(ring.stored["msgActivationState"], "unknown");
    EXPECT_EQ(ring.stored["globalExtProvMethod"], "");

    // The same keys now get texts from their sets, which shows that the refusals above came from
    // the values and not from keys that cannot be written.
    keys->callRecordingsUploader.method.setStringValue("PUT");
    keys->msgActivation.state.setStringValue("inactive");
    keys->globalExtProv.method.setStringValue("GET");
    keys->wsContacts.authType.setStringValue("digest");
    // The value is more than 800 times the largest 32-bit signed integer, 2'147'483'647, so a
    // narrower key or a narrowing conversion on the way to the text and back would change it.
    keys->serverCallLog.voicemails.lastRefreshedAt.setValue(1'767'225'600'123LL);
    // The bytes include zero and values above 0x7F. A text form that stopped at a zero byte or
    // mistook high bytes for characters would not give the same array back.
    const krel::array<unsigned char> protection{0x00, 0xFF, 0x10, 0x80};
    keys->localPelso.commProtectionKey.setValue(protection);
    EXPECT_EQ(ring.stored["callRecordingsUploaderMethod"], "PUT");
    EXPECT_EQ(ring.stored["msgActivationState"], "inactive");
    EXPECT_EQ(ring.stored["globalExtProvMethod"], "GET");
    // Written as text and read as a typed value, so this also covers the parsing of the
    // authentication name.
    EXPECT_EQ(keys->wsContacts.authType.getCurrentValue(), AuthType::digest());
    EXPECT_EQ(ring.stored["wsContactsAuthType"], "digest");
    // 64-bit: a time in milliseconds past 2038 keeps its high bits.
    EXPECT_EQ(keys->serverCallLog.voicemails.lastRefreshedAt.getCurrentValue(), 1'767'225'600'123LL);
    // Calls and voicemails have fields of the same names. The write to voicemails must leave the
    // one for calls at its default of 0, which would fail if both shared one stored name.
    EXPECT_EQ(keys->serverCallLog.calls.lastRefreshedAt.getCurrentValue(), 0LL);
    EXPECT_EQ(keys->localPelso.commProtectionKey.getCurrentValue(), protection);
}

// Reads the defaults through the storage instead of from the keys, so each default text has to
// parse back into the value that callers expect.
TEST(LibtessaraSharedKeyGroups, AStorageFilledWithTheDefaultsReadsTheTypedDefaults) {
    prefs_test::MemoryContainer ring;
    const auto keys = build(ring);
    storeDefaults(ring);
    const struct {
        // The reference is to the read-write int key type, so a key that changed to another type
        // would no longer compile here.
        const PreferenceKeys::Key<int>& key;
        int value;
    } numbers[] = {
        {keys->serverCallLog.calls.initialFetchSize, 1000},
        {keys->serverCallLog.voicemails.initialFetchSize, 1000},
        {keys->serverCallLog.calls.autoRefreshSeconds, 900},
        {keys->serverCallLog.voicemails.autoRefreshSeconds, 900},
        {keys->cardDav.refresh, 180},
        {keys->wsContacts.refresh, 180},
        {keys->office365.refresh, 3600},
        {keys->google.refresh, 3600},
        {keys->bsftContacts.refresh, 3600},
        {keys->localPelso.listeningPort, 4998},
        {keys->localPelso.httpListeningPort, 5000},
        {keys->wsContacts.timeout, 0},
        {keys->globalExtProv.timeout, 30},
        {keys->msgActivation.endpoint.timeout, 30},
        {keys->callRecordingsUploader.timeout, 30},
    };
    for (const auto& n : numbers)
        EXPECT_EQ(n.key.getCurrentValue(), n.value) << str(n.key.name().view());

    EXPECT_EQ(keys->wsContacts.authType.getCurrentValue(), AuthType::defaultAuth());
    EXPECT_EQ(str(keys->wsContacts.nodeName.getStringValue().view()), "contact");
    // An empty stored text must parse to an empty map, not to a map with one blank entry.
    EXPECT_EQ(keys->office365.contactsDeltaUpdateToken.getCurrentValue().size(), 0);
    EXPECT_EQ(keys->office365.calendarEventsDeltaUpdateToken.getCurrentValue().size(), 0);
    EXPECT_TRUE(keys->natBridge.receipt.getCurrentValue().empty());
    EXPECT_FALSE(keys->blf.contactsEnabled.getCurrentValue());

    const std::string headers = str(keys->callRecordingsUploader.customHeaders.getStringValue().view());
    // The seven lines below hold 18 + 23 + 21 + 28 + 19 + 28 + 21 = 158 characters, and six line
    // feeds between them make 164. A trailing line feed would already break this count.
    EXPECT_EQ(headers.size(), 164u);
    std::vector<std::string> lines;
    // Splits at line feeds and also keeps the piece after the last one. The first feed is at index
    // 18, so the first line is characters 0 to 17 and the search goes on from 19. The exit test
    // comes before from is advanced, because npos + 1 would wrap to 0 and restart the search.
    for (std::size_t from = 0;;) {
        const std::size_t feed = headers.find('\n', from);
        lines.push_back(headers.substr(from, feed == std::string::npos ? std::string::npos : feed - from));
        if (feed == std::string::npos)
            break;
        from = feed + 1;
    }
    EXPECT_EQ(lines, (std::vector<std::string>{"X-CallId:%call_id%", "X-Direction:%direction%",
                                               "X-DateTime:%datetime%", "X-ContactName:%contact_name%",
                                               "X-Account:%account%", "X-ContentType:%content_type%",
                                               "X-FileName:%filename%"}));
}

// The settings file as the container: a fresh file takes every group default, and what was written
// comes back after a restart byte for byte, line feeds, bytes and map entries included.
TEST(LibtessaraSharedKeyGroups, TheSettingsFileKeepsGroupDefaultsAndWritesAcrossARestart) {
    static const unsigned char secret[] = "the master secret of the group test";
    storage_test::TempFolder folder;
    // The settings receive only weak pointers, so this shared pointer must stay alive across both
    // openings. Both also need the same keychain secret. The length leaves out the literal's
    // closing zero byte.
    const auto keychain = krel::make_shared<Rurezizer::Keychain::KeychainServiceImpl_Fixed>(
        krel::array_const_ref<unsigned char>(secret, sizeof secret - 1));
    // Each call makes a new Settings object over the same folder, which is how the test imitates a
    // restart. The runtime information service is passed as an empty weak pointer.
    const auto openSettings = [&] {
        return krel::make_shared<PreferenceKeys::Settings>(
            krel::weak_ptr<Rurezizer::Keychain::KeychainService>(keychain),
            krel::weak_ptr<Rurezizer::Runtime::RuntimeInfoService>(),
            krel::filesystem2::path(storage_test::kstring(folder.text())));
    };
    // Mixes a line feed, doubled blanks, a tab, markup characters and both kinds of quote, all of
    // which a file format could fold or misread unless it escapes them.
    const std::string headers = "Authorization:Bearer a.b.c\nX-Note: two  spaces\n\tX-Tabbed:<&>\"'";
    const krel::array<unsigned char> receipt{0x00, 0x01, 0xFE, 0xFF, '<', '&'};
    // The key contains a semicolon and the value an equals sign and an ampersand, so separators
    // inside an entry must be told apart from separators between entries.
    krel::small_string_map deltaTokens;
    deltaTokens.set(krel::string("folder;1"), krel::string("token=a&b"));
    {
        // The inner scope ends the first run: keys and settings are gone before the file is opened
        // again, so the second run can learn the values from the folder alone. Keys are declared
        // after settings and so leave first.
        const auto settings = openSettings();
        // The set has to be registered before load, since load can fill in defaults only for keys
        // that it knows.
        const auto keys = build(*settings);
        ASSERT_TRUE(settings->load());
        for (const GroupRow& row : groupKeyTable) {
            SCOPED_TRACE(row.name);
            const PreferenceKeys::BasicKey* key = settings->findKey(krel::string_ref(row.name));
            ASSERT_NE(key, nullptr);
            EXPECT_EQ(str(key->getStringValue().view()), row.defaultText);
        }
        keys->callRecordingsUploader.customHeaders.setStringValue(
            krel::string_ref(headers.data(), static_cast<std::int32_t>(headers.size())));
        keys->natBridge.receipt.setValue(receipt);
        keys->office365.contactsDeltaUpdateToken.setValue(deltaTokens);
        keys->msgActivation.state.setStringValue("inactive");
        keys->wsContacts.authType.setValue(AuthType::basicOverTCP());
        keys->serverCallLog.calls.lastRefreshedAt.setValue(-1LL);
        ASSERT_TRUE(settings->save());
    }
    const auto settings = openSettings();
    const auto keys = build(*settings);
    ASSERT_TRUE(settings->load());
    EXPECT_EQ(str(keys->callRecordingsUploader.customHeaders.getStringValue().view()), headers);
    EXPECT_EQ(keys->natBridge.receipt.getCurrentValue(), receipt);
    EXPECT_TRUE(keys->office365.contactsDeltaUpdateToken.getCurrentValue() == deltaTokens);
    EXPECT_EQ(str(keys->msgActivation.state.getStringValue().view()), "inactive");
    EXPECT_EQ(keys->wsContacts.authType.getCurrentValue(), AuthType::basicOverTCP());
    EXPECT_EQ(keys->serverCallLog.calls.lastRefreshedAt.getCurrentValue(), -1LL);
    // This key was not written in the first run, so its default must have come through the save
    // and the second load unchanged.
    EXPECT_EQ(keys->callRecordingsUploader.timeout.getCurrentValue(), 30);
}

// Takes the keys through base pointers because they hold different types, texts as well as bytes.
// The second list has user names, an address, headers and a port from the same groups, so marking
// a whole group secret would fail.
TEST(LibtessaraSharedKeyGroups, CredentialsAndTokensAreSecretAndTheirNeighboursAreNot) {
    prefs_test::MemoryContainer ring;
    const auto keys = build(ring);
    const PreferenceKeys::BasicKey* const secrets[] = {
        &keys->natBridge.password,
        &keys->cardDav.password,
        &keys->wsContacts.authPassword,
        &keys->globalExtProv.authPassword,
        &keys->callRecordingsUploader.authPassword,
        &keys->msgActivation.endpoint.authPassword,
        &keys->google.codeVerifier,
        &keys->google.clientSecret,
        &keys->office365.accessToken,
        &keys->localPelso.commProtectionKey,
    };
    for (const PreferenceKeys::BasicKey* key : secrets)
        EXPECT_TRUE(key->isSecret()) << str(key->name().view());
    const PreferenceKeys::BasicKey* const plain[] = {
        &keys->natBridge.username, &keys->wsContacts.url, &keys->wsContacts.authUsername,
        &keys->callRecordingsUploader.customHeaders, &keys->localPelso.listeningPort};
    for (const PreferenceKeys::BasicKey* key : plain)
        EXPECT_FALSE(key->isSecret()) << str(key->name().view());
}

// The ring refuses a key of a group: the keys of that group built before it, every earlier group
// and the whole main table leave the ring, each exactly once and last first, and the exception names
// the refused key.
TEST(LibtessaraSharedKeyGroups, AGroupKeyThatCannotBeBuiltLeavesNoKeyBehind) {
    // Taken from a separate ring before the loop, as the rings in the loop never hold a complete
    // set.
    const int mainKeys = mainTableKeyCount();
    std::vector<int> failures;
    // The first key of a group is the case where the earlier groups are complete and the current
    // one is still empty.
    for (const auto& start : groupStarts)
        failures.push_back(start.first);
    // Inside a group: the Google client secret, the request group's post data.
    failures.push_back(47);
    failures.push_back(17);
    failures.push_back(groupKeyCount - 1);
    for (const int index : failures) {
        SCOPED_TRACE(groupKeyTable[index].name);
        RecordingContainer ring;
        // failAt counts from 1 while index counts from 0. For index 17 the ring refuses key
        // mainKeys + 18, after mainKeys + 17 keys have been registered.
        ring.failAt = mainKeys + index + 1;
        try {
            // The constructor is expected to throw, so the set's own destructor does not run. Its
            // finished members are destroyed in reverse order by the language, and that is the
            // clean-up being tested.
            build(ring);
            ADD_FAILURE() << "no exception";
        } catch (const krel::runtime_exception& e) {
            const krel::array<krel::string> notes = e.context_texts();
            ASSERT_FALSE(notes.empty());
            EXPECT_EQ(str(notes[0].view()), std::string("creating key ") + groupKeyTable[index].name);
        }
        EXPECT_EQ(ring.keyCount(), 0);
        ASSERT_EQ(ring.order.size(), static_cast<std::size_t>(mainKeys + index));
        // Registration order is kept in the ring even after removal, so its reverse is the exact
        // list of removals to expect. A key removed twice or left behind makes the lists differ.
        std::vector<std::string> reversed(ring.order.rbegin(), ring.order.rend());
        EXPECT_EQ(ring.removed, reversed);
    }
}

// Covers the ordinary end of a complete set, where the test above covers a construction that broke
// off.
TEST(LibtessaraSharedKeyGroups, DestroyingTheSetTakesTheGroupsLastFirstAndThenTheMainTable) {
    RecordingContainer ring;
    auto keys = build(ring);
    EXPECT_TRUE(ring.removed.empty());
    // Destroys the set explicitly while the ring is still in scope, so that the removals can be
    // read afterwards.
    keys.reset();
    const std::vector<std::string> reversed(ring.order.rbegin(), ring.order.rend());
    EXPECT_EQ(ring.removed, reversed);
    // Fatal because the checks below index into the list. More removals than group keys also means
    // that main-table keys were taken out as well.
    ASSERT_GT(ring.removed.size(), std::size(groupKeyTable));
    EXPECT_EQ(ring.removed.front(), "localPelsoCommProtectionKey");
    // With the groups removed last first, the first group key is the last of the groupKeyCount
    // removals, at index groupKeyCount - 1. The main table's keys follow it.
    EXPECT_EQ(ring.removed[groupKeyCount - 1], "serverCallLogCallsUrl");
    EXPECT_EQ(ring.keyCount(), 0);
}

TEST(WebServiceAuthType, NamesItsFourValuesAndRefusesOthers) {
    const struct {
        AuthType value;
        const char* text;
    } names[] = {{AuthType::defaultAuth(), "default"},
                 {AuthType::basic(), "basic"},
                 {AuthType::basicOverTCP(), "basicOverTCP"},
                 {AuthType::digest(), "digest"}};
    // The table is in numeric order, so the index doubles as the expected number, from 0 for
    // default to 3 for digest. Each name must also convert back to the same value.
    for (int i = 0; i < static_cast<int>(std::size(names)); ++i) {
        SCOPED_TRACE(names[i].text);
        EXPECT_EQ(names[i].value.value(), i);
        EXPECT_EQ(str(names[i].value.to_string()), names[i].text);
        EXPECT_EQ(AuthType::from_string(krel::string_ref(names[i].text), true), names[i].value);
    }
    EXPECT_EQ(str(AuthType::digest().enum_name()), "AuthType");
    EXPECT_EQ(Rurezizer::WebService::defaultAuthType(), AuthType::defaultAuth());
    // Equal addresses show that the function returns a reference to one lasting object, so callers
    // may hold on to it.
    EXPECT_EQ(&Rurezizer::WebService::defaultAuthType(), &Rurezizer::WebService::defaultAuthType());
    // The number 4 is one past the last named value. Making such a value succeeds or fails inside
    // the try block either way; the failure expected here is the missing name.
    try {
        (void)AuthType(4).to_string();
        ADD_FAILURE() << "no exception";
    } catch (const krel::string_enum::invalid_string_enum_value_exception& e) {
        krel::string message;
        e.message(message);
        EXPECT_EQ(str(message.view()), "Could not find string value for EnumName");
    }
}

} // namespace
