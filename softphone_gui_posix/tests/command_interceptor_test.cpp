// The command interceptor: what a packet must be to run, what a command line does, and the listener's
// socket over its life (its mode, its bounds, who removes it).
#include "Posix/CommandInterceptorServiceImpl_Posix.h"
#include "Posix/SingleInstance_Posix.h"
#include "Services/Commands/ExternalCommandSource.h"
#include "single_instance_test_support.h"

#include "krel_hash_sha1.h"

#include <gtest/gtest.h>

#include <cerrno>
#include <cstdint>
#include <cstring>
#include <filesystem>
#include <string>
#include <vector>

#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <unistd.h>

using namespace single_instance_test;
using Rurezizer::Commands::CommandHandlers;
using Rurezizer::Commands::CommandInterceptorServiceImpl_Posix;
using Rurezizer::Commands::ExternalCommandSource;
namespace posix = Rurezizer::posix;

namespace {

// Lowest byte first, for the count and the lengths of a packet: 101 becomes 65 00 00 00.
std::string le32(std::uint32_t value) {
    std::string out(4, '\0');
    for (int i = 0; i < 4; ++i)
        out[static_cast<std::size_t>(i)] = static_cast<char>((value >> (8 * i)) & 0xFF);
    return out;
}

// The length counts the closing zero as well: "prog" gives 5, then its four letters and the zero,
// nine bytes in all.
std::string record(const std::string& text) {
    return le32(static_cast<std::uint32_t>(text.size() + 1)) + text + std::string(1, '\0');
}

// The packet whose body (message id onwards) is `body`.
std::string withDigest(const std::string& body) {
    // The packet starts with the 20 bytes of the SHA-1 of everything after them. Malformed bodies
    // are passed through here too, so that they get past the integrity check and reach the later
    // one that a case is about.
    unsigned char digest[20];
    krel::hash::sha1::computer_optimized sha1;
    sha1.update(reinterpret_cast<const unsigned char*>(body.data()), body.size());
    sha1.finish(digest);
    return std::string(reinterpret_cast<const char*>(digest), 20) + body;
}

// The body is a message id of 0 in one byte, the number of parameters in four, then one record for
// each parameter. For {"prog", "tel:1"} that makes 20 + 1 + 4 + 9 + 10 = 44 bytes with the digest.
std::string commandLine(const std::vector<std::string>& parameters) {
    std::string body = std::string(1, '\0') + le32(static_cast<std::uint32_t>(parameters.size()));
    for (const std::string& p : parameters)
        body += record(p);
    return withDigest(body);
}

// These texts are looked up in the captured log, so they have to match what the service logs;
// after a change of wording there, the checks that expect no such entry would pass without proving
// anything.
constexpr const char* processingMessage =
    "ExternalCommandSource::processCommandLine Processing external command line parameters:";
constexpr const char* sourceRefusal = "ExternalCommandSource::processExternalCommand Ignoring external command.";
constexpr const char* transportRefusal = "CommandInterceptorServiceImpl_Posix::receive Ignoring external command.";
constexpr const char* unhandled = "No command handler found for the command";

// What the handlers were asked.
struct Recorded {
    std::vector<std::string> urls;
    int fronts = 0;
    int forceQuits = 0;
    // What processUrl and forceQuit answer. False stands for a handler that refuses the command,
    // which the source then logs as unhandled.
    bool handled = true;

    // The callables hold a pointer to this object, so it must outlive the source or service that
    // gets them and must not move meanwhile. They read handled when they are called, so it can
    // still be changed after this.
    CommandHandlers handlers() {
        CommandHandlers h;
        h.processUrl = [this](const krel::string& url) {
            urls.push_back(str(url.view()));
            return handled;
        };
        h.forceQuit = [this] {
            ++forceQuits;
            return handled;
        };
        // Gives no answer, unlike the other two, so bringing the window to the front cannot be
        // refused.
        h.bringToFront = [this] { ++fronts; };
        return h;
    }
};

} // namespace

TEST(ExternalCommandSource, RefusesEveryMalformedPacket) {
    using Status = ExternalCommandSource::UnpackStatus;
    std::string corrupted = commandLine({"prog", "tel:1"});
    // Turns the closing zero of the last record into 1 after the digest was made. The integrity
    // check comes first, so the result is FailedIntegrity and not Malformed.
    corrupted.back() ^= 1;
    // One record that declares 4 bytes and has all 4, but the last is "g" and not zero. The length
    // is right, so the missing terminator is the one thing wrong with it.
    std::string notZeroTerminated = std::string(1, '\0') + le32(1) + le32(4) + "prog";
    // The cases follow the order of the checks: digest, message id, count, then each record. A
    // count of 100 is accepted and 101 refused; 0xFFFFFFFF stands for a length of -1. Bytes after
    // the last counted record are ignored, and a count of 0 unpacks to an empty list.
    const struct {
        const char* name;
        std::string packet;
        Status status;
        std::size_t parameters;
    } cases[] = {
        {"empty", "", Status::FailedIntegrity, 0},
        {"20 bytes", std::string(20, '\0'), Status::FailedIntegrity, 0},
        {"a digest that does not match", corrupted, Status::FailedIntegrity, 0},
        {"message id 1", withDigest(std::string(1, '\1') + le32(0)), Status::UnexpectedMessageId, 0},
        {"no count", withDigest(std::string(1, '\0')), Status::Malformed, 0},
        {"a count cut short", withDigest(std::string(1, '\0') + "\1\0\0"), Status::Malformed, 0},
        {"count 101", withDigest(std::string(1, '\0') + le32(101)), Status::Malformed, 0},
        {"a length cut short", withDigest(std::string(1, '\0') + le32(1) + "\5\0"), Status::Malformed, 0},
        {"length 0", withDigest(std::string(1, '\0') + le32(1) + le32(0)), Status::Malformed, 0},
        {"a negative length", withDigest(std::string(1, '\0') + le32(1) + le32(0xFFFFFFFF) + "x"), Status::Malformed, 0},
        {"a length past the end", withDigest(std::string(1, '\0') + le32(1) + le32(6) + "prog" + std::string(1, '\0')),
         Status::Malformed, 0},
        {"a record not ending in zero", withDigest(notZeroTerminated), Status::Malformed, 0},
        {"fewer records than counted", withDigest(std::string(1, '\0') + le32(2) + record("prog")), Status::Malformed, 0},
        {"count 0", commandLine({}), Status::Unpacked, 0},
        {"trailing bytes", withDigest(std::string(1, '\0') + le32(1) + record("prog") + "trailing"), Status::Unpacked, 1},
        {"100 parameters", commandLine(std::vector<std::string>(100, "p")), Status::Unpacked, 100},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        const auto unpacked = ExternalCommandSource::unpack(c.packet);
        EXPECT_EQ(unpacked.status, c.status);
        // The number of parameters is compared for unpacked packets alone; the zeros in the other
        // rows are fillers.
        if (c.status == Status::Unpacked) {
            EXPECT_EQ(unpacked.parameters.size(), c.parameters);
        }
        if (c.status == Status::UnexpectedMessageId) {
            EXPECT_EQ(unpacked.messageId, 1);
        }
    }
}

TEST(ExternalCommandSource, LogsARefusalWithItsReasonAndRunsNothing) {
    Loops loops;
    Recorded recorded;
    ExternalCommandSource source(recorded.handlers());
    const struct {
        const char* name;
        std::string packet;
        std::string reason;
        std::string messageId;
    } cases[] = {
        {"integrity", std::string(21, 'x'), std::string(ExternalCommandSource::integrityReason), "<none>"},
        {"message id", withDigest(std::string(1, '\7') + le32(1) + record("prog")),
         std::string(ExternalCommandSource::messageIdReason), "7"},
        {"unpacking", withDigest(std::string(1, '\0') + le32(101)), std::string(ExternalCommandSource::unpackReason),
         "<none>"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        // Drops the entries of the case before, so that the count of exactly one refusal below
        // belongs to this packet.
        loops.entries.got.clear();
        source.processExternalCommand(c.packet);
        loops.settle();
        const auto refusals = loops.entries.withMessage(sourceRefusal);
        ASSERT_EQ(refusals.size(), 1u);
        EXPECT_EQ(refusals[0]->level, static_cast<std::int32_t>(krel::incident::level::warning));
        EXPECT_EQ(KeptEntries::field(*refusals[0], "Reason"), c.reason);
        EXPECT_EQ(KeptEntries::field(*refusals[0], "Message Id"), c.messageId);
        // A refused packet must stop before the step that logs its parameters, since that step
        // belongs to commands about to run.
        EXPECT_TRUE(loops.entries.withMessage(processingMessage).empty());
    }
    // One Recorded serves all three packets, so these checks after the loop cover each of them.
    EXPECT_TRUE(recorded.urls.empty());
    EXPECT_EQ(recorded.fronts, 0);
}

TEST(ExternalCommandSource, ACommandLineDoesWhatItsFirstMatchingRuleSays) {
    Loops loops;
    // Force quit is looked for first, in any position, the program path included, after "-" or "/"
    // and in any case, and has to match the whole word. Then two parameters whose second is no
    // switch make a link, even an empty one, and the program path alone brings the window to the
    // front. Whatever is left does nothing.
    const struct {
        const char* name;
        std::vector<std::string> parameters;
        std::vector<std::string> urls;
        int fronts;
        int forceQuits = 0;
    } cases[] = {
        {"a link", {"prog", "tel:123"}, {"tel:123"}, 0},
        {"an empty link", {"prog", ""}, {""}, 0},
        // A link from a web page or the desktop is no switch: it goes where every link goes.
        {"a force-quit link", {"prog", "app:ForceQuit"}, {"app:ForceQuit"}, 0, 0},
        {"force quit, slash and upper case", {"prog", "/FORCEQUIT"}, {}, 0, 1},
        {"force quit among others", {"prog", "-forcequit", "x"}, {}, 0, 1},
        {"force quit as the program path", {"-ForceQuit"}, {}, 0, 1},
        {"a longer switch is not force quit", {"prog", "/ForceQuitNow"}, {}, 0},
        {"the bare word is not force quit", {"prog", "x", "ForceQuit"}, {}, 0},
        {"the program alone", {"prog"}, {}, 1},
        {"a switch and more", {"prog", "/other", "x"}, {}, 0},
        {"nothing at all", {}, {}, 0},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        // A new one for each case, so the counts start at zero. It stands before the source, whose
        // handlers point to it, and so is destroyed after it.
        Recorded recorded;
        ExternalCommandSource source(recorded.handlers());
        loops.entries.got.clear();
        source.processExternalCommand(commandLine(c.parameters));
        loops.settle();
        EXPECT_EQ(recorded.urls, c.urls);
        EXPECT_EQ(recorded.forceQuits, c.forceQuits);
        EXPECT_EQ(recorded.fronts, c.fronts);
        const auto processed = loops.entries.withMessage(processingMessage);
        ASSERT_EQ(processed.size(), 1u);
        EXPECT_EQ(processed[0]->level, static_cast<std::int32_t>(krel::incident::level::debug));
        for (std::size_t i = 0; i <= c.parameters.size(); ++i)
            EXPECT_EQ(KeptEntries::field(*processed[0], "[" + std::to_string(i) + "]"),
                      i < c.parameters.size() ? c.parameters[i] : "<none>");
        // A command line that matches no rule is no unhandled command: the rows that expect no
        // call must not warn either.
        EXPECT_TRUE(loops.entries.withMessage(unhandled).empty());
    }
}

TEST(ExternalCommandSource, ACommandNobodyHandlesIsLoggedAtWarning) {
    Loops loops;
    // A handler that answers false and a handler that was not set end in the same warning. Force
    // quit is logged as "app:ForceQuit", whatever spelling the switch had on the command line.
    const struct {
        const char* name;
        bool withHandlers;
        std::vector<std::string> parameters;
        std::string command;
    } cases[] = {
        {"a link refused by the handler", true, {"prog", "tel:9"}, "tel:9"},
        {"force quit refused by the handler", true, {"prog", "-forcequit"}, "app:ForceQuit"},
        {"a link with no handler set", false, {"prog", "tel:9"}, "tel:9"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        Recorded recorded;
        recorded.handled = false;
        // An empty CommandHandlers holds no callables, so the source has to check for one before
        // it calls.
        ExternalCommandSource source(c.withHandlers ? recorded.handlers() : CommandHandlers{});
        loops.entries.got.clear();
        source.processExternalCommand(commandLine(c.parameters));
        loops.settle();
        const auto warnings = loops.entries.withMessage(unhandled);
        ASSERT_EQ(warnings.size(), 1u);
        EXPECT_EQ(warnings[0]->level, static_cast<std::int32_t>(krel::incident::level::warning));
        EXPECT_EQ(KeptEntries::field(*warnings[0], "Command"), c.command);
    }
    // Without a main window the program path alone brings nothing to the front, and is no fault.
    ExternalCommandSource bare;
    loops.entries.got.clear();
    bare.processExternalCommand(commandLine({"prog"}));
    loops.settle();
    EXPECT_EQ(loops.entries.withMessage("Received command to start the app, bring it into foreground").size(), 1u);
    EXPECT_TRUE(loops.entries.withMessage(unhandled).empty());
}

TEST(ExternalCommandSource, AHandlerMayReplaceTheHandlersWhileItRuns) {
    ExternalCommandSource source;
    std::vector<std::string> seen;
    CommandHandlers handlers;
    // The source holds the handler and the handler refers back to the source, so it can swap the
    // set from inside its own call.
    handlers.processUrl = [&](const krel::string& url) {
        seen.push_back(str(url.view()));
        // Destroys the callable that is running, were it not a copy.
        source.setHandlers(CommandHandlers{});
        return true;
    };
    source.setHandlers(std::move(handlers));
    source.processExternalCommand(commandLine({"prog", "tel:1"}));
    source.processExternalCommand(commandLine({"prog", "tel:2"}));
    // The second command finds the emptied set and calls nobody. A second entry here would mean
    // that the old handler outlived its replacement.
    EXPECT_EQ(seen, std::vector<std::string>{"tel:1"});
}

namespace {

// A listener in a runtime folder of its own, as the first copy has it.
class Listener : public ::testing::Test {
protected:
    // A client connection made here, on the test's thread (non-blocking, so the listener is never
    // waited for).
    int connectClient(const std::string& path) {
        // A connection to a Unix socket is complete once it is queued, before the listener accepts
        // it. The test can therefore connect and send first and let the loop, which runs on the
        // same thread, accept later. The caller has to close the descriptor.
        const int fd = ::socket(AF_UNIX, SOCK_STREAM | SOCK_NONBLOCK | SOCK_CLOEXEC, 0);
        sockaddr_un address{};
        address.sun_family = AF_UNIX;
        // Copies the closing zero too. Nothing checks the length here, so the path must fit into
        // sun_path, as the path of a listening service does.
        std::memcpy(address.sun_path, path.c_str(), path.size() + 1);
        EXPECT_EQ(::connect(fd, reinterpret_cast<const sockaddr*>(&address), sizeof address), 0);
        return fd;
    }
    // True once the listener has closed the client's connection.
    static bool closedByListener(int fd) {
        char byte = 0;
        // Zero means the other end closed in order; an error such as ECONNRESET, which comes when
        // it closed with bytes unread, counts as closed too. EAGAIN means the connection is open
        // with nothing to read. A waiting byte is consumed and gives false.
        const ssize_t got = ::recv(fd, &byte, 1, MSG_DONTWAIT);
        return got == 0 || (got < 0 && errno != EAGAIN && errno != EWOULDBLOCK);
    }

    // Declared before the loops, so the folder is destroyed after them.
    TempFolder folder;
    Loops loops;
};

} // namespace

TEST_F(Listener, ItsSocketIsPrivateAndGoesWithItUnlessASuccessorsStands) {
    const std::string path = *posix::commandSocketPath();
    {
        CommandInterceptorServiceImpl_Posix first;
        first.start();
        ASSERT_TRUE(first.isListening());
        EXPECT_EQ(first.socketPath(), path);
        struct stat status {};
        // lstat does not follow links, so a symbolic link at this path would fail the socket check
        // below.
        ASSERT_EQ(::lstat(path.c_str(), &status), 0);
        EXPECT_TRUE(S_ISSOCK(status.st_mode));
        // Reading and writing for the owner and nothing for anyone else, so other users cannot
        // connect to send commands.
        EXPECT_EQ(status.st_mode & 0777, 0600u);
        // Starting again changes nothing.
        first.start();
        EXPECT_EQ(first.socketPath(), path);

        // A successor (a restart) puts its own socket in place; the predecessor's end leaves it.
        auto successor = std::make_unique<CommandInterceptorServiceImpl_Posix>();
        {
            // In a scope of its own, so that it ends after the successor has taken over the path.
            // Were the path removed without a check of whose socket stands there, the lstat after
            // the scope would fail.
            CommandInterceptorServiceImpl_Posix predecessor;
            predecessor.start();
            successor->start();
            ASSERT_TRUE(successor->isListening());
        }
        ASSERT_EQ(::lstat(path.c_str(), &status), 0);
        Recorded recorded;
        // The handlers are set when the service is already listening, so it has to use the set it
        // holds when a command arrives.
        successor->setCommandHandlers(recorded.handlers());
        // Through the socket, from another process: the one in place is the successor's.
        Peer peer({"send"}, {{"SINGLE_INSTANCE_PEER_ROLE", "send"}, {"SINGLE_INSTANCE_PEER_SOCKET", path}});
        peer.write(commandLine({"prog", "tel:successor"}));
        peer.closeInput();
        ASSERT_TRUE(loops.runUntil([&] { return !recorded.urls.empty(); }));
        EXPECT_EQ(recorded.urls, std::vector<std::string>{"tel:successor"});
        // The successor owns the socket at the path, so its end does remove it, while the first
        // service is still alive.
        successor.reset();
        EXPECT_NE(::access(path.c_str(), F_OK), 0);
    }
    // The service that listened first ended last: the socket it bound is long gone, nothing to remove.
    EXPECT_NE(::access(path.c_str(), F_OK), 0);
    // Staging names are never left behind.
    std::vector<std::string> names;
    for (const auto& e : std::filesystem::directory_iterator(folder.path()))
        names.push_back(e.path().filename().string());
    // The message is evaluated only when the check fails, so front() is not called on an empty
    // list.
    EXPECT_TRUE(names.empty()) << names.front();
}

TEST_F(Listener, ASocketLeftByACopyThatEndedIsReplaced) {
    const std::string path = *posix::commandSocketPath();
    {
        // Bound and closed without removing it, as a crash leaves it.
        const int stale = ::socket(AF_UNIX, SOCK_STREAM, 0);
        sockaddr_un address{};
        address.sun_family = AF_UNIX;
        std::memcpy(address.sun_path, path.c_str(), path.size() + 1);
        ASSERT_EQ(::bind(stale, reinterpret_cast<const sockaddr*>(&address), sizeof address), 0);
        ::close(stale);
    }
    // No copy holds the lock: nothing to wait for.
    bool awaited = false;
    posix::ForwardOptions options;
    options.onListenerAwaited = [&] { awaited = true; };
    // The socket file exists but nobody listens behind it, so the connection is refused. The
    // packet is no valid command, which does not matter, as it is not delivered.
    EXPECT_EQ(posix::forwardCommandPacket("x", options), posix::ForwardResult::NoListener);
    EXPECT_FALSE(awaited);

    CommandInterceptorServiceImpl_Posix service;
    Recorded recorded;
    service.setCommandHandlers(recorded.handlers());
    // A plain bind to a path that exists fails with EADDRINUSE, so the start has to put its socket
    // in place of the old one.
    service.start();
    ASSERT_TRUE(service.isListening());
    Peer peer({"send"}, {{"SINGLE_INSTANCE_PEER_ROLE", "send"}, {"SINGLE_INSTANCE_PEER_SOCKET", path}});
    peer.write(commandLine({"prog", "tel:fresh"}));
    peer.closeInput();
    ASSERT_TRUE(loops.runUntil([&] { return !recorded.urls.empty(); }));
    EXPECT_EQ(recorded.urls, std::vector<std::string>{"tel:fresh"});
}

TEST_F(Listener, AStartThatCannotListenIsLoggedAndNothingListens) {
    // A socket address on Linux has 108 bytes for the path. The 100 letters leave too few for the
    // folder before them and the socket's name after them, though a folder name may itself be that
    // long.
    const std::string longName = folder.path() + "/" + std::string(100, 'd');
    ASSERT_EQ(::mkdir(longName.c_str(), 0700), 0);
    // The first folder is refused for its mode, which the test sets with chmod because the umask
    // would cut down the mode given to mkdir. The second is private, so its length is the one
    // reason left.
    const struct {
        const char* name;
        std::string runtime;
        std::string reason;
    } cases[] = {
        {"a folder others may write to", folder.path() + "/open", "There is no runtime folder that is safe to use."},
        {"a path too long for a socket address", longName, "The socket path is too long for a socket address."},
    };
    ::mkdir((folder.path() + "/open").c_str(), 0700);
    ::chmod((folder.path() + "/open").c_str(), 0777);
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        // Declared before the service, so it is destroyed after it and the variable holds for the
        // service's whole life.
        const ScopedEnvironment runtime("XDG_RUNTIME_DIR", c.runtime.c_str());
        loops.entries.got.clear();
        CommandInterceptorServiceImpl_Posix service;
        service.start();
        EXPECT_FALSE(service.isListening());
        // A failed start leaves no path behind, so a caller cannot take the socket that was tried
        // for one in use.
        EXPECT_EQ(service.socketPath(), "");
        loops.settle();
        const auto failures =
            loops.entries.withMessage("CommandInterceptorServiceImpl_Posix::start Failed to start the command listener.");
        ASSERT_EQ(failures.size(), 1u);
        EXPECT_EQ(failures[0]->level, static_cast<std::int32_t>(krel::incident::level::warning));
        EXPECT_EQ(KeptEntries::field(*failures[0], "Reason"), c.reason);
    }
}

TEST_F(Listener, ConnectionsAreBoundedInNumberAndTime) {
    CommandInterceptorServiceImpl_Posix::Limits limits;
    // One place makes the second connection the one too many, and 200 milliseconds keep the wait
    // short while leaving time for that connection to arrive before the first is dropped.
    limits.maxConnections = 1;
    limits.connectionTimeout = std::chrono::milliseconds(200);
    CommandInterceptorServiceImpl_Posix service(limits);
    Recorded recorded;
    service.setCommandHandlers(recorded.handlers());
    service.start();
    ASSERT_TRUE(service.isListening());

    // One connection that never finishes its packet takes the one place...
    const int idle = connectClient(service.socketPath());
    // Seven bytes without an end of input, so the listener has to go on waiting for the rest.
    // MSG_NOSIGNAL turns a closed connection into an error here instead of a SIGPIPE that would
    // end the test program.
    ASSERT_EQ(::send(idle, "partial", 7, MSG_NOSIGNAL), 7);
    // ...so the next (accepted after it: the queue keeps their order) is turned away at once,
    const int extra = connectClient(service.socketPath());
    ASSERT_TRUE(loops.runUntil([&] {
        for (const auto& e : loops.entries.withMessage(transportRefusal))
            if (KeptEntries::field(*e, "Reason") == "Too many commands are arriving at once.")
                return closedByListener(extra);
        return false;
    }));
    // and the idle one is dropped when its time is up, without running what it sent.
    ASSERT_TRUE(loops.runUntil([&] { return closedByListener(idle); }));
    loops.settle();
    // The refusal of the extra connection carries the same message, so the entries are told apart
    // by their reason.
    bool timedOut = false;
    for (const auto& e : loops.entries.withMessage(transportRefusal))
        timedOut = timedOut || KeptEntries::field(*e, "Reason") == "The command did not arrive in time.";
    EXPECT_TRUE(timedOut);
    ::close(idle);
    ::close(extra);

    // The place is free again.
    const int client = connectClient(service.socketPath());
    const std::string packet = commandLine({"prog", "tel:after"});
    // The shutdown that follows ends the packet but closes the sending side alone, so the answer
    // can still be read from this descriptor.
    ASSERT_EQ(::send(client, packet.data(), packet.size(), MSG_NOSIGNAL), static_cast<ssize_t>(packet.size()));
    ::shutdown(client, SHUT_WR);
    ASSERT_TRUE(loops.runUntil([&] { return !recorded.urls.empty(); }));
    EXPECT_EQ(recorded.urls, std::vector<std::string>{"tel:after"});
    char answer = 0;
    // This read does not wait, so the answer must have been written by the time the handler has
    // run. It is a single byte of value 1.
    EXPECT_EQ(::recv(client, &answer, 1, MSG_DONTWAIT), 1);
    EXPECT_EQ(answer, 1);
    ::close(client);
}

TEST_F(Listener, ACommandQueuedWhenTheServiceEndsNeverRuns) {
    // Outside the service's scope, so that a command run too late would still find it and be
    // counted.
    Recorded recorded;
    {
        CommandInterceptorServiceImpl_Posix service;
        service.setCommandHandlers(recorded.handlers());
        service.start();
        const char* argv[] = {"prog", "tel:late"};
        // Delivered means handed over and not run: the loop has not turned yet, and the service
        // ends with the command still queued.
        EXPECT_EQ(posix::forwardCommandPacket(posix::packCommandLine(2, argv)), posix::ForwardResult::Delivered);
    }
    // Gives the queued command its chance to run. Without this the checks below would pass simply
    // because the loop had not turned.
    loops.settle();
    EXPECT_TRUE(recorded.urls.empty());
    EXPECT_TRUE(loops.entries.withMessage(processingMessage).empty());
    // With the listener gone, its process route went too: nothing is delivered in-process any more.
    const char* argv[] = {"prog", "tel:later"};
    EXPECT_EQ(posix::forwardCommandPacket(posix::packCommandLine(2, argv)), posix::ForwardResult::NoListener);
}

TEST_F(Listener, AConnectionThatSendsNothingIsClosedQuietly) {
    CommandInterceptorServiceImpl_Posix service;
    Recorded recorded;
    service.setCommandHandlers(recorded.handlers());
    service.start();
    const int client = connectClient(service.socketPath());
    ::shutdown(client, SHUT_WR);
    ASSERT_TRUE(loops.runUntil([&] { return closedByListener(client); }));
    ::close(client);
    loops.settle();
    // A connection without a single byte is no failed packet. Neither the transport nor the source
    // reports a refusal, and no handler is called.
    EXPECT_TRUE(loops.entries.withMessage(transportRefusal).empty());
    EXPECT_TRUE(loops.entries.withMessage(sourceRefusal).empty());
    EXPECT_TRUE(loops.entries.withMessage(processingMessage).empty());
    EXPECT_TRUE(recorded.urls.empty());
    EXPECT_EQ(recorded.fronts, 0);
}
