// One copy per user: the names, the packet, the instance lock across processes, and a later start's
// command line reaching the first copy's listener through the socket, with the refusals.
#include "Posix/CommandInterceptorServiceImpl_Posix.h"
#include "Posix/SingleInstance_Posix.h"
#include "single_instance_test_support.h"
#include "wait_test_support.h"

#include "Desktop/BuildConfiguration/BuildConfiguration.h"
#include "Services/Commands/ExternalCommandSource.h"
#include "krel_hash_sha1.h"

#include <gtest/gtest.h>

#include <QString>

#include <cstdint>
#include <string>
#include <vector>

#include <sys/stat.h>
#include <unistd.h>

using namespace single_instance_test;
using Rurezizer::Commands::CommandHandlers;
using Rurezizer::Commands::CommandInterceptorServiceImpl_Posix;
using Rurezizer::Commands::ExternalCommandSource;
namespace posix = Rurezizer::posix;

namespace {

// Instance and class names are UTF-16, while file paths and the expected digests are narrow
// strings, so names pass through here before they are compared.
std::string utf8(const std::u16string& text) {
    return QString::fromStdU16String(text).toStdString();
}

std::string hex(std::string_view bytes) {
    static constexpr char digits[] = "0123456789abcdef";
    std::string out;
    // The bytes are read as unsigned, so that one of 0x80 or more gives a valid index: 0xE0 yields
    // 14 and 0, written "e0". A signed char could give a negative one.
    for (unsigned char c : bytes) {
        out += digits[c >> 4];
        out += digits[c & 15];
    }
    return out;
}

// Puts the digest of the rest of a changed packet in its place.
void sealed(std::string& packet) {
    // The digest takes the first 20 bytes and covers those after them, so the packet must be at
    // least that long. With the digest made to fit again, a packet with a changed body passes the
    // integrity check and reaches the later ones.
    krel::hash::sha1::computer_optimized sha1;
    sha1.update(reinterpret_cast<const unsigned char*>(packet.data()) + 20, packet.size() - 20);
    sha1.finish(reinterpret_cast<unsigned char*>(packet.data()));
}

// The result borrows the strings' own buffers, so the argument vector must outlive it and stay
// unchanged. There is no closing null pointer; callers pass the count.
std::vector<const char*> pointers(const std::vector<std::string>& argv) {
    std::vector<const char*> out;
    for (const std::string& a : argv)
        out.push_back(a.c_str());
    return out;
}

// The parameters a "Processing external command line parameters:" entry lists.
std::vector<std::string> listedParameters(const krel::incident::entry& e) {
    std::vector<std::string> out;
    for (int i = 0;; ++i) {
        // The keys are "[0]", "[1]" and so on. The first one that is not found ends the list, so
        // an entry without parameters gives an empty vector.
        const std::string key = "[" + std::to_string(i) + "]";
        if (!e.find(krel::string_ref(key.data(), static_cast<std::int32_t>(key.size()))))
            return out;
        out.push_back(KeptEntries::field(e, key));
    }
}

constexpr const char* processingMessage =
    "ExternalCommandSource::processCommandLine Processing external command line parameters:";
// Refusals come from two stages with a message each: the command source refuses a packet that
// arrived whole but does not check out, the transport refuses one while it is being received.
constexpr const char* sourceRefusal = "ExternalCommandSource::processExternalCommand Ignoring external command.";
constexpr const char* transportRefusal = "CommandInterceptorServiceImpl_Posix::receive Ignoring external command.";

} // namespace

TEST(SingleInstanceNames, DeriveFromTheApplicationId) {
    // An empty class name in a row means that no digest is given for it, and then just the length
    // is checked.
    const struct {
        const char* name;
        std::string id;
        std::u16string instance;
        std::string className;
    } cases[] = {
        {"lower case", "org.rurezizer.softphone", u"app_instance.org.rurezizer.softphone",
         "7cab89f5a64ab4b50e46a364767b833f7cf263e1"},
        {"upper case gives the same names", "Org.Rurezizer.SoftPhone", u"app_instance.org.rurezizer.softphone",
         "7cab89f5a64ab4b50e46a364767b833f7cf263e1"},
        {"a backslash becomes a bar", "a\\b", u"app_instance.a|b", "c8567cf88e937603543173883a0d5693e3f1f398"},
        {"empty", "", u"app_instance.", "8772577b5152278d3bac857e8f018e3eac988b89"},
        {"non-ASCII letters are lowered in the name only", "\xC3\x84pp", u"app_instance.\u00E4pp", ""},
        {"an invalid sequence reads as U+FFFD", "x\xFFy", u"app_instance.x\uFFFDy", ""},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        EXPECT_EQ(posix::instanceNameFor(c.id), c.instance);
        const std::u16string className = posix::commandWindowClassNameFor(c.id);
        // Forty hex digits are the written form of a 20-byte digest, so the length holds for an
        // empty id too.
        EXPECT_EQ(className.size(), 40u);
        if (!c.className.empty()) {
            EXPECT_EQ(utf8(className), c.className);
        }
    }
    // The name is cut at 260 code units, the class name is a digest of any length.
    const std::u16string longName = posix::instanceNameFor(std::string(300, 'A'));
    EXPECT_EQ(longName.size(), 260u);
    // The prefix "app_instance." takes 13 units, which leaves 260 - 13 = 247 for the id's 300
    // letters. The cut counts the prefix, not the id alone.
    EXPECT_EQ(longName, u"app_instance." + std::u16string(247, u'a'));
    // Ids that differ in case alone must give one class name at this length too, or two starts
    // would look for different sockets.
    EXPECT_EQ(posix::commandWindowClassNameFor(std::string(300, 'A')),
              posix::commandWindowClassNameFor(std::string(300, 'a')));
}

// The functions without an argument must agree with those that take an id, and lock and socket
// must lie directly in the runtime folder, which is the temporary one here.
TEST(SingleInstanceNames, TheBuiltInIdNamesTheLockAndTheSocket) {
    const TempFolder folder;
    const auto id = Rurezizer::BuildConfiguration::applicationId();
    const std::string applicationId(id.data(), static_cast<std::size_t>(id.size()));
    EXPECT_EQ(posix::instanceName(), posix::instanceNameFor(applicationId));
    EXPECT_EQ(posix::commandWindowClassName(), posix::commandWindowClassNameFor(applicationId));
    EXPECT_EQ(posix::instanceLockPath(), folder.path() + "/" + utf8(posix::instanceName()) + ".lock");
    EXPECT_EQ(posix::commandSocketPath(), folder.path() + "/" + utf8(posix::commandWindowClassName()) + ".sock");
}

TEST(CommandPacket, LaysOutTheDigestIdCountAndRecords) {
    // Digest and body computed apart, with Python's hashlib and struct.
    const char* argv[] = {"prog", "", "a b"};
    const std::string packet = posix::packCommandLine(3, argv);
    EXPECT_EQ(hex(packet.substr(0, 20)), "261d1dbe9bb867723170da89e0fbb710438f6824");
    // After the digest come the message id in one byte (00), the count in four bytes, low byte
    // first (03000000), and then the records. A record is a length that includes the closing zero
    // byte, followed by the text: "prog" has length 5, the empty text 1 and "a b" 4.
    EXPECT_EQ(hex(packet.substr(20)), "00030000000500000070726f670001000000000400000061206200");

    // The count passed in decides how much is packed, not the array behind it: the same three
    // arguments with a count of 1 give a single record.
    const std::string alone = posix::packCommandLine(1, argv);
    EXPECT_EQ(hex(alone.substr(20)), "0001000000050000" "0070726f6700");
}

TEST(CommandPacket, EveryArgumentComesBackAsItWasUpToTheLimit) {
    // The program's path counts towards the limit: "prog" and 99 more make 100, which still
    // unpacks, and one further text makes 101.
    std::vector<std::string> hundred{"prog"};
    for (int i = 1; i < 100; ++i)
        hundred.push_back("arg " + std::to_string(i));
    std::vector<std::string> hundredOne = hundred;
    hundredOne.push_back("one too many");
    const struct {
        const char* name;
        std::vector<std::string> argv;
        bool unpacks;
    } cases[] = {
        {"program only", {"/usr/bin/soft phone"}, true},
        {"spaces, non-ASCII and empty texts", {"/opt/ü/prog", "a b", "", "日本語", " ", "--x=1 2"}, true},
        {"a control byte and a high byte", {"prog", "\x01\t\n", "\xFF\xFE"}, true},
        {"100 arguments", hundred, true},
        {"101 arguments are packed but not unpacked", hundredOne, false},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        const std::vector<const char*> argv = pointers(c.argv);
        const std::string packet = posix::packCommandLine(static_cast<int>(argv.size()), argv.data());
        const auto unpacked = ExternalCommandSource::unpack(packet);
        if (!c.unpacks) {
            EXPECT_EQ(unpacked.status, ExternalCommandSource::UnpackStatus::Malformed);
            // Byte 21 follows the 20 digest bytes and the message id, so it is the low byte of the
            // count. It reads 101 here, which shows that packing dropped nothing and that the
            // refusal comes from unpacking.
            EXPECT_EQ(packet[21], static_cast<char>(c.argv.size()));
            continue;
        }
        ASSERT_EQ(unpacked.status, ExternalCommandSource::UnpackStatus::Unpacked);
        // The unpacked parameters are views, so they are copied into strings to be compared as
        // whole vectors. Bytes that are not valid UTF-8, such as FF FE, must come back unchanged
        // too.
        std::vector<std::string> back;
        for (std::string_view p : unpacked.parameters.view())
            back.emplace_back(p);
        EXPECT_EQ(back, c.argv);
    }
    // A missing argument packs as the empty text.
    const char* withNull[] = {"prog", nullptr};
    const auto unpacked = ExternalCommandSource::unpack(posix::packCommandLine(2, withNull));
    ASSERT_EQ(unpacked.status, ExternalCommandSource::UnpackStatus::Unpacked);
    ASSERT_EQ(unpacked.parameters.size(), 2u);
    EXPECT_EQ(unpacked.parameters.view()[1], "");
}

TEST(RuntimeFolder, RefusesFoldersThatOthersCouldReach) {
    const TempFolder base(false);
    const std::string good = base.path() + "/good";
    ASSERT_EQ(::mkdir(good.c_str(), 0700), 0);
    // The mode is set again with chmod because the umask takes bits away from the one given to
    // mkdir: under a umask of 022 a folder asked for with 0777 would end up as 0755 and miss the
    // case.
    const auto folderWithMode = [&](const char* name, mode_t mode) {
        const std::string path = base.path() + "/" + name;
        ::mkdir(path.c_str(), 0700);
        ::chmod(path.c_str(), mode);
        return path;
    };
    const std::string link = base.path() + "/link";
    ASSERT_EQ(::symlink(good.c_str(), link.c_str()), 0);
    const std::string file = base.path() + "/file";
    ::close(::open(file.c_str(), O_CREAT | O_WRONLY, 0600));
    // The three flags say whether a missing folder is made, whether a link is followed and whether
    // others may have no access at all. Mode 0755 is therefore usable in one row and refused in
    // the next, while write access for group or others is refused even without the private flag.
    const struct {
        const char* name;
        std::string path;
        bool create, followLinks, privateOnly;
        bool usable;
    } cases[] = {
        {"made when missing", base.path() + "/fresh", true, false, true, true},
        {"missing and not to be made", base.path() + "/absent", false, true, false, false},
        {"private", good, false, false, true, true},
        {"readable by others, as a runtime folder", folderWithMode("open", 0755), false, true, false, true},
        {"readable by others, as the /tmp fallback", folderWithMode("open2", 0755), true, false, true, false},
        {"writable by the group", folderWithMode("group", 0770), false, true, false, false},
        {"writable by all", folderWithMode("all", 0777), false, true, false, false},
        {"a link, followed", link, false, true, false, true},
        {"a link, as the /tmp fallback", link, true, false, true, false},
        {"a file", file, false, true, false, false},
        {"a relative path", "tmp", false, true, false, false},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        EXPECT_EQ(posix::isUsableRuntimeFolder(c.path, c.create, c.followLinks, c.privateOnly), c.usable);
    }
    struct stat status {};
    ASSERT_EQ(::stat((base.path() + "/fresh").c_str(), &status), 0);
    // The first row made this folder, so its mode shows that a new one is open to its owner alone.
    EXPECT_EQ(status.st_mode & 0777, 0700u);

    // Giving a folder to another user takes root, so this part runs for root alone. The mode is
    // 0700 and the flags are the lenient ones, which leaves the owner as the reason for the
    // refusal.
    if (::geteuid() == 0) {
        const std::string foreign = folderWithMode("foreign", 0700);
        ASSERT_EQ(::chown(foreign.c_str(), 65534, 65534), 0);
        EXPECT_FALSE(posix::isUsableRuntimeFolder(foreign, false, true, false));
    }
}

TEST(RuntimeFolder, AnUnsafeFolderMeansFirstInstanceWithoutALock) {
    const TempFolder folder;
    // Anyone may now write to the runtime folder, so it no longer counts as one and neither lock
    // nor socket can be placed.
    ASSERT_EQ(::chmod(folder.path().c_str(), 0777), 0);
    EXPECT_FALSE(posix::runtimeFolder());
    posix::SingleInstanceGuard guard = posix::createInstanceMutex();
    // The start goes ahead as the first copy although it holds no lock. Being first therefore does
    // not imply holding the lock, and code that needs the lock has to ask holdsLock.
    EXPECT_TRUE(guard.isFirstInstance());
    EXPECT_FALSE(guard.holdsLock());
    EXPECT_EQ(posix::forwardCommandPacket("any"), posix::ForwardResult::Unavailable);
    ::chmod(folder.path().c_str(), 0700);
}

TEST(RuntimeFolder, WithoutXdgRuntimeDirAPrivateTmpFolderOfTheUser) {
    // The null value removes the variable for the length of this test, so that the fallback below
    // /tmp is chosen.
    const ScopedEnvironment unset("XDG_RUNTIME_DIR", nullptr);
    const std::string expected = "/tmp/rurezizer-" + std::to_string(::geteuid());
    ASSERT_EQ(posix::runtimeFolder(), expected);
    struct stat status {};
    // lstat does not follow links, so a link at this path would show as a link and fail the
    // directory check, where stat would report its target.
    ASSERT_EQ(::lstat(expected.c_str(), &status), 0);
    EXPECT_TRUE(S_ISDIR(status.st_mode));
    EXPECT_EQ(status.st_mode & 0777, 0700u);
}

TEST(InstanceLock, OneHolderAtATimeUntilItIsClosed) {
    const TempFolder folder;
    posix::SingleInstanceGuard first = posix::createInstanceMutex();
    EXPECT_TRUE(first.isFirstInstance());
    EXPECT_TRUE(first.holdsLock());
    {
        // A second guard is refused even within the same process, and its end must not release the
        // lock that the first one still holds.
        const posix::SingleInstanceGuard later = posix::createInstanceMutex();
        EXPECT_FALSE(later.isFirstInstance());
        EXPECT_FALSE(later.holdsLock());
    }
    // This process's own lock is not another's.
    EXPECT_FALSE(posix::instanceLockHeldElsewhere());

    // Moving hands the lock over without releasing it: the old guard reports none, yet a new
    // attempt on the next lines is still refused.
    posix::SingleInstanceGuard moved = std::move(first);
    EXPECT_FALSE(first.holdsLock());
    EXPECT_FALSE(posix::createInstanceMutex().isFirstInstance());
    moved.close();
    // Closing a guard that is closed already must do nothing.
    moved.close();
    EXPECT_FALSE(moved.holdsLock());
    {
        const posix::SingleInstanceGuard next = posix::createInstanceMutex();
        EXPECT_TRUE(next.isFirstInstance());
    }
    // Destroyed with the guard.
    EXPECT_TRUE(posix::createInstanceMutex().isFirstInstance());
}

TEST(InstanceLock, HeldElsewhereFollowsTheHoldingProcessAndNotItsChildren) {
    const TempFolder folder;
    EXPECT_FALSE(posix::instanceLockHeldElsewhere());
    {
        Peer holder({"race"}, {{"SINGLE_INSTANCE_PEER_ROLE", "race"}});
        ASSERT_TRUE(holder.started());
        // The peer waits for the end of its input before it tries for the lock, so closing it sets
        // the peer off. Its line "first" then tells that the lock is taken.
        holder.closeInput();
        ASSERT_TRUE(krel_test::wait_until([&] { return holder.hasLine("first"); }));
        EXPECT_TRUE(posix::instanceLockHeldElsewhere());
        EXPECT_FALSE(posix::createInstanceMutex().isFirstInstance());
    }
    // The holder is gone and with it the lock.
    EXPECT_FALSE(posix::instanceLockHeldElsewhere());

    // A program that the holder starts (here: a peer waiting at its gate) must not keep the lock
    // once the holder lets it go.
    posix::SingleInstanceGuard guard = posix::createInstanceMutex();
    ASSERT_TRUE(guard.holdsLock());
    Peer child({"race"}, {{"SINGLE_INSTANCE_PEER_ROLE", "race"}});
    // This peer's input stays open, so it has not tried for the lock itself. If the lock were
    // still held after the guard's close, the peer could have got it only by inheritance.
    ASSERT_TRUE(child.started());
    guard.close();
    EXPECT_FALSE(posix::instanceLockHeldElsewhere());
    EXPECT_TRUE(posix::createInstanceMutex().isFirstInstance());
}

TEST(InstanceLock, StartsReleasedTogetherElectExactlyOneFirst) {
    constexpr int rounds = 5;
    constexpr int starts = 8;
    for (int round = 0; round < rounds; ++round) {
        SCOPED_TRACE("round " + std::to_string(round));
        // A new folder for each round means a new lock file, so no round depends on how the one
        // before ended. It is declared before the peers and so outlives them.
        const TempFolder folder;
        std::vector<std::unique_ptr<Peer>> peers;
        for (int i = 0; i < starts; ++i) {
            peers.push_back(std::make_unique<Peer>(std::vector<std::string>{"race"},
                                                   std::map<std::string, std::string>{{"SINGLE_INSTANCE_PEER_ROLE", "race"}}));
            ASSERT_TRUE(peers.back()->started());
        }
        // Every racer waits at its gate (its standard input); closing them lets all go at once.
        for (auto& peer : peers)
            peer->closeInput();
        int first = 0;
        int second = 0;
        ASSERT_TRUE(krel_test::wait_until([&] {
            // The condition runs again and again until it holds, so both counts start from zero
            // each time; otherwise a peer seen in two passes would count twice.
            first = second = 0;
            for (auto& peer : peers) {
                first += peer->hasLine("first");
                second += peer->hasLine("second");
            }
            return first + second == starts;
        }));
        EXPECT_EQ(first, 1);
        // Checking the losers as well makes sure that each of the eight starts came to an answer:
        // one "first" and seven "second".
        EXPECT_EQ(second, starts - 1);
    }
}

namespace {

// The first copy: the lock, a started listener and handlers that record what they are asked.
class Forwarding : public ::testing::Test {
protected:
    void SetUp() override {
        // The guard is a member and is taken before this runs. Without the lock the peers would
        // become first copies themselves and forward nothing.
        ASSERT_TRUE(guard.holdsLock());
        CommandHandlers handlers;
        handlers.processUrl = [this](const krel::string& url) {
            urls.push_back(str(url.view()));
            return true;
        };
        handlers.forceQuit = [this] {
            // A forced quit is noted in the list of links, so that one comparison covers both what
            // was run and in which order.
            urls.push_back("(force quit)");
            return true;
        };
        handlers.bringToFront = [this] { ++fronts; };
        service.setCommandHandlers(std::move(handlers));
    }

    // A later start with this argument vector (its program path first).
    std::unique_ptr<Peer> secondStart(const std::vector<std::string>& argv) {
        auto peer = std::make_unique<Peer>(argv, std::map<std::string, std::string>{{"SINGLE_INSTANCE_PEER_ROLE", "second"}});
        // Nothing is to be sent to this peer, so its input ends at once. That also keeps it from
        // waiting at a gate.
        peer->closeInput();
        return peer;
    }

    // Turns the loops until the peer has ended; its last line.
    std::string finished(Peer& peer) {
        // The listener is served by this process's loops, so they have to turn while the peer
        // runs. A plain blocking wait would leave the peer without its answer.
        EXPECT_TRUE(loops.runUntil([&] { return peer.exitCode().has_value(); }));
        // A start that did not become the first copy ends with 1, whether or not its command was
        // accepted.
        EXPECT_EQ(peer.exitCode(), 1);
        const auto& lines = peer.lines();
        return lines.empty() ? std::string() : lines.back();
    }

    // A peer that sends `packet` as it is, as the user `uid` when given.
    std::unique_ptr<Peer> sender(const std::string& packet, const char* uid) {
        std::map<std::string, std::string> variables{{"SINGLE_INSTANCE_PEER_ROLE", "send"},
                                                     {"SINGLE_INSTANCE_PEER_SOCKET", service.socketPath()}};
        if (uid)
            variables["SINGLE_INSTANCE_PEER_UID"] = uid;
        auto peer = std::make_unique<Peer>(std::vector<std::string>{"send"}, variables);
        // The packet goes in as raw bytes, and the closed input marks its end, so a packet may
        // contain zero bytes and line breaks.
        peer->write(packet);
        peer->closeInput();
        return peer;
    }

    // A well-formed packet one byte over the listener's limit: its one argument fills it.
    static std::string oversizedPacket() {
        // The 39 bytes are what the packet needs besides the filler: 20 for the digest, 1 for the
        // id, 4 for the count, 4 + 5 for the record of "prog", and 4 + 1 for the filler's length
        // and closing zero. A filler of the limit less 39 fits exactly; the added 1 takes it over.
        const std::string filler(CommandInterceptorServiceImpl_Posix::Limits{}.maxPacketBytes - 39 + 1, 'u');
        const char* argv[] = {"prog", filler.c_str()};
        return posix::packCommandLine(2, argv);
    }

    // One Warning refusal with `reason`, nothing run, and what the peer saw last.
    void expectRefused(Peer& peer, const char* message, const std::string& reason, const std::string& peerSaw) {
        // Entries from earlier cases are dropped, so that the single refusal counted below belongs
        // to this peer.
        loops.entries.got.clear();
        ASSERT_TRUE(loops.runUntil([&] { return !loops.entries.withMessage(message).empty(); }));
        ASSERT_TRUE(loops.runUntil([&] { return peer.exitCode().has_value(); }));
        // Turns the loops a little longer, so that a second refusal or a command run by mistake
        // would have shown up before the counts are checked.
        loops.settle();
        const auto refusals = loops.entries.withMessage(message);
        ASSERT_EQ(refusals.size(), 1u);
        EXPECT_EQ(refusals[0]->level, static_cast<std::int32_t>(krel::incident::level::warning));
        EXPECT_EQ(KeptEntries::field(*refusals[0], "Reason"), reason);
        // A refused packet must not get as far as the processing entry, and none of the handlers
        // may have run.
        EXPECT_TRUE(loops.entries.withMessage(processingMessage).empty());
        EXPECT_TRUE(urls.empty());
        EXPECT_EQ(fronts, 0);
        ASSERT_FALSE(peer.lines().empty());
        // A packet that arrived whole is answered before it is checked; one refused on its way in is not.
        EXPECT_EQ(peer.lines().back(), peerSaw);
    }

    // Gives one parameter list per processing entry, so a comparison with a single list also shows
    // that the command was processed once.
    std::vector<std::vector<std::string>> processed() {
        std::vector<std::vector<std::string>> out;
        for (const auto& e : loops.entries.withMessage(processingMessage))
            out.push_back(listedParameters(*e));
        return out;
    }

    // The order of these members matters. The folder has to be in place before the guard's
    // initialiser looks for the lock file in it, and as the first member it is also the last to be
    // destroyed.
    TempFolder folder;
    Loops loops;
    posix::SingleInstanceGuard guard = posix::createInstanceMutex();
    CommandInterceptorServiceImpl_Posix service;
    std::vector<std::string> urls;
    int fronts = 0;
};

} // namespace

TEST_F(Forwarding, ASecondStartsCommandLineReachesTheFirstUnchanged) {
    service.start();
    ASSERT_TRUE(service.isListening());
    // The rows show how the count decides: the program alone brings the window to the front, one
    // more argument goes to the link handler, even when it is empty, and the row with several
    // arguments is logged but calls no handler. The quit switch is recognised in any mix of cases.
    const struct {
        const char* name;
        std::vector<std::string> argv;
        std::vector<std::string> urls;
        int fronts;
    } cases[] = {
        {"spaces, non-ASCII and empty texts", {"/opt/soft phone/bin/prog", "a b", "Grüße 日本", "", "--x=\"1\""}, {}, 0},
        {"a link", {"prog", "tel:+49 30 1234 ü"}, {"tel:+49 30 1234 ü"}, 0},
        {"an empty link", {"prog", ""}, {""}, 0},
        {"the program alone", {"/usr/bin/prog"}, {}, 1},
        {"force quit", {"prog", "-FORCEquit"}, {"(force quit)"}, 0},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        urls.clear();
        fronts = 0;
        loops.entries.got.clear();
        auto peer = secondStart(c.argv);
        EXPECT_EQ(finished(*peer), "Delivered");
        // "Delivered" tells that the packet was handed over, not that it was run, so the test goes
        // on turning the loops until the processing entry appears.
        ASSERT_TRUE(loops.runUntil([&] { return !processed().empty(); }));
        loops.settle();
        // The program's path is expected in the list too, since it travels as the first parameter.
        EXPECT_EQ(processed(), std::vector<std::vector<std::string>>{c.argv});
        EXPECT_EQ(urls, c.urls);
        EXPECT_EQ(fronts, c.fronts);
    }
}

TEST_F(Forwarding, AStartDuringTheFirstsStartUpWaitsUntilItListens) {
    const std::vector<std::string> argv{"prog", "sip:alice@example.org"};
    // The listener has not been started yet, but the fixture holds the lock, so this peer can
    // neither become the first copy nor deliver.
    auto peer = secondStart(argv);
    // The later start has found the lock held and nothing listening yet.
    ASSERT_TRUE(krel_test::wait_until([&] { return peer->hasLine("awaiting"); }));
    // Still running means that it neither gave up nor took the missing socket for a failure.
    EXPECT_FALSE(peer->exitCode());
    service.start();
    EXPECT_EQ(finished(*peer), "Delivered");
    ASSERT_TRUE(loops.runUntil([&] { return !urls.empty() && !processed().empty(); }));
    EXPECT_EQ(urls, std::vector<std::string>{"sip:alice@example.org"});
    EXPECT_EQ(processed(), std::vector<std::vector<std::string>>{argv});
}

TEST_F(Forwarding, TheFirstCopyForwardsToItselfThroughTheSameChecks) {
    // Before the listener runs nothing takes it, and nothing waits: this copy holds the lock itself.
    bool awaited = false;
    posix::ForwardOptions options;
    // The callback marks the start of a wait for a listener. It must stay silent here, because a
    // process that waited for its own listener would block the very code that starts it.
    options.onListenerAwaited = [&] { awaited = true; };
    const char* early[] = {"prog", "tel:1"};
    EXPECT_EQ(posix::forwardCommandPacket(posix::packCommandLine(2, early), options), posix::ForwardResult::NoListener);
    EXPECT_FALSE(awaited);

    service.start();
    // The arguments are writable arrays because forwardCommandLine takes a char** as main gets it,
    // which string literals do not convert to.
    char program[] = "prog";
    char link[] = "tel:2";
    char* argv[] = {program, link};
    posix::forwardCommandLine(2, argv);
    // Queued like a packet from outside: it runs from the event loop, not inside the call.
    EXPECT_TRUE(urls.empty());
    ASSERT_TRUE(loops.runUntil([&] { return !urls.empty(); }));
    EXPECT_EQ(urls, std::vector<std::string>{"tel:2"});

    std::vector<std::string> many{"prog"};
    // The program and 100 further texts make 101 parameters, one over what unpacking takes.
    for (int i = 0; i < 100; ++i)
        many.push_back("x");
    const std::vector<const char*> manyArgv = pointers(many);
    // The packet counts as delivered although it is refused later: the result speaks of the
    // hand-over alone, and the refusal shows up as a log entry once the loops turn.
    EXPECT_EQ(posix::forwardCommandPacket(posix::packCommandLine(101, manyArgv.data())), posix::ForwardResult::Delivered);
    ASSERT_TRUE(loops.runUntil([&] { return !loops.entries.withMessage(sourceRefusal).empty(); }));
    EXPECT_EQ(KeptEntries::field(*loops.entries.withMessage(sourceRefusal)[0], "Reason"),
              ExternalCommandSource::unpackReason);
    loops.settle();
    // The one link is "tel:2" from before, so the refused packet added nothing.
    EXPECT_EQ(urls.size(), 1u);
}

TEST_F(Forwarding, RefusedCommandsRunNothingAndAreLoggedAtWarning) {
    service.start();
    ASSERT_TRUE(service.isListening());
    const char* link[] = {"prog", "tel:123"};
    std::string badDigest = posix::packCommandLine(2, link);
    // Flipping a bit inside the stored digest leaves the body intact, so the integrity check is
    // the one to refuse it.
    badDigest[3] ^= 0x40;
    std::string otherId = posix::packCommandLine(2, link);
    // Byte 20 is the message id, which is 0 in a packed command line. The digest is made to fit
    // again afterwards; otherwise the packet would fail as a bad digest before its id mattered.
    otherId[20] = 1;
    sealed(otherId);
    std::vector<std::string> tooMany{"prog"};
    for (int i = 0; i < 100; ++i)
        tooMany.push_back("arg");
    const struct {
        const char* name;
        std::string packet; // sent as it is; empty: a second start with `argv`
        std::vector<std::string> argv;
        const char* message;
        std::string reason;
        // The last line tells how far the packet got: the sender reports "answered" and a real
        // second start "Delivered" when it arrived whole, and "closed" means that the listener
        // hung up without an answer.
        const char* peerSaw;
    } cases[] = {
        {"a bad digest", badDigest, {}, sourceRefusal, std::string(ExternalCommandSource::integrityReason), "answered"},
        {"another message id", otherId, {}, sourceRefusal, std::string(ExternalCommandSource::messageIdReason),
         "answered"},
        {"101 arguments", "", tooMany, sourceRefusal, std::string(ExternalCommandSource::unpackReason), "Delivered"},
        {"an oversized packet", oversizedPacket(), {}, transportRefusal, "The command is larger than the limit.",
         "closed"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        // Raw packets go through the sender, since a normal start could not produce them. The row
        // without a packet uses a real start, whose own packing lets 101 arguments through.
        std::unique_ptr<Peer> peer = c.packet.empty() ? secondStart(c.argv) : sender(c.packet, nullptr);
        expectRefused(*peer, c.message, c.reason, c.peerSaw);
    }
    // The listener goes on serving.
    auto peer = secondStart({"prog", "tel:ok"});
    // A good command after four refusals shows that none of them stopped the listener or left a
    // connection in its way.
    EXPECT_EQ(finished(*peer), "Delivered");
    ASSERT_TRUE(loops.runUntil([&] { return !urls.empty(); }));
    EXPECT_EQ(urls, std::vector<std::string>{"tel:ok"});
}

TEST_F(Forwarding, AnotherUsersCommandIsRefused) {
    if (::geteuid() != 0)
        GTEST_SKIP() << "needs root to send as another user";
    service.start();
    // Opened up as a careless set-up could, so that only the check of the peer stands in the way.
    ASSERT_EQ(::chmod(folder.path().c_str(), 0711), 0);
    // With 0711 on the folder others can pass through it to the socket, and with 0666 they can
    // connect, so the file system no longer keeps the other user out.
    ASSERT_EQ(::chmod(service.socketPath().c_str(), 0666), 0);
    const char* link[] = {"prog", "tel:123"};
    auto peer = sender(posix::packCommandLine(2, link), "65534");
    expectRefused(*peer, transportRefusal, "The command came from another user.", "closed");
    // The entry names the sender's user id, the same 65534 that the peer was told to take on.
    EXPECT_EQ(KeptEntries::field(*loops.entries.withMessage(transportRefusal)[0], "Peer Uid"), "65534");
}

TEST_F(Forwarding, APacketAtTheLimitIsTaken) {
    service.start();
    // The same sum as for the oversized packet but without the added byte, so the packet has
    // exactly the largest size that is taken. The assertion on the size guards the 39 against a
    // change of the layout.
    const std::string filler(CommandInterceptorServiceImpl_Posix::Limits{}.maxPacketBytes - 39, 'u');
    const char* big[] = {"prog", filler.c_str()};
    const std::string packet = posix::packCommandLine(2, big);
    ASSERT_EQ(packet.size(), CommandInterceptorServiceImpl_Posix::Limits{}.maxPacketBytes);
    Peer peer({"send"}, {{"SINGLE_INSTANCE_PEER_ROLE", "send"}, {"SINGLE_INSTANCE_PEER_SOCKET", service.socketPath()}});
    peer.write(packet);
    peer.closeInput();
    ASSERT_TRUE(loops.runUntil([&] { return !urls.empty(); }));
    // The whole filler comes back as the link, so nothing was cut off at the limit.
    EXPECT_EQ(urls, std::vector<std::string>{filler});
    ASSERT_TRUE(loops.runUntil([&] { return peer.exitCode().has_value(); }));
    EXPECT_TRUE(peer.hasLine("answered"));
}

// A start that finds the lock held and nobody listening: the copy that holds it is starting (it will
// listen), ending (it stopped listening and lets the lock go with its process), or stuck (the wait
// ends). Each start keeps its input open, so that one that became the first copy keeps the lock.
TEST_F(Forwarding, AStartFindingTheLockHeldAndNobodyListeningWaitsForTheListenerOrTheLock) {
    enum class Holder { Starting, Ending, Stuck };
    // The rows differ in what ends the wait. The first two allow 20000 ms, so that the listener or
    // the released lock ends it long before the time does; the stuck holder gets 300 ms, so that
    // the time itself runs out. The starting row must stay first, because the fixture's service is
    // stopped at the end of each round and a stopped service does not listen again.
    const struct {
        const char* name;
        Holder holder;
        const char* wait;
        const char* outcome;
    } cases[] = {
        {"the holder starts listening", Holder::Starting, "20000", "Delivered"},
        {"the holder stopped listening and then ends", Holder::Ending, "20000", "first"},
        {"the holder neither listens nor ends", Holder::Stuck, "300", "NoListener"},
    };
    const std::vector<std::string> argv{"prog", "sip:bob@example.org"};
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        urls.clear();
        loops.entries.got.clear();
        // The ending case needs a service that it can stop for good, so it gets one of its own and
        // leaves the fixture's untouched.
        CommandInterceptorServiceImpl_Posix copy;
        posix::SingleInstanceGuard held = std::move(guard);
        // After the ending round the guard comes back without a lock, so the lock is taken anew.
        // That works because the peer which held it in between has ended by then.
        if (!held.holdsLock())
            held = posix::createInstanceMutex();
        ASSERT_TRUE(held.holdsLock());
        if (c.holder == Holder::Ending) {
            // The event loop of the copy has ended: its socket goes and no start brings it back.
            copy.start();
            const std::string socket = copy.socketPath();
            ASSERT_FALSE(socket.empty());
            copy.stop();
            // Stopping has to remove the socket file, so that a later start finds nobody there and
            // looks at the lock instead.
            EXPECT_NE(::access(socket.c_str(), F_OK), 0);
            copy.start();
            // Starting a stopped service has no effect. If it listened again, a copy that is about
            // to end could accept a command and lose it.
            EXPECT_FALSE(copy.isListening());
        }
        auto peer = std::make_unique<Peer>(argv, std::map<std::string, std::string>{
                                                     {"SINGLE_INSTANCE_PEER_ROLE", "claim"},
                                                     {"SINGLE_INSTANCE_PEER_WAIT_MS", c.wait}});
        // The peer has to be waiting before the holder changes; otherwise the test could pass
        // without any wait having happened.
        ASSERT_TRUE(krel_test::wait_until([&] { return peer->hasLine("waiting"); }));
        // The stuck case is left out because its own limit is 300 ms, so the peer may rightly be
        // gone after this pause.
        if (c.holder != Holder::Stuck) {
            // Still waiting a while on, not given up as a lost command line.
            loops.runUntil([] { return false; }, std::chrono::milliseconds(300));
            EXPECT_FALSE(peer->exitCode());
        }
        if (c.holder == Holder::Starting)
            service.start();
        // Releasing the lock stands for the end of the holder's process, and the waiting peer may
        // now take it.
        if (c.holder == Holder::Ending)
            held.close();
        // An exit ends this wait too, so a peer with the wrong outcome fails on the comparison
        // below and not by a timeout.
        ASSERT_TRUE(loops.runUntil([&] { return peer->hasLine(c.outcome) || peer->exitCode().has_value(); }));
        EXPECT_EQ(peer->lines().back(), c.outcome);
        if (c.holder == Holder::Starting) {
            ASSERT_TRUE(loops.runUntil([&] { return !urls.empty(); }));
            EXPECT_EQ(urls, std::vector<std::string>{"sip:bob@example.org"});
        } else {
            // Time for a stray command to arrive: neither a start that became the first copy nor
            // one that gave up may have had its link run here.
            loops.settle();
            EXPECT_TRUE(urls.empty());
        }
        if (c.holder == Holder::Ending) {
            // The start is the first copy now and holds the lock.
            EXPECT_TRUE(posix::instanceLockHeldElsewhere());
            // The peer keeps the lock as long as its input is open. Closing it lets the peer end,
            // which frees the lock for the next round.
            peer->closeInput();
        }
        ASSERT_TRUE(loops.runUntil([&] { return peer->exitCode().has_value(); }));
        // The exit code is 0 for the start that became the first copy and 1 for the one that
        // delivered as well as for the one that found no listener.
        EXPECT_EQ(peer->exitCode(), c.holder == Holder::Ending ? 0 : 1);
        service.stop();
        // Hands the guard back to the fixture for the next round, with its lock in the starting
        // and stuck cases and closed in the ending one.
        guard = std::move(held);
    }
}
