// The recording storage over a temporary folder: names made from call events, references written and
// parsed, and the file operations by reference.

#include <gtest/gtest.h>

#include <cstdlib>
#include <ctime>
#include <filesystem>
#include <fstream>
#include <string>

#include "krel_shared_ptr.h"
#include "shared/EventHistory/Event.h"
#include "shared/Filesystem/Impl/ExpandablePathServiceImpl.h"
#include "shared/Recorder/Impl/RecorderStorageServiceImpl.h"
#include "fuzz_seed_support.h"
#include "storage_test_support.h"

namespace {

using Rurezizer::Recorder::RecordingReference;
using Rurezizer::Recorder::RecordingStorageType;

// Built from pointer and length, so the text needs no terminator and a NUL byte inside it survives
// into the comparison.
std::string str(krel::array_const_ref<char> t) {
    return std::string(t.data(), static_cast<std::size_t>(t.size()));
}

// Runs the body with the process time zone set, restoring it after.
struct TimeZone {
    explicit TimeZone(const char* tz) {
        // The value is copied before setenv runs, because setenv may invalidate the pointer getenv
        // returned. The flag tells a variable that was set but empty from one that was absent.
        if (const char* old = std::getenv("TZ"))
            saved = old, had = true;
        setenv("TZ", tz, 1);
        // The C library converts local times with the zone it last loaded, so a changed TZ needs
        // tzset to take effect reliably.
        tzset();
    }
    ~TimeZone() {
        // A variable that was absent is removed again instead of being set to empty text, since
        // the two can select different zones.
        had ? setenv("TZ", saved.c_str(), 1) : unsetenv("TZ");
        tzset();
    }
    std::string saved;
    bool had = false;
};

// Gives each test its own temporary folder, a path service that maps the recording expansion into
// that folder, and a storage service on top of it. The storage service gets a weak pointer, so the
// fixture's own pointer is what keeps the path service alive.
class RecorderStorage : public ::testing::Test {
protected:
    RecorderStorage() {
        paths = krel::make_shared<Rurezizer::Filesystem::ExpandablePathServiceImpl>();
        const std::string root = folder.text();
        // The expansion's argument becomes a subfolder: %recording(external)% gives root/external.
        // Nothing creates that subfolder here, which lets the tests see whether the service does.
        // The root is captured by value, so the callback doesn't depend on the local variable.
        paths->registerExpansion("recording",
                                 [root](krel::string_ref, const krel::array<krel::string>& arguments) -> krel::string {
                                     return krel::string(std::string_view(
                                         root + "/" + (arguments.empty() ? std::string("none") : str(arguments[0]))));
                                 });
        service = std::make_unique<Rurezizer::Recorder::RecorderStorageServiceImpl>(
            krel::weak_ptr<Rurezizer::Filesystem::ExpandablePathService>(paths));
    }
    // Fills the fields directly without parsing, so a test can hand the service a name that the
    // parser would have refused.
    static RecordingReference reference(const char* name, const char* extension, bool internal = false) {
        RecordingReference r;
        r.name = krel::string(name);
        r.extension = krel::string(extension);
        r.storageType = internal ? RecordingStorageType::internal() : RecordingStorageType::external();
        return r;
    }
    // A null account leaves the attribute unset, which differs from setting empty text. A null
    // address adds no remote user, and the display name is then ignored.
    static Rurezizer::EventHistory::CallEvent::Pointer call(const char* account, const char* display, const char* uri,
                                                            std::time_t unixTime) {
        Rurezizer::EventHistory::CallEvent::Pointer event(new Rurezizer::EventHistory::CallEvent());
        if (account)
            event->setAttribute("accountName", krel::string_ref(account));
        if (uri) {
            Rurezizer::EventHistory::RemoteUser user;
            user.transportUri = krel::string(uri);
            user.displayName = krel::string(display);
            event->remoteUsers.push_back(user);
        }
        // Event times count from 2001-01-01 00:00 UTC, which is 978307200 in Unix time. For
        // example, 1704164645 is stored as 725857445.
        event->timestamp = static_cast<double>(unixTime) - 978307200.0;
        return event;
    }

    // Members are destroyed in reverse order, so the service goes first, then the path service,
    // and the folder last, after its users.
    storage_test::TempFolder folder;
    krel::shared_ptr<Rurezizer::Filesystem::ExpandablePathServiceImpl> paths;
    std::unique_ptr<Rurezizer::Recorder::RecorderStorageServiceImpl> service;
};

// The expected form is rec_, account, display name and address joined by underscores, then @ and
// the time. In the last case the account is empty and both party fields are __dummy__, so four
// underscores come before the first dummy and five between the two.
TEST_F(RecorderStorage, NamesAreMadeFromTheCallWithUnsafeCharactersReplacedAndLengthBounded) {
    TimeZone tz("UTC0");
    const std::time_t at = 1704164645; // 2024-01-02 03:04:05 UTC
    struct Case {
        const char* account;
        const char* display;
        const char* uri;
        const char* name;
    } cases[] = {
        {"a/b:c", "x*y", "1,2", "rec_a_b_c_x_y_1_2@240102_030405"},
        // An empty display name gives the address twice; the scheme's colon goes, the at sign stays.
        {"w", "", "sip:bob@example.com", "rec_w_sip_bob@example.com_sip_bob@example.com@240102_030405"},
        // Control characters would break file names and logs.
        {"w", "line\nbreak\ttab\x7f", "9", "rec_w_line_break_tab__9@240102_030405"},
        // No remote user: the placeholder party stands in.
        {nullptr, "", nullptr, "rec____dummy_____dummy__@240102_030405"},
    };
    for (const Case& c : cases)
        EXPECT_EQ(str(service->makeRecordingName(*call(c.account, c.display, c.uri, at)).view()), c.name) << c.name;

    // A display name of 300 bytes, with multi-byte characters at the cut, keeps 64 whole bytes at most.
    std::string longName;
    // Two bytes are added per turn, so the loop ends at exactly 300 bytes, or 150 characters.
    while (longName.size() < 300)
        longName += "\xc3\xa9"; // é
    const std::string made = str(service->makeRecordingName(*call("acc", longName.c_str(), "42", at)).view());
    // "rec_acc_" is 8 bytes long, so the display part starts at offset 8 and runs up to the "_42@"
    // that follows it.
    const std::string part = made.substr(8, made.find("_42@") - 8);
    // 64 bytes are 32 whole two-byte characters.
    EXPECT_EQ(part.size(), 64u);
    EXPECT_EQ(part.substr(0, 4), "\xc3\xa9\xc3\xa9");
    // With the limit applied the name has 8 + 64 + 3 + 14 = 89 bytes, well under the bound.
    EXPECT_LT(made.size(), 200u) << made;
}

TEST_F(RecorderStorage, TheTimeIsLocalWithDaylightSavingTime) {
    // A POSIX rule spelled out in full needs no zone database. Its sign is reversed, so -1 means
    // one hour ahead of UTC, and summer time runs from the last Sunday of March to the last Sunday
    // of October. Below, substr(9) skips "rec_a_b_c".
    TimeZone tz("CET-1CEST,M3.5.0,M10.5.0/3");
    // 2024-07-01 10:00:00 UTC is noon in summer time.
    EXPECT_EQ(str(service->makeRecordingName(*call("a", "b", "c", 1719828000)).view()).substr(9), "@240701_120000");
    // 2024-01-01 10:00:00 UTC is 11:00 in winter.
    EXPECT_EQ(str(service->makeRecordingName(*call("a", "b", "c", 1704103200)).view()).substr(9), "@240101_110000");
}

// The accepted cases show that surrounding spaces are dropped, that the last dot splits off the
// extension, and that a leading dot belongs to the name. The refused ones show that the
// expansion's case matters and that just one path component may follow it.
TEST_F(RecorderStorage, ReferencesParseOnlyWithAKnownTypeAndAFileName) {
    struct Case {
        const char* text;
        bool parses;
        const char* name;
        const char* extension;
        bool internal;
    } cases[] = {
        {"%recording(external)%/call1.ogg", true, "call1", "ogg", false},
        {"  %recording(internal)% / archive.tar.gz ", true, "archive.tar", "gz", true},
        {"%recording(internal)%/.hidden", true, ".hidden", "", true},
        {"%recording(external)%/noext", true, "noext", "", false},
        {"%recording(other)%/call1.ogg", false, "", "", false},
        {"call1.ogg", false, "", "", false},
        {"%recording(external)%/a/call1.ogg", false, "", "", false},
        {"%RECORDING(external)%/call1.ogg", false, "", "", false},
        // Names that would leave the folder or name it.
        {"%recording(external)%/..", false, "", "", false},
        {"%recording(external)%/.", false, "", "", false},
        {"%recording(external)%/", false, "", "", false},
    };
    for (const Case& c : cases) {
        record_fuzz_seed("recording_reference_fuzz", std::string_view(c.text));
        const auto parsed = service->parseRecordingReference(krel::string_ref(c.text));
        // This has to be an ASSERT: it ends the test on a mismatch, so the fields read below
        // belong to a result that exists.
        ASSERT_EQ(parsed.has_value(), c.parses) << c.text;
        if (!parsed)
            continue;
        EXPECT_EQ(str(parsed->name.view()), c.name) << c.text;
        EXPECT_EQ(str(parsed->extension.view()), c.extension) << c.text;
        EXPECT_EQ(parsed->storageType == RecordingStorageType::internal(), c.internal) << c.text;
    }
    // Invalid UTF-8 reads as U+FFFD.
    const auto bad = service->parseRecordingReference(krel::string_ref("%recording(external)%/a\xff.wav"));
    ASSERT_TRUE(bad);
    // The one bad byte becomes the three bytes EF BF BD, and the extension is still split off
    // after it.
    EXPECT_EQ(str(bad->name.view()), "a\xef\xbf\xbd");

    // Text and parse are inverse.
    for (const RecordingReference& r : {reference("rec_a@240102_030405", "wav"), reference("x y", "ogg", true)}) {
        const krel::string text = service->recordingReferenceText(r);
        const auto back = service->parseRecordingReference(text.view());
        ASSERT_TRUE(back) << str(text.view());
        EXPECT_EQ(str(back->name.view()), str(r.name.view()));
        EXPECT_EQ(str(back->extension.view()), str(r.extension.view()));
        EXPECT_EQ(back->storageType, r.storageType);
    }
    // A round trip would still pass if writer and parser changed together, so the exact text is
    // pinned here too.
    EXPECT_EQ(str(service->recordingReferenceText(reference("n", "wav")).view()), "%recording(external)%/n.wav");
}

// The steps build on each other: the size, read and date checks use the file written first, and
// the final delete removes it. The move goes to the internal folder, so it doesn't disturb that
// external file.
TEST_F(RecorderStorage, FilesAreWrittenReadSizedDatedMovedAndDeletedByReference) {
    const RecordingReference r = reference("call", "wav");
    auto writer = service->openRecordingForWriting(r);
    ASSERT_TRUE(writer) << "the folder is made on the way";
    const unsigned char bytes[] = {'R', 'I', 'F', 'F', 1, 2, 3};
    EXPECT_EQ(writer->write(krel::array_const_ref<unsigned char>(bytes, 7)), 7);
    // The writer is released before the file is examined, so the checks below see a finished file.
    writer.reset();
    EXPECT_TRUE(std::filesystem::exists(folder.path() / "external" / "call.wav"));

    const auto size = service->recordingSize(r);
    EXPECT_EQ(size.status, 0);
    EXPECT_EQ(size.size, 7);
    auto reader = service->openRecordingForReading(r);
    ASSERT_TRUE(reader);
    unsigned char back[16] = {};
    // The buffer is larger than the file, so the read returns the 7 bytes there are and not the 16
    // asked for.
    EXPECT_EQ(reader->read(krel::array_ref<unsigned char>(back, 16)), 7);
    EXPECT_EQ(back[0], 'R');
    reader.reset();

    // The LL suffix makes the product 64-bit, as 1.6e15 doesn't fit in 32 bits. It is a whole
    // number of seconds, so a file system with coarse timestamps can return it unchanged.
    const std::int64_t when = 1600000000LL * 1000000;
    EXPECT_TRUE(service->setRecordingLastModified(r, when));
    EXPECT_EQ(service->recordingLastModified(r).value_or(-1), when);
    // A missing file reports the value 0. The fallback of -1 would show up if the result were
    // empty instead.
    EXPECT_EQ(service->recordingLastModified(reference("missing", "wav")).value_or(-1), 0);
    EXPECT_FALSE(service->openRecordingForReading(reference("missing", "wav")));
    EXPECT_NE(service->recordingSize(reference("missing", "wav")).status, 0);

    // A restored file moves into place, replacing what is there, into a folder not made yet.
    const std::filesystem::path staged = folder.path() / "staged.bin";
    // The temporary stream closes at the end of this statement, so the 8 bytes are in the file
    // before it is moved.
    std::ofstream(staged) << "restored";
    const RecordingReference target = reference("call", "wav", true);
    EXPECT_TRUE(service->moveUnmanagedRecording(krel::filesystem2::path(krel::string_ref(staged.string())), target));
    EXPECT_FALSE(std::filesystem::exists(staged));
    EXPECT_EQ(service->recordingSize(target).size, 8);
    EXPECT_FALSE(service->moveUnmanagedRecording(krel::filesystem2::path(krel::string_ref(staged.string())), target))
        << "the source is gone";

    EXPECT_TRUE(service->deleteRecording(r));
    EXPECT_TRUE(service->deleteRecording(r)) << "a missing recording counts as deleted";
    EXPECT_FALSE(std::filesystem::exists(folder.path() / "external" / "call.wav"));
}

// References built in code get the same check as parsed ones, where the file is touched: a name that
// leaves the folder, or a link in it that leads out, is refused by every operation, and nothing beside
// the folder is opened, replaced or deleted.
TEST_F(RecorderStorage, HostileReferencesTouchNothingOutsideTheFolder) {
    const std::filesystem::path external = folder.path() / "external";
    std::filesystem::create_directories(external / "sub");
    // It sits beside the external folder, exactly where the name ../x with extension wav would
    // lead.
    const std::filesystem::path outside = folder.path() / "x.wav";
    std::ofstream(outside) << "not a recording";
    std::filesystem::create_symlink(outside, external / "out.wav");
    // Its target doesn't exist, so opening the link for writing in the ordinary way would create a
    // file outside the folder.
    std::filesystem::create_symlink(folder.path() / "nowhere.wav", external / "dangling.wav");
    std::ofstream(external / "sub" / "in.wav") << "inside";
    std::filesystem::create_symlink(external / "sub" / "in.wav", external / "inside.wav");
    const struct {
        const char* label;
        // A std::string with an explicit length can hold the NUL case: its 10 bytes include the
        // NUL and the path after it, which a plain C string would cut to "x".
        std::string name;
        const char* extension;
    } hostile[] = {
        {"parent", "../x", "wav"},
        {"parent, deeper", "sub/../../x", "wav"},
        {"the parent itself", ".", ""},
        {"the folder itself", "", ""},
        {"a subfolder's file", "sub/in", "wav"},
        {"absolute", "/tmp/x", "wav"},
        {"NUL", std::string("x\0/../../x", 10), "wav"},
        {"link out of the folder", "out", "wav"},
        {"dangling link", "dangling", "wav"},
    };
    const std::filesystem::path staged = folder.path() / "staged.bin";
    for (const auto& c : hostile) {
        SCOPED_TRACE(c.label);
        RecordingReference r = reference("", c.extension);
        r.name = krel::string(std::string_view(c.name));
        // The staged file is written afresh for each case, so a refused move is down to the
        // reference and not to a missing source.
        std::ofstream(staged) << "restored";
        EXPECT_FALSE(service->openRecordingForWriting(r));
        EXPECT_FALSE(service->openRecordingForReading(r));
        // Deleting a merely missing recording returns true, so false here shows that the reference
        // itself was refused.
        EXPECT_FALSE(service->deleteRecording(r));
        EXPECT_FALSE(service->moveUnmanagedRecording(krel::filesystem2::path(krel::string_ref(staged.string())), r));
        EXPECT_FALSE(service->setRecordingLastModified(r, 1600000000LL * 1000000));
        EXPECT_NE(service->recordingSize(r).status, 0);
        EXPECT_TRUE(std::filesystem::exists(staged));
        // The content is compared, not just existence, because opening for writing could empty the
        // file and leave it in place.
        EXPECT_EQ(krel_test::read_file(outside.string()), "not a recording");
        EXPECT_FALSE(std::filesystem::exists(folder.path() / "nowhere.wav"));
        // Guards against the cases that name a folder instead of a file: a delete or a replacing
        // move must not take the folder away.
        EXPECT_TRUE(std::filesystem::is_directory(external));
    }
    // A link that stays inside the folder is the file it names.
    EXPECT_EQ(service->recordingSize(reference("inside", "wav")).size, 6);
}

// The name made for a call is valid UTF-8 whatever the display name held, so the file's name and the
// reference stored for it are one text, and the stored reference reads back as that same file.
TEST_F(RecorderStorage, InvalidUtf8InADisplayNameGivesAFileItsReferenceFinds) {
    TimeZone tz("UTC0");
    const std::time_t at = 1704164645;
    const struct {
        const char* label;
        // One literal is written in two pieces because b is a hex digit and would otherwise be
        // read as part of the \x80 escape.
        const char* display;
        // The number of replacement characters depends on the sequence: the two bytes of the
        // overlong slash give two, while the three bytes of the surrogate give one.
        const char* part; // what the display name becomes
    } cases[] = {
        {"a lone continuation byte", "a\x80" "b", "a\xef\xbf\xbd" "b"},
        {"a cut sequence", "caf\xc3", "caf\xef\xbf\xbd"},
        {"an overlong slash", "x\xc0\xafy", "x\xef\xbf\xbd\xef\xbf\xbdy"},
        {"a surrogate", "\xed\xa0\x80z", "\xef\xbf\xbdz"},
        {"valid text stays", "\xc3\xa9t\xc3\xa9", "\xc3\xa9t\xc3\xa9"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.label);
        const krel::string name = service->makeRecordingName(*call("acc", c.display, "42", at));
        EXPECT_EQ(str(name.view()), std::string("rec_acc_") + c.part + "_42@240102_030405");
        RecordingReference made = reference("", "wav");
        made.name = name;
        auto writer = service->openRecordingForWriting(made);
        ASSERT_TRUE(writer);
        // Nothing is written, so the file is empty. Opening it was enough to create it, which is
        // why the later check looks at the status and not the size.
        writer.reset();
        const krel::optional<RecordingReference> back =
            service->parseRecordingReference(service->recordingReferenceText(made).view());
        ASSERT_TRUE(back.has_value());
        EXPECT_EQ(str(back.value().name.view()), str(name.view()));
        EXPECT_EQ(service->recordingSize(back.value()).status, 0);
        EXPECT_TRUE(service->deleteRecording(back.value()));
        // The path is built from the name's raw bytes. A delete also succeeds for a missing file,
        // so its result alone wouldn't show that this one is gone.
        EXPECT_FALSE(std::filesystem::exists(folder.path() / "external" / (str(name.view()) + ".wav")));
    }
}

TEST_F(RecorderStorage, WithoutThePathServiceNothingIsTouched) {
    // Drops the fixture's owning pointer, so the service's weak one expires and references can no
    // longer be turned into paths.
    paths.reset();
    EXPECT_FALSE(service->openRecordingForWriting(reference("call", "wav")));
    // Without a folder to look in, the delete fails, unlike the delete of a missing recording,
    // which counts as done.
    EXPECT_FALSE(service->deleteRecording(reference("call", "wav")));
    // The default type doesn't depend on the path service, so it is still answered.
    EXPECT_EQ(service->defaultStorageType(), RecordingStorageType::external());
}

} // namespace
