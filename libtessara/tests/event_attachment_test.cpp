// Event attachments: typed attributes, the event's attachment list and its status checks, and the
// rule that attachment paths name only canonical files inside the SDK's folders.
#include "shared/EventHistory/EventAttachment.h"

#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>
#include <string>
#include <vector>

#include "event_history_test_support.h"
#include "fuzz_seed_support.h"
#include "krel_message_pump.h"
#include "private_home_test_support.h"
#include "sdk_test_support.h"
#include "shared/EventHistory/AttachmentPaths.h"
#include "shared/EventHistory/Event.h"
#include "shared/Filesystem/PathService.h"
#include "shared/Modules/HierarchicalModuleRegistry.h"
#include "shared/Modules/LibTessaraModule.h"
#include "shared/SdkServiceHolder.h"
#include "storage_test_support.h"

namespace {

using namespace Rurezizer::EventHistory;
using event_test::kstr;
using event_test::str;
using krel::filesystem2::path;

// The length is passed along instead of relying on a terminator, and it is narrowed to 32 bits
// because string_ref counts in std::int32_t.
path kpath(const std::string& text) {
    return path(krel::string_ref(text.data(), static_cast<std::int32_t>(text.size())));
}

// The temporary stream is closed at the end of the statement, so the bytes are in the file when
// the function returns. Opening truncates, so a second call with the same name replaces the
// content. The folder must exist already, and a failed write is not reported here.
void writeFile(const std::string& name, const std::string& bytes) {
    std::ofstream(name, std::ios::binary) << bytes;
}

// Starts from Stored because a New attachment stays New whatever is set, which would hide whether
// a setter marked a change.
EventAttachment storedAttachment() {
    EventAttachment attachment;
    attachment.state = Stored;
    return attachment;
}

// --- the typed attributes ---

TEST(EventAttachment, ClearingSettersRemoveTheKeyAndMarkOnlyWhenSomethingWentAway) {
    EventAttachment attachment = storedAttachment();
    attachment.setContentUrl("");
    attachment.setHash("");
    EXPECT_EQ(attachment.state, Stored) << "clearing an absent key changes nothing";

    attachment.setContentUrl("https://files.example/a");
    attachment.setHash("abc");
    EXPECT_EQ(attachment.state, Modified);
    EXPECT_EQ(str(attachment.contentUrl()->view()), "https://files.example/a");
    EXPECT_EQ(str(attachment.hash().view()), "abc");
    // Set back to Stored by hand, so that the Modified seen below can only come from the clearing
    // calls and not from the setters above.
    attachment.state = Stored;
    attachment.setContentUrl("");
    attachment.setHash("");
    EXPECT_EQ(attachment.state, Modified);
    EXPECT_FALSE(attachment.contentUrl());
    EXPECT_TRUE(attachment.hash().empty());

    // The empty attribute removes the key; an empty counted reference is a value of its own.
    attachment.setAttribute("x", Attribute{AttributeText, kstr("1")});
    attachment.setAttribute("x", emptyAttribute());
    EXPECT_FALSE(attachment.attributes.contains(krel::string_ref("x")));
    attachment.setAttribute("ref", Attribute{AttributeFileReference, krel::string()});
    // A file reference with empty text must survive, unlike the empty attribute just before: the
    // attribute type decides here, not the length of the value.
    ASSERT_TRUE(attachment.attributes.contains(krel::string_ref("ref")));
    EXPECT_EQ(findAttribute(attachment.attributes, "ref").type, AttributeFileReference);

    // A New attachment stays New whatever is set.
    EventAttachment fresh;
    fresh.setContentUrl("u");
    EXPECT_EQ(fresh.state, New);
}

// These setters take the optional by reference and leave it empty, so a caller must not read its
// argument again after the call.
TEST(EventAttachment, ConsumedArgumentsAreEmptiedAndTheKeyRoundTrips) {
    EventAttachment attachment;
    krel::optional<krel::string> description(kstr("holiday"));
    attachment.setDescription(description);
    EXPECT_FALSE(description);
    EXPECT_EQ(str(attachment.description()->view()), "holiday");
    // An optional that holds an empty string acts like one that holds nothing: the description set
    // above is removed, not replaced by empty text.
    krel::optional<krel::string> empty(kstr(""));
    attachment.setDescription(empty);
    EXPECT_FALSE(attachment.description());

    attachment.setOriginalFilename(krel::optional<krel::string>(kstr("a.png")));
    EXPECT_EQ(str(attachment.originalFilename()->view()), "a.png");
    attachment.setOriginalFilename(krel::optional<krel::string>());
    EXPECT_FALSE(attachment.originalFilename());

    // Five bytes are one full base64 group and a partial one. 00 01 fe becomes "AAH+" and ff 7f
    // becomes "/38=", so the case covers a leading zero byte, both special characters of the
    // standard alphabet and the padding.
    const unsigned char raw[] = {0, 1, 0xfe, 0xff, 0x7f};
    krel::optional<krel::array<unsigned char>> key(krel::array<unsigned char>(krel::array_const_ref<unsigned char>(raw, 5)));
    attachment.setEncryptionKey(key);
    EXPECT_FALSE(key);
    // Checks the stored text itself, since a round trip alone would also pass with a different but
    // symmetrical encoding.
    EXPECT_EQ(str(findAttribute(attachment.attributes, EventAttachment::encryptionKeyKey).value.view()), "AAH+/38=");
    const auto back = attachment.encryptionKey();
    ASSERT_TRUE(back);
    EXPECT_EQ(std::vector<unsigned char>(back->begin(), back->end()), std::vector<unsigned char>(raw, raw + 5));
    krel::optional<krel::array<unsigned char>> none;
    attachment.setEncryptionKey(none);
    EXPECT_FALSE(attachment.encryptionKey());
}

// Nothing is refused when the text is set; each getter judges it when it is read. Each attachment
// carries a single attribute, so two of the three getters find no key and the third has to reject
// the value. The twenty nines, for example, exceed what 64 bits can hold and must not come back as
// a wrapped or clamped number.
TEST(EventAttachment, MalformedStoredValuesReadAsAbsent) {
    struct Case {
        const char* key;
        const char* value;
    };
    // A damaged key must not give the bytes of its first groups: they would decrypt into garbage.
    for (const Case c : {Case{EventAttachment::encryptionKeyKey, "AAH+/38=!!"},
                         Case{EventAttachment::encryptionKeyKey, "A"},
                         Case{EventAttachment::contentTypeKey, "no slash"},
                         Case{EventAttachment::contentTypeKey, " text/plain"},
                         Case{EventAttachment::contentLengthKey, "12x"},
                         Case{EventAttachment::contentLengthKey, "99999999999999999999"},
                         Case{EventAttachment::contentLengthKey, ""}}) {
        SCOPED_TRACE(std::string(c.key) + "=" + c.value);
        record_fuzz_seed("attachment_attribute_fuzz", std::string(c.value));
        EventAttachment attachment;
        attachment.setAttribute(c.key, c.value);
        EXPECT_FALSE(attachment.encryptionKey());
        EXPECT_FALSE(attachment.contentType());
        EXPECT_FALSE(attachment.contentLength());
        EXPECT_FALSE(attachment.cachedContentLength) << "a failed read is tried again next time";
    }
    EventAttachment attachment;
    krel::mime::content_type type;
    ASSERT_TRUE(type.parse("image/png; name=a"));
    attachment.setContentType(type);
    ASSERT_TRUE(attachment.contentType());
    EXPECT_EQ(str(attachment.contentType()->subtype.view()), "png");
    // Negative lengths are not filtered: -5 is stored as the text "-5" and read back as -5. Code
    // that uses a length cannot take for granted that it is zero or more.
    attachment.setContentLength(-5);
    EXPECT_EQ(str(findAttribute(attachment.attributes, EventAttachment::contentLengthKey).value.view()), "-5");
    EXPECT_EQ(*attachment.contentLength(), -5);
}

// --- files ---

class AttachmentFiles : public ::testing::Test {
protected:
    // Declared first because root and outside are built from it, and members are initialised in
    // this order. It is also destroyed last, after the attachment folders have been withdrawn.
    storage_test::TempFolder folder;
    std::string root = folder / "root";
    std::string outside = folder / "outside";
    // Optional because the folders can only be named once SetUp has created them on disk. While it
    // holds a value, paths are judged against these roots.
    krel::optional<ScopedAttachmentFolders> scoped;

    // Only root is registered. outside is its sibling in the same temporary folder, so
    // "root/sub/../../outside" really leads there and a refusal cannot be put down to a missing
    // file.
    void SetUp() override {
        std::filesystem::create_directories(root + "/sub");
        std::filesystem::create_directories(outside);
        krel::array<path> roots;
        roots.push_back(kpath(root));
        scoped.emplace(std::move(roots));
    }

    // Builds an attachment as if it had been loaded after a finished download. The attributes are
    // put straight into the map, which leaves the state at Stored. Neither the file nor its
    // ".thumb" companion is created here, so a test decides by itself what exists on disk.
    EventAttachment downloaded(const std::string& file) {
        EventAttachment attachment = storedAttachment();
        attachment.status = EventAttachment::statusDownloaded;
        attachment.attributes.clear();
        putAttribute(attachment.attributes, EventAttachment::contentPathKey, kstr(file).view());
        putAttribute(attachment.attributes, EventAttachment::localThumbKey, kstr(file + ".thumb").view());
        return attachment;
    }
};

TEST_F(AttachmentFiles, OnlyCanonicalFilesInsideTheFoldersCount) {
    writeFile(root + "/sub/a.bin", "abc");
    writeFile(outside + "/secret", "x");
    // The links cover three ways to a real file: a link as the last component, a linked folder
    // leading outside, and a linked folder leading back inside. The pipe is a name inside the root
    // that exists but is no regular file.
    ASSERT_EQ(::symlink((outside + "/secret").c_str(), (root + "/link").c_str()), 0);
    ASSERT_EQ(::symlink(outside.c_str(), (root + "/linkdir").c_str()), 0);
    ASSERT_EQ(::symlink((root + "/sub").c_str(), (root + "/alias").c_str()), 0);
    ASSERT_EQ(::mkfifo((root + "/fifo").c_str(), 0600), 0);
    struct Case {
        std::string path;
        bool accepted;
    };
    // A file that does not exist yet counts as long as its parent folder does: "sub/not-yet" is
    // accepted, while "missing/x" is refused because there is no "missing". The root itself and a
    // folder below it are refused, as only files count.
    for (const Case& c : std::vector<Case>{
             {root + "/sub/a.bin", true},
             {root + "/sub/not-yet", true}, // a download target
             {root + "/sub/../../outside/secret", false},
             {root + "/./sub/a.bin", false},
             {root + "//sub/a.bin", false},
             {root + "/sub/not-yet/", false},
             {outside + "/secret", false},
             {root, false},
             {"sub/a.bin", false},
             {"", false},
             {root + "/link", false},
             {root + "/linkdir/secret", false},
             {root + "/alias/a.bin", false}, // a link, even to inside
             {root + "/sub", false},
             {root + "/fifo", false},
             {root + "/missing/x", false},
             {root + "x/sub/a.bin", false}, // a sibling whose name starts like the root
         }) {
        SCOPED_TRACE(c.path);
        record_fuzz_seed("attachment_attribute_fuzz", c.path);
        // The path type may tidy the text, for instance a doubled or trailing slash. The direct
        // check would then judge another path than the one in the table, so it runs only when the
        // text comes through unchanged.
        const bool roundTrips = str(kpath(c.path).to_string().view()) == c.path;
        if (roundTrips) {
            EXPECT_EQ(isAttachmentFilePath(kpath(c.path)), c.accepted);
            // The plain conversion does not judge.
            EXPECT_EQ(str(attributePath(Attribute{AttributeText, kstr(c.path)}).to_string().view()), c.path);
        }
        EventAttachment attachment;
        attachment.setAttribute(EventAttachment::contentPathKey, kstr(c.path).view());
        // The attribute keeps the text as written, so this check runs for each row, also for those
        // the path type would have altered.
        EXPECT_EQ(attachment.contentPath().has_value(), c.accepted);
        if (c.accepted) {
            EXPECT_EQ(str(attachment.contentPath()->to_string().view()), c.path);
        }
    }
    // No folders at all: nothing counts.
    const ScopedAttachmentFolders none{krel::array<path>()};
    // The file accepted in the table is refused now: while it lives, the inner scope replaces the
    // fixture's folders instead of adding to them.
    EXPECT_FALSE(isAttachmentFilePath(kpath(root + "/sub/a.bin")));
}

TEST_F(AttachmentFiles, ARootReachedThroughALinkStillHoldsItsFiles) {
    writeFile(root + "/sub/a.bin", "abc");
    const std::string via = folder / "via";
    ASSERT_EQ(::symlink(root.c_str(), via.c_str()), 0);
    krel::array<path> roots;
    roots.push_back(kpath(via));
    const ScopedAttachmentFolders linked(std::move(roots));
    // Links are refused only below the root. The root's own path may contain one, otherwise a data
    // folder reached through a link could hold no attachments at all.
    EXPECT_TRUE(isAttachmentFilePath(kpath(via + "/sub/a.bin")));
    // This is the same file on disk, but its path does not begin with the registered text "via".
    // Paths are matched as spelled, not by the file they end at.
    EXPECT_FALSE(isAttachmentFilePath(kpath(root + "/sub/a.bin"))) << "not below the root as written";
}

TEST_F(AttachmentFiles, TheLengthComesFromTheFileOnceAndStaysCached) {
    writeFile(root + "/sub/a.bin", "12345");
    EventAttachment attachment = downloaded(root + "/sub/a.bin");
    // No length attribute is set, so the size has to come from the file: "12345" gives 5.
    ASSERT_TRUE(attachment.contentLength());
    EXPECT_EQ(*attachment.contentLength(), 5);
    writeFile(root + "/sub/a.bin", "1234567890");
    // The file has grown to 10 bytes, yet the first answer stays. Whoever needs the new size
    // cannot get it from this attachment object by asking again.
    EXPECT_EQ(*attachment.contentLength(), 5);
    EXPECT_EQ(attachment.state, Stored) << "reading is no change";

    // Outside the folders the file is not even asked for its size.
    writeFile(outside + "/big", "123");
    EventAttachment elsewhere = downloaded(outside + "/big");
    EXPECT_FALSE(elsewhere.contentLength());
    EventAttachment missing = downloaded(root + "/sub/none");
    EXPECT_FALSE(missing.contentLength());
    writeFile(root + "/sub/none", "12");
    // Only a size that was found is kept. The first call found no file and gave nothing, so this
    // one looks again and sees the 2 bytes written since.
    EXPECT_EQ(*missing.contentLength(), 2) << "an unknown size was not cached";
}

TEST_F(AttachmentFiles, VerifyingDownloadsMarksMissingAndRefusedFiles) {
    writeFile(root + "/sub/kept", "k");
    writeFile(outside + "/foreign", "f");
    ASSERT_EQ(::symlink((outside + "/foreign").c_str(), (root + "/sub/link").c_str()), 0);

    Event::Pointer event = Event::create(EventType::Message);
    event->addAttachment(downloaded(root + "/sub/kept"));
    event->addAttachment(downloaded(root + "/sub/gone"));
    event->addAttachment(downloaded(root + "/sub/../../outside/foreign"));
    event->addAttachment(downloaded(root + "/sub/link"));
    // Names the same missing file as the second attachment but with another status, to show that
    // the pass leaves alone what was not downloaded.
    EventAttachment notDownloaded = downloaded(root + "/sub/gone");
    notDownloaded.status = EventAttachment::statusComplete;
    event->addAttachment(std::move(notDownloaded));

    // The result tells whether any attachment was changed, not whether all files are present.
    EXPECT_TRUE(event->verifyDownloadedAttachments());
    // In the order added: the kept file stays 4, the missing, the climbing and the linked one
    // become 7, and the one that was not downloaded stays 2. A path that is refused is thus
    // treated just like a file that is gone.
    const std::vector<std::uint32_t> statuses{4, 7, 7, 7, 2};
    for (std::int32_t i = 0; i < event->attachmentCount(); ++i) {
        SCOPED_TRACE(i);
        const EventAttachment& a = event->attachments[i];
        EXPECT_EQ(a.status, statuses[static_cast<std::size_t>(i)]);
        const bool cleared = a.status == EventAttachment::statusFileMissing;
        // The thumbnail attribute goes together with the content path. No ".thumb" file exists for
        // the kept attachment either, yet it keeps both, so only the content file decides.
        EXPECT_EQ(a.attributes.contains(krel::string_ref(EventAttachment::contentPathKey)), !cleared);
        EXPECT_EQ(a.attributes.contains(krel::string_ref(EventAttachment::localThumbKey)), !cleared);
        EXPECT_EQ(a.state, cleared ? Modified : Stored);
    }
    // Nothing outside was touched.
    EXPECT_TRUE(std::filesystem::exists(outside + "/foreign"));
    // The three attachments changed before no longer have the downloaded status, so they are not
    // looked at again.
    EXPECT_FALSE(event->verifyDownloadedAttachments()) << "a second pass finds nothing to change";
}

// --- the attachment list ---

TEST(EventAttachments, CompletenessFollowsTheStatuses) {
    // There are two results: the return value says whether the list is complete, and the out
    // parameter whether each status is 2. Statuses 2, 6 and 9 count as complete, while a single 0,
    // 4 or 7 makes the answer false. An empty list gives true for both.
    struct Case {
        std::vector<std::uint32_t> statuses;
        bool answer;
        int out; // -1: untouched
    };
    for (const Case& c : std::vector<Case>{{{}, true, 1},
                                           {{2, 2}, true, 1},
                                           {{2, 6}, true, 0},
                                           {{9}, true, 0},
                                           {{2, 4}, false, -1},
                                           {{0, 2}, false, -1},
                                           {{6, 7, 2}, false, -1}}) {
        Event::Pointer event = Event::create(EventType::Message);
        for (const std::uint32_t status : c.statuses) {
            EventAttachment a;
            a.status = status;
            event->addAttachment(std::move(a));
        }
        bool out = true;
        if (c.out == -1) {
            // Two variables with opposite values are needed: with one alone, a call that writes
            // the value it already had would look like a call that writes nothing.
            bool untouchedTrue = true, untouchedFalse = false;
            EXPECT_FALSE(event->attachmentsComplete(untouchedTrue));
            EXPECT_FALSE(event->attachmentsComplete(untouchedFalse));
            EXPECT_TRUE(untouchedTrue);
            EXPECT_FALSE(untouchedFalse);
            continue;
        }
        // Starts as the opposite of the expected value, so the check below passes only if the call
        // really writes it. For an expected 1 it starts as false.
        out = c.out == 0;
        EXPECT_EQ(event->attachmentsComplete(out), c.answer);
        EXPECT_EQ(out, c.out == 1);
    }
}

TEST(EventAttachments, RemovingAndResettingKeepTheRestInOrder) {
    Event::Pointer event = Event::create(EventType::Message);
    // Set by hand so that a later Modified can be told apart; a New event would not show the
    // change.
    event->state = Stored;
    // The id 5 appears twice on purpose: finding must give the first one, and removing must take
    // both.
    for (const std::uint32_t id : {5u, 7u, 5u, 8u}) {
        EventAttachment a = storedAttachment();
        a.id = id;
        // Ids 5 and 8 get the two different in-progress statuses, and 7 gets the downloaded one,
        // which a reset must leave alone.
        a.status = id == 5 ? EventAttachment::statusInProgress : id == 8 ? EventAttachment::statusInProgressToo : 4;
        event->addAttachment(std::move(a));
    }
    EXPECT_EQ(event->state, Stored) << "adding does not mark the event";
    EXPECT_EQ(event->findAttachment(5), &event->attachments[0]);
    EXPECT_EQ(event->findAttachment(99), nullptr);

    // Both in-progress statuses fall back to 0 and the attachment is marked, so the reset can
    // reach the store. The finished one keeps its status and stays Stored.
    event->resetInterruptedAttachments();
    EXPECT_EQ(event->attachments[0].status, 0u);
    EXPECT_EQ(event->attachments[0].state, Modified);
    EXPECT_EQ(event->attachments[1].status, 4u);
    EXPECT_EQ(event->attachments[1].state, Stored);
    EXPECT_EQ(event->attachments[3].status, 0u);

    // From 5, 7, 5, 8 this leaves 7, 8. The later entries move up, so an index or a pointer from
    // findAttachment() taken before no longer names the same attachment.
    event->removeAttachments(5);
    ASSERT_EQ(event->attachmentCount(), 2);
    EXPECT_EQ(event->attachments[0].id, 7u);
    EXPECT_EQ(event->attachments[1].id, 8u);
    EXPECT_EQ(event->state, Modified);
    event->removeAttachmentAt(0);
    ASSERT_EQ(event->attachmentCount(), 1);
    EXPECT_EQ(event->attachments[0].id, 8u);
    // With one attachment left, index 1 is just past the end. It throws instead of being ignored,
    // so callers have to check the count first.
    EXPECT_THROW(event->removeAttachmentAt(1), krel::general_exception);
    event->state = New; // never stored: the release writes nothing
}

// The SDK's own folders and its expandable paths, as a started SDK gives them.
TEST(EventAttachmentsInTheSdk, TheDataFolderHoldsAttachmentsAndExpandablePathsExpand) {
    // Module registration goes into a registry shared by the whole process, so it is done in a
    // process of its own, where other tests do not see it.
    sdk_test::inFreshProcess([] {
        // Must come before the registration and the first use of the path service, because the
        // data folder is expected below this private home.
        const sdk_test::PrivateHome home;
        Rurezizer::registerLibTessaraModule(Rurezizer::Modules::HierarchicalModuleRegistry::instance());
        krel::message_pump pump;
        const auto paths = Rurezizer::SdkServiceHolder::get<Rurezizer::Filesystem::PathService>().lock();
        ASSERT_TRUE(paths);
        const std::string data = str(paths->getDataPath().to_string().view());
        // rfind with position 0 can match only at the very start, so this is a prefix test. It
        // stops the test before it creates anything in a folder outside the private home.
        ASSERT_EQ(data.rfind(home.root.text(), 0), 0u) << data;
        std::filesystem::create_directories(data + "/att");
        writeFile(data + "/att/a.bin", "abcd");

        EventAttachment attachment;
        // The attribute keeps the placeholder, and the expansion happens on reading. No
        // ScopedAttachmentFolders is set in this test, so the SDK's own folders decide what
        // counts.
        putAttribute(attachment.attributes, EventAttachment::contentPathKey, "%data%/att/a.bin", AttributeExpandablePath);
        ASSERT_TRUE(attachment.contentPath());
        EXPECT_EQ(str(attachment.contentPath()->to_string().view()), data + "/att/a.bin");
        EXPECT_EQ(*attachment.contentLength(), 4);
        // An expansion is judged like any other path.
        EventAttachment climbing;
        putAttribute(climbing.attributes, EventAttachment::contentPathKey, "%data%/../../x", AttributeExpandablePath);
        EXPECT_FALSE(climbing.contentPath());
        EventAttachment unknown;
        // A placeholder nobody knows yields no path. It is neither kept literally nor dropped,
        // which would have left "/etc/passwd".
        putAttribute(unknown.attributes, EventAttachment::contentPathKey, "%nosuch%/etc/passwd", AttributeExpandablePath);
        EXPECT_FALSE(unknown.contentPath());

        storage_test::TempFolder elsewhere;
        writeFile(elsewhere / "x", "x");
        // This file exists and its path is canonical, so only its place outside the SDK's folders
        // can be the reason for the refusal.
        EXPECT_FALSE(isAttachmentFilePath(kpath(elsewhere / "x")));
        EXPECT_FALSE(isAttachmentFilePath(kpath(data + "/att/../../../../x")));
    });
}

} // namespace
