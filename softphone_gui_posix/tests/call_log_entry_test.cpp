// One call-log row: what it shows of a call or a voicemail, whether it offers a text message, and its
// media download over a download service of the test's (retries, final failures, the ADPCM copy for
// the system's player, cancellation when the row goes), its voicemail requests and its party.
#include "fuzz_seed_support.h"
#include "key_translator_support.h"
#include "source_log_test_support.h"

#include "Gui/CallLog/CallLogEntry.h"
#include "Gui/CallLog/ContactItemData.h"
#include "Gui/Qml/QmlEngine.h"
#include "Gui/Qml/QmlTypeRegistrations.h"
#include "Qt/krel_qt_str_utils.h"

#include <gtest/gtest.h>

#include <QApplication>
#include <QDir>
#include <QFile>
#include <QSignalSpy>
#include <QTemporaryDir>

#include <memory>
#include <string>
#include <vector>

namespace {

using Rurezizer::CallLog::CallEntry;
using Rurezizer::CallLog::Error;
using Rurezizer::CallLog::MediaResult;
using Rurezizer::CallLog::VoiceMailEntry;

// Records each fetch; the test completes it. A released handle marks its fetch cancelled.
class FakeDownloads final : public Rurezizer::CallLog::CallLogMediaDownloadService {
public:
    struct Fetch {
        std::string url;
        Rurezizer::CallLog::MediaType type;
        std::uint64_t id;
        std::string fileName;
        Rurezizer::CallLog::Callbacks callbacks;
        // Shared between this record and the handle given to the row, so the flag stays readable
        // after the row is gone and writable after the test has cleared `fetches`.
        std::shared_ptr<bool> cancelled = std::make_shared<bool>(false);
    };
    // Nothing is downloaded and no callback runs in here. The fetch stays open until the test
    // calls finish(), which lets a test look at the row while it is loading.
    krel::handle2 fetchMedia(krel::string_ref url, Rurezizer::CallLog::MediaType type, std::uint64_t id,
                             krel::string_ref fileName, Rurezizer::CallLog::Callbacks callbacks) override {
        Fetch fetch{std::string(url.data(), url.size()), type, id, std::string(fileName.data(), fileName.size()),
                    std::move(callbacks)};
        // Taken before the move below, which leaves the pointer inside `fetch` empty.
        auto cancelled = fetch.cancelled;
        fetches.push_back(std::move(fetch));
        return krel::make_handle2([cancelled] { *cancelled = true; });
    }
    // The callback is copied out before it is called. If it starts another fetch, the vector may
    // grow and move its elements, and the callback that is running must not be one of them. An
    // index without a fetch throws from at().
    void finish(std::size_t index, const MediaResult& result) {
        auto onResult = fetches.at(index).callbacks.onResult;
        onResult(result);
    }
    std::vector<Fetch> fetches;
};

class FakeCallLog final : public Rurezizer::CallLog::CallLogService {
public:
    using Result = krel::result<void, krel::error_stack>;
    krel::belts::belt<Rurezizer::BTP::State> getCallFetchStateOnBelt() override { return krel::belts::just_hanging(Rurezizer::BTP::State::Idle()); }
    krel::belts::belt<Rurezizer::BTP::State> getVoiceMailFetchStateOnBelt() override { return krel::belts::just_hanging(Rurezizer::BTP::State::Idle()); }
    krel::belts::belt<Result> getCallFetchResultOnBelt() override { return krel::belts::just_hanging(Result::success()); }
    krel::belts::belt<Result> getVoiceMailFetchResultOnBelt() override { return krel::belts::just_hanging(Result::success()); }
    // Records the id and completes with success before it returns, so a test can check the outcome
    // right after the call. markVoiceMailAsRead below works the same way.
    void deleteVoiceMail(std::uint64_t id, Rurezizer::CallLog::Completion done) override {
        deleted.push_back(id);
        done(Result::success());
    }
    void markVoiceMailAsRead(std::uint64_t id, Rurezizer::CallLog::Completion done) override {
        marked.push_back(id);
        done(Result::success());
    }
    std::vector<std::uint64_t> deleted, marked;
};

// Every service and action that a row uses is a member or a recording lambda here, so a test sets
// a member, acts on a row and reads the recorded lists.
class CallLogEntryTest : public ::testing::Test {
protected:
    void SetUp() override {
        // QApplication keeps references to argc and argv for its whole life, which is longer than
        // this function, so they are static.
        static int argc = 1;
        static char name[] = "call_log_entry_test";
        static char* argv[] = {name, nullptr};
        application = std::make_unique<QApplication>(argc, argv);
        ASSERT_TRUE(temp.isValid());
        CallLogEntry::Environment environment;
        // The environment gets weak pointers only. The fixture owns the services and keeps them
        // alive for the test.
        environment.callLog = krel::weak_ptr<Rurezizer::CallLog::CallLogService>(callLog);
        environment.downloads = krel::weak_ptr<Rurezizer::CallLog::CallLogMediaDownloadService>(downloads);
        environment.showNotification = [this](const QString& text, int ms) {
            notifications.push_back(text.toStdString() + "/" + std::to_string(ms));
        };
        // Answers the question on the spot according to confirmYes. As nothing stays open, the
        // returned handle is empty.
        environment.confirm = [this](const QString& title, const QString& message, std::function<void()> confirmed) {
            confirmations.push_back(title.toStdString() + "/" + message.toStdString());
            if (confirmYes)
                confirmed();
            return krel::handle2();
        };
        environment.openConversation = [this](const QString& uri) { conversations.push_back(uri.toStdString()); };
        environment.placeCall = [this](const QString& uri) { calls.push_back(uri.toStdString()); };
        environment.openExternally = [this](const QString& path) {
            opened.push_back(path.toStdString());
            return true;
        };
        environment.temporaryFolder = [this] { return temp.path(); };
        // The preference and the offered actions are read from the members at each call, so a test
        // may change them between two rows.
        environment.dialActionsPreference = [this] { return preference; };
        environment.offeredDialActions = [this](const QString&) { return offered; };
        // The lambdas capture the fixture, so this scope must end before the fixture does.
        // TearDown sees to that.
        scope = std::make_unique<CallLogEntry::ScopedEnvironment>(std::move(environment));
        ContactItemData::Environment contacts;
        contacts.defaultAvatarImage = [] { return QStringLiteral("/theme/avatar.svg"); };
        contactScope = std::make_unique<ContactItemData::ScopedEnvironment>(std::move(contacts));
    }
    // Undoes SetUp in reverse order: the two environments go first, the application last.
    void TearDown() override {
        contactScope.reset();
        scope.reset();
        application.reset();
    }

    static CallEntry call(CallEntry::Direction direction, CallEntry::Result result, krel::optional<std::int64_t> duration) {
        CallEntry entry;
        entry.timestamp = 1700000000;
        // The trailing blank and tab are there on purpose. The tests expect the URI without them
        // and with its capital letters kept.
        entry.remoteUri = krel::string("sip:Alice@Example.com \t");
        entry.direction = direction;
        entry.result = result;
        entry.durationUs = duration;
        entry.remotePartyName = krel::string("Alice Smith");
        return entry;
    }
    // The address is only recorded by FakeDownloads, so nothing has to listen there.
    static VoiceMailEntry voicemail(const char* url = "http://127.0.0.1:1/vm.wav") {
        VoiceMailEntry entry;
        // Microseconds. The row gives milliseconds, hence 12500 in the checks.
        entry.durationUs = 12500000;
        entry.mediaFileUrl = krel::string(url);
        entry.time = 1700000100;
        entry.fromUri = krel::string("sip:bob@example.com");
        entry.isRead = false;
        return entry;
    }
    // Writes a WAV header without samples, 44 bytes in all, in which only the format tag varies.
    // That is enough for the row to decide whether the file needs the system's player.
    QString writeWav(const QString& name, std::uint16_t formatTag) {
        // The length is given because the text contains zero bytes, at which it would otherwise
        // end. The RIFF size 0x24 is 36, the 44 bytes of the file less the first 8.
        QByteArray bytes("RIFF\x24\x00\x00\x00WAVEfmt \x10\x00\x00\x00", 20);
        // The tag is stored low byte first, as RIFF demands: 17 becomes 0x11 0x00.
        bytes.append(char(formatTag & 0xff)).append(char(formatTag >> 8));
        // With the two bytes of the tag these 14 make up the 16 (0x10) announced as the size of
        // the "fmt " chunk.
        bytes.append(QByteArray(14, '\x01'));
        bytes.append("data\x00\x00\x00\x00", 8);
        record_fuzz_seed("codec_type_detector_fuzz", std::string(bytes.constData(), bytes.size()));
        const QString path = QDir(temp.path()).filePath(name);
        QFile file(path);
        EXPECT_TRUE(file.open(QIODevice::WriteOnly));
        // The file is closed when the function returns, so the bytes are on disk before the caller
        // hands the path on.
        file.write(bytes);
        return path;
    }
    static MediaResult fileResult(const QString& path) {
        Rurezizer::CallLog::FileInfo info;
        info.path = krel::filesystem2::path(krel::qt::to_string(path).view());
        return MediaResult(std::move(info));
    }

    std::unique_ptr<QApplication> application;
    QTemporaryDir temp;
    key_translator::KeyTranslatorScope translator;
    krel::shared_ptr<FakeDownloads> downloads = krel::make_shared<FakeDownloads>();
    krel::shared_ptr<FakeCallLog> callLog = krel::make_shared<FakeCallLog>();
    std::vector<std::string> notifications, confirmations, conversations, calls, opened;
    // The answer to every confirmation. When it is false the question is still recorded, but the
    // confirmed action does not run.
    bool confirmYes = true;
    QString preference = QStringLiteral("voiceCall,videoCall,text,jaxterText");
    QStringList offered;
    std::unique_ptr<CallLogEntry::ScopedEnvironment> scope;
    std::unique_ptr<ContactItemData::ScopedEnvironment> contactScope;
};

// The result decides before the direction: a missed or rejected call has the missed icon even when
// it was outgoing, and only an answered one shows which way it went.
TEST_F(CallLogEntryTest, CallEntriesShowDirectionResultAndDuration) {
    using D = CallEntry::Direction;
    using R = CallEntry::Result;
    const char* incoming = "asset:/Images/Resources/Images/EventStream/callIndicatorIncoming.svg";
    const char* outgoing = "asset:/Images/Resources/Images/EventStream/callIndicatorOutgoing.svg";
    const char* missed = "asset:/Images/Resources/Images/EventStream/callIndicatorMissed.svg";
    struct Case {
        D direction;
        R result;
        krel::optional<std::int64_t> durationUs;
        CallLogEntryTypes::Value type;
        const char* icon;
        // Whole milliseconds, cut down: 65000000 microseconds give 65000 and 999 give 0. A call
        // without a duration gives -1, so it stays distinct from one that lasted 0.
        int duration;
        const char* directionName;
        const char* resultName;
    } cases[] = {
        {D::Outgoing, R::Answered, std::int64_t(65000000), CallLogEntryTypes::AllCalls, outgoing, 65000, "Outgoing", "Answered"},
        {D::Incoming, R::Answered, std::int64_t(999), CallLogEntryTypes::AllCalls, incoming, 0, "Incoming", "Answered"},
        {D::Incoming, R::Missed, {}, CallLogEntryTypes::MissedCalls, missed, -1, "Incoming", "Missed"},
        // A rejected call is listed with all calls, under the missed icon.
        {D::Incoming, R::Rejected, {}, CallLogEntryTypes::AllCalls, missed, -1, "Incoming", "Rejected"},
        {D::Outgoing, R::Missed, std::int64_t(0), CallLogEntryTypes::MissedCalls, missed, 0, "Outgoing", "Missed"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(std::string(c.directionName) + " " + c.resultName);
        CallLogEntry entry(7, call(c.direction, c.result, c.durationUs));
        EXPECT_EQ(entry.entryType(), c.type);
        EXPECT_EQ(entry.callResultIcon().toStdString(), c.icon);
        EXPECT_EQ(entry.duration(), c.duration);
        EXPECT_EQ(entry.direction().toStdString(), c.directionName);
        EXPECT_EQ(entry.result().toStdString(), c.resultName);
        EXPECT_EQ(entry.remoteUri().toStdString(), "sip:Alice@Example.com");
        // The record holds seconds since the epoch, and the row's time is compared in
        // milliseconds, a thousand times as much.
        EXPECT_EQ(entry.timestamp().toMSecsSinceEpoch(), 1700000000000LL);
        // Being read is a matter of voicemails. A call counts as read and has no voicemail state.
        EXPECT_TRUE(entry.isRead());
        EXPECT_EQ(entry.voicemailState(), QString());
        ASSERT_NE(entry.contactData(), nullptr);
        EXPECT_EQ(entry.contactData()->displayName().toStdString(), "Alice Smith");
    }
}

TEST_F(CallLogEntryTest, VoicemailReadAndPendingFlags) {
    struct Case {
        // Empty means that the read state is unknown, and that counts as read.
        krel::optional<bool> read;
        bool pendingDeletion;
        bool pendingMarkAsRead;
        bool isRead;
        const char* state;
        // Whether a request goes out: only for an unread voicemail whose marking is not already
        // pending. A pending deletion takes over the state text but does not hold the request
        // back, as the fifth case shows. While the marking is pending, isRead() stays false.
        bool marks;
    } cases[] = {
        {false, false, false, false, "unread", true},
        {true, false, false, true, "delivery_message_read", false},
        {{}, false, false, true, "delivery_message_read", false},
        {false, false, true, false, "marking_as_read", false},
        {false, true, false, false, "deleting", true},
        {false, true, true, false, "deleting", false},
    };
    // Starts far from the row's own id 5, so the check shows that the request carries the argument
    // and not that id.
    std::uint64_t argument = 100;
    for (const Case& c : cases) {
        SCOPED_TRACE(c.state);
        VoiceMailEntry record = voicemail();
        record.isRead = c.read;
        record.pendingDeletion = c.pendingDeletion;
        record.pendingMarkAsRead = c.pendingMarkAsRead;
        CallLogEntry entry(5, record);
        EXPECT_EQ(entry.entryType(), CallLogEntryTypes::VoiceMail);
        EXPECT_EQ(entry.duration(), 12500);
        EXPECT_EQ(entry.isRead(), c.isRead);
        EXPECT_EQ(entry.voicemailState().toStdString(), c.state);
        // The list of requests grows over the cases, so each case compares against its size
        // beforehand.
        const std::size_t before = callLog->marked.size();
        entry.markVoiceMailAsRead(++argument);
        EXPECT_EQ(callLog->marked.size(), before + (c.marks ? 1 : 0));
        if (c.marks) {
            EXPECT_EQ(callLog->marked.back(), argument);
        }
    }
    // Deletion asks first and then uses the id it was given.
    CallLogEntry entry(5, voicemail());
    // Again an id other than the row's own, to tell the argument from the row's 5.
    entry.deleteVoiceMail(42);
    ASSERT_EQ(confirmations.size(), 1u);
    EXPECT_EQ(confirmations[0], "confirm_deletion/are_you_sure_you_want_to_delete_this");
    EXPECT_EQ(callLog->deleted, std::vector<std::uint64_t>{42});
    confirmYes = false;
    // Refused this time, so the list still holds only the 42 from before.
    entry.deleteVoiceMail(43);
    EXPECT_EQ(callLog->deleted.size(), 1u);
}

// An action counts only if it stands in the preference and is offered for the party as well.
// Blanks around a name are ignored. The names accepted here end in "text" in any letter case,
// while "texting", which only begins with it, is refused.
TEST_F(CallLogEntryTest, CanTextOnlyForAListedTextAction) {
    struct Case {
        const char* preference;
        QStringList offered;
        bool canText;
    } cases[] = {
        {"voiceCall,videoCall", {QStringLiteral("voiceCall"), QStringLiteral("text")}, false},
        {"voiceCall, text ", {QStringLiteral("text")}, true},
        {"voiceCall,jaxterText", {QStringLiteral("jaxterText")}, true},
        {"smsText,voiceCall", {QStringLiteral("smsText")}, true},
        {"smsTEXT", {QStringLiteral("smsTEXT")}, true},
        {"voiceCall,text", {}, false},
        {"voiceCall,texting", {QStringLiteral("texting")}, false},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.preference);
        // Both members are set before the row is built, because the row reads them through the
        // environment.
        preference = QString::fromLatin1(c.preference);
        offered = c.offered;
        CallLogEntry entry(1, call(CallEntry::Direction::Incoming, CallEntry::Result::Answered, {}));
        EXPECT_EQ(entry.canText(), c.canText);
    }
}

TEST_F(CallLogEntryTest, ADownloadRunsOnceAndItsResultIsKept) {
    CallLogEntry entry(9, voicemail());
    QSignalSpy loading(&entry, &CallLogEntry::mediaFileLoadingChanged);
    entry.attemptMediaDownload();
    // The second attempt comes while the first is still running and must not start another fetch.
    entry.attemptMediaDownload();
    ASSERT_EQ(downloads->fetches.size(), 1u);
    // A reference into the vector, which stays valid because no fetch is added while it is in use.
    const auto& fetch = downloads->fetches[0];
    EXPECT_EQ(fetch.url, "http://127.0.0.1:1/vm.wav");
    EXPECT_EQ(fetch.type, Rurezizer::CallLog::MediaType::VoiceMail);
    EXPECT_EQ(fetch.id, 9u);
    EXPECT_EQ(fetch.fileName.size(), 36u);
    EXPECT_TRUE(entry.mediaFileLoading());
    // Format tag 1 is plain PCM, which needs no copy: the row's URL is the downloaded file itself.
    const QString file = writeWav(QStringLiteral("plain.wav"), 1);
    downloads->finish(0, fileResult(file));
    EXPECT_FALSE(entry.mediaFileLoading());
    EXPECT_EQ(entry.localMediaUrl(), QUrl::fromLocalFile(file));
    EXPECT_FALSE(entry.needsExternalPlayer());
    // One change when the download starts and one when it ends. The ignored second attempt adds
    // none.
    EXPECT_EQ(loading.size(), 2);
    entry.attemptMediaDownload();
    // Once a file is there, even another URL starts no download.
    entry.downloadMedia(QStringLiteral("http://127.0.0.1:1/other.wav"));
    EXPECT_EQ(downloads->fetches.size(), 1u);
    EXPECT_TRUE(notifications.empty());
}

// Not found and too early leave the row open to another try, and for a recording they are passed
// over without a notice. A voicemail that is not found is told and can still be tried again. A
// download failure or an internal error is final.
TEST_F(CallLogEntryTest, FailuresAreRetriedOrToldByKind) {
    struct Case {
        bool recording;
        Error error;
        bool notified;
        bool retried;
    } cases[] = {
        {true, Error::NotFound(), false, true},
        {true, Error::TooEarly(), false, true},
        {false, Error::NotFound(), true, true},
        {true, Error::DownloadFailure(), true, false},
        {false, Error::Internal(), true, false},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(std::string(c.recording ? "recording " : "voicemail ") +
                     std::string(c.error.to_string().data(), c.error.to_string().size()));
        downloads->fetches.clear();
        notifications.clear();
        CallEntry record = call(CallEntry::Direction::Incoming, CallEntry::Result::Answered, {});
        record.recordingDownloadUrl = krel::string("http://127.0.0.1:1/rec.wav");
        // Both branches are temporaries of the same type, so the chosen row is built directly in
        // `entry` and no copy is made.
        CallLogEntry entry = c.recording ? CallLogEntry(3, record) : CallLogEntry(3, voicemail());
        entry.attemptMediaDownload();
        ASSERT_EQ(downloads->fetches.size(), 1u);
        downloads->finish(0, MediaResult(c.error));
        EXPECT_FALSE(entry.mediaFileLoading());
        // The handle is given up on failure as well, whether or not another try is allowed.
        EXPECT_FALSE(entry.downloadHandleHeld());
        const std::string text = c.recording ? "call_recording_download_failed/1500" : "voice_mail_download_failed/1500";
        EXPECT_EQ(notifications.size(), c.notified ? 1u : 0u);
        // Two attempts tell the two kinds apart. After a failure that allows a retry, the first
        // starts a fetch and the second finds it running, which makes 2 in all. After a final one
        // neither fetches, and each repeats the notice, which makes 1 + 2 = 3.
        entry.attemptMediaDownload();
        entry.attemptMediaDownload();
        if (c.retried) {
            EXPECT_EQ(downloads->fetches.size(), 2u);
        } else {
            // A final failure is told again at every attempt, and nothing is fetched.
            EXPECT_EQ(downloads->fetches.size(), 1u);
            EXPECT_EQ(notifications, std::vector<std::string>(3, text));
        }
    }
}

TEST_F(CallLogEntryTest, AdpcmVoicemailGoesToTheSystemPlayerAsAWavCopy) {
    // The WAV format tags of IMA ADPCM (17) and Microsoft ADPCM (2).
    for (const std::uint16_t tag : {std::uint16_t(17), std::uint16_t(2)}) {
        SCOPED_TRACE(tag);
        downloads->fetches.clear();
        opened.clear();
        // writeWav does not create folders, so this one has to exist first. It also keeps the
        // download apart from the copy, which goes straight into the temporary folder.
        QDir().mkpath(temp.filePath(QStringLiteral("media")));
        const QString downloaded = writeWav(QStringLiteral("media/") + QString::number(tag) + QStringLiteral(".vm"), tag);
        // The copy keeps the base name and gets the extension .wav: media/17.vm becomes 17.wav.
        const QString target = QDir(temp.path()).filePath(QString::number(tag) + QStringLiteral(".wav"));
        // A file of the copy's name is replaced.
        QFile stale(target);
        ASSERT_TRUE(stale.open(QIODevice::WriteOnly));
        stale.write("stale");
        // Closed so that the old content is on disk before the row makes its copy. The later check
        // for "RIFF" would fail if "stale" were still there.
        stale.close();
        CallLogEntry entry(4, voicemail());
        entry.attemptMediaDownload();
        // The copy is made inside this call, so the target can be read right afterwards.
        downloads->finish(0, fileResult(downloaded));
        EXPECT_TRUE(entry.needsExternalPlayer());
        EXPECT_EQ(entry.localMediaUrl(), QUrl::fromLocalFile(target));
        QFile copy(target);
        ASSERT_TRUE(copy.open(QIODevice::ReadOnly));
        EXPECT_TRUE(copy.readAll().startsWith("RIFF"));
        entry.playMediaFileInNativePlayer();
        EXPECT_EQ(opened, std::vector<std::string>{target.toStdString()});
        // Earlier notices are not cleared between the two tags, so only the last one is compared.
        EXPECT_EQ(notifications.back(), "playing_voicemail_in_external_player/3000");
    }
}

TEST_F(CallLogEntryTest, DestroyingTheEntryCancelsItsDownload) {
    desktop_test::SourceLog log("CallLogEntry.cpp", krel::incident::level::info);
    auto entry = std::make_unique<CallLogEntry>(11, voicemail());
    entry->attemptMediaDownload();
    ASSERT_EQ(downloads->fetches.size(), 1u);
    // A copy of the shared flag, through which the cancellation can be seen after the row is
    // destroyed.
    const auto cancelled = downloads->fetches[0].cancelled;
    EXPECT_FALSE(*cancelled);
    // Destroying the row releases its download handle, and releasing the handle sets the flag.
    entry.reset();
    EXPECT_TRUE(*cancelled);
    bool logged = false;
    // Other lines may be logged as well, so the reason is looked for in all of them.
    for (const std::string& line : log.lines())
        logged = logged || line.find("Reason=entry destroyed: releasing download handle") != std::string::npos;
    EXPECT_TRUE(logged);
}

TEST_F(CallLogEntryTest, ActionsReachTheParty) {
    CallLogEntry entry(1, call(CallEntry::Direction::Incoming, CallEntry::Result::Missed, {}));
    entry.initiateCall();
    entry.sendMessage();
    // Both actions get the trimmed URI, without the blank and the tab of the record.
    EXPECT_EQ(calls, std::vector<std::string>{"sip:Alice@Example.com"});
    EXPECT_EQ(conversations, std::vector<std::string>{"sip:Alice@Example.com"});
    entry.showPlaybackErrorNotification();
    EXPECT_EQ(notifications.back(), "playback_error/3000");
    // An entry without a URL downloads nothing.
    CallLogEntry bare(2, call(CallEntry::Direction::Incoming, CallEntry::Result::Missed, {}));
    // The call record has no recording URL, so the attempt ends before it reaches the download
    // service.
    bare.attemptMediaDownload();
    EXPECT_TRUE(downloads->fetches.empty());
}

TEST_F(CallLogEntryTest, EqualEntriesHaveTheSameIdAndRecord) {
    const CallEntry record = call(CallEntry::Direction::Incoming, CallEntry::Result::Missed, {});
    EXPECT_TRUE(CallLogEntry(1, record) == CallLogEntry(1, record));
    EXPECT_FALSE(CallLogEntry(1, record) == CallLogEntry(2, record));
    // The ids are equal here, so only the kind of record, a call against a voicemail, makes the
    // difference.
    EXPECT_FALSE(CallLogEntry(1, record) == CallLogEntry(1, voicemail()));
    // Two rows without any record are equal to each other.
    EXPECT_TRUE(CallLogEntry() == CallLogEntry());
}

} // namespace
