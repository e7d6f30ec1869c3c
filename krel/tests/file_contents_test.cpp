/*
 * Checks loading and saving of whole files in a real temporary folder: what a call returns, what
 * the target holds afterwards and which names remain beside it. The names matter for atomic saves,
 * which fill a temporary in the target's folder and then rename it over the target. Byte sources
 * feed the streaming and background saves, and a gated source can hold a background save between
 * two chunks. Tests with threads or child processes bring one save to a known point, signal that
 * through a pipe or condition variable, act, and then release or kill it.
 */
#include "krel_file_contents.h"

#include "Posix/krel_atomic_replace_Posix.h"
#include "Posix/krel_poll_pump_Posix.h"
#include "filesystem_test_support.h"
#include "krel_file.h"
#include "krel_serializer.h"

#include <gtest/gtest.h>

#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <atomic>
#include <condition_variable>
#include <mutex>
#include <thread>

namespace fc = krel::file_contents;
using krel::array;
using krel::deserializer2;
using krel::string;
using krel::test::exists;
using krel::test::read_file;
using krel::test::temp_folder;
using krel::test::write_file;

namespace {

// Goes through a string_view, so the length comes from the string and not from a search for a NUL.
krel::string_ref kref(const std::string& s) {
    return krel::string_ref(std::string_view(s));
}

// The size is narrowed to 32 bits, so the string must stay below 2^31 bytes. The longest one
// passed here is 9 << 20, or 9437184 bytes.
krel::array_const_ref<unsigned char> bytes_of(const std::string& s) {
    return {reinterpret_cast<const unsigned char*>(s.data()), static_cast<std::int32_t>(s.size())};
}

// Takes the length from the array, so zero bytes inside binary data take part in the comparisons.
std::string text_of(const array<unsigned char>& a) {
    return std::string(reinterpret_cast<const char*>(a.data()), static_cast<std::size_t>(a.size()));
}

deserializer2 blob_source(const std::string& s) {
    return deserializer2::make<krel::hidden::blob_deserializer<array<unsigned char>>>(
        array<unsigned char>(bytes_of(s)));
}

// A source that yields its chunks one per read, then `last` (0 for the end, negative for a failure).
// With a gate, the read after the first chunk waits until the gate opens.
struct scripted_source {
    std::vector<std::string> chunks;
    std::int32_t last = 0;
    std::size_t next = 0;
    // A mutex and a condition variable cannot be copied, so the gate lives outside the source,
    // which holds only a pointer to it. Copies of a source therefore share one gate, and that gate
    // must outlive every read that may wait on it.
    struct gate_type {
        std::mutex lock;
        std::condition_variable changed;
        bool open = true;
        bool waiting = false;
    }* gate = nullptr;

    // With no seeking and no known size, the reader can find the end only by reading until it gets
    // `last`.
    krel::seekable* as_seekable() { return nullptr; }
    krel::optional<std::int64_t> remaining_size() { return nullptr; }
    // The whole chunk is copied whatever the size of the buffer, so a scripted chunk must fit into
    // one read. The longest used here has 1000 bytes.
    std::int32_t read(krel::array_ref<unsigned char> buffer) {
        // `next` is 1 once the first chunk has been handed out, so the wait falls between the
        // first and second chunks. `waiting` is set under the lock before the wait, so a test that
        // sees it knows the reader has arrived.
        if (gate != nullptr && next == 1) {
            std::unique_lock<std::mutex> guard(gate->lock);
            gate->waiting = true;
            gate->changed.notify_all();
            gate->changed.wait(guard, [this] { return gate->open; });
        }
        // `next` does not move past the end, so further reads return `last` again.
        if (next >= chunks.size())
            return last;
        const std::string& c = chunks[next++];
        std::memcpy(buffer.data(), c.data(), c.size());
        return static_cast<std::int32_t>(c.size());
    }
};

class FileContentsTest : public ::testing::Test {
protected:
    // A fatal failure in SetUp keeps the test body from running, so no test works with a folder
    // that could not be made.
    void SetUp() override { ASSERT_TRUE(dir.ok()); }
    temp_folder dir;
};

} // namespace

TEST_F(FileContentsTest, LoadsWholeFilesAndEmptiesTheOutputOnFailure) {
    const std::string data = krel::test::pattern_bytes(300000);
    ASSERT_TRUE(write_file(dir / "data", data));
    ASSERT_TRUE(write_file(dir / "empty", ""));
    array<unsigned char> bytes;
    ASSERT_TRUE(fc::load(kref(dir / "data"), bytes));
    EXPECT_EQ(text_of(bytes), data);
    // The old text shows that loading an empty file clears the output and does not merely append
    // nothing.
    string text("left over");
    EXPECT_TRUE(fc::load(kref(dir / "empty"), text));
    EXPECT_TRUE(text.empty());

    // Three kinds of failure: a name that does not exist, a folder, and a device that delivers
    // bytes without end, where reading until the end would not finish.
    for (const std::string& bad : {dir / "missing", dir.path(), std::string("/dev/zero")}) {
        SCOPED_TRACE(bad);
        string out("left over");
        EXPECT_FALSE(fc::load(kref(bad), out));
        EXPECT_TRUE(out.empty());
        EXPECT_EQ(*out.c_str(), '\0');
    }

    // Too large to load: refused before anything is read (a sparse file costs no disk).
    const std::string huge = dir / "huge";
    const int fd = open(huge.c_str(), O_CREAT | O_WRONLY | O_CLOEXEC, 0600);
    ASSERT_GE(fd, 0);
    // 0x7FFFFFFF is 2147483647, the largest signed 32-bit value. ftruncate sets this length
    // without writing any data.
    ASSERT_EQ(ftruncate(fd, 0x7FFFFFFF), 0);
    close(fd);
    bytes.assign(bytes_of("left over"));
    EXPECT_FALSE(fc::load(kref(huge), bytes));
    EXPECT_TRUE(bytes.empty());
}

TEST_F(FileContentsTest, PlainSaves) {
    const std::string name = dir / "plain";
    // The old contents are longer than the new ones, so a save that did not shorten the file would
    // leave a tail of 'o' behind "short".
    ASSERT_TRUE(write_file(name, std::string(1000, 'o')));
    EXPECT_TRUE(fc::save(kref(name), bytes_of("short")));
    EXPECT_EQ(read_file(name), "short");
    EXPECT_TRUE(fc::save(kref(name), {}));
    EXPECT_EQ(read_file(name), "");
    EXPECT_TRUE(fc::save(kref(dir / "new"), bytes_of("n")));
    EXPECT_EQ(krel::test::permissions_of(dir / "new"), 0600u);
    EXPECT_FALSE(fc::save(kref(dir / "missing/x"), bytes_of("n")));
    // A full disk is a failure, never a success.
    EXPECT_FALSE(fc::save(krel::string_ref("/dev/full"), bytes_of("x")));
}

TEST_F(FileContentsTest, SavesFromAByteSource) {
    // More than two chunks of the streaming buffer.
    const std::string data = krel::test::pattern_bytes(9 << 20, 7);
    deserializer2 source = blob_source(data);
    EXPECT_TRUE(fc::save(kref(dir / "streamed"), source));
    EXPECT_EQ(read_file(dir / "streamed"), data);

    // A source that ends at its first read is a valid empty file, and so is a handle that holds no
    // source at all, as the next case shows.
    deserializer2 nothing = deserializer2::make<scripted_source>(scripted_source{{}, 0});
    EXPECT_TRUE(fc::save(kref(dir / "nothing"), nothing));
    EXPECT_EQ(read_file(dir / "nothing"), "");
    deserializer2 empty_handle;
    EXPECT_TRUE(fc::save(kref(dir / "nothing"), empty_handle));

    // The failure comes after "abc" was delivered, so the save must report a read error even
    // though some data arrived. What the target then holds is left open.
    deserializer2 failing = deserializer2::make<scripted_source>(scripted_source{{"abc"}, -1});
    EXPECT_FALSE(fc::save(kref(dir / "failing"), failing));
}

TEST_F(FileContentsTest, AtomicSaveReplacesTheWholeFile) {
    const std::string name = dir / "state.json";
    EXPECT_TRUE(fc::atomic_save(kref(name), bytes_of("first")));
    EXPECT_EQ(read_file(name), "first");
    // Makes the target longer than the next contents, so any part of the old file that survived
    // would show.
    ASSERT_TRUE(write_file(name, std::string(5000, 'x')));
    EXPECT_TRUE(fc::atomic_save(kref(name), bytes_of("second")));
    EXPECT_EQ(read_file(name), "second");
    EXPECT_EQ(krel::test::permissions_of(name), 0600u);
    EXPECT_EQ(dir.names(), std::vector<std::string>{"state.json"});

    // No temporary file can be made: the target stays as it was.
    EXPECT_FALSE(fc::atomic_save(kref(dir / "missing/state.json"), bytes_of("x")));
    // The rename fails (a folder that is not empty holds the name): nothing changes, nothing is left.
    ASSERT_EQ(mkdir((dir / "busy").c_str(), 0700), 0);
    // The inner file lets the test check that the failed save left the folder's contents alone,
    // beyond the folder still being there.
    ASSERT_TRUE(write_file(dir / "busy/inside", "i"));
    EXPECT_FALSE(fc::atomic_save(kref(dir / "busy"), bytes_of("x")));
    EXPECT_EQ(read_file(dir / "busy/inside"), "i");
    EXPECT_EQ(dir.names(), (std::vector<std::string>{"busy", "state.json"}));
}

TEST_F(FileContentsTest, AtomicSaveOnAFullDiskKeepsTheOldFile) {
    // 128 << 10 is 131072 bytes, so the 65536 bytes saved below would fit if fill() had not used
    // up the space first.
    krel::test::tiny_tmpfs small(128 << 10);
    if (!small.ok())
        GTEST_SKIP() << "cannot mount a tmpfs here";
    const std::string name = small / "settings";
    // The first save has to come before fill(), because it needs room for its own temporary.
    ASSERT_TRUE(fc::atomic_save(kref(name), bytes_of("old settings")));
    small.fill();
    const std::string bigger = krel::test::pattern_bytes(64 << 10);
    EXPECT_FALSE(fc::atomic_save(kref(name), bytes_of(bigger)));
    EXPECT_EQ(read_file(name), "old settings");
    // A plain save on the full disk fails too (and may leave a part: it is not atomic).
    EXPECT_FALSE(fc::save(kref(small / "other"), bytes_of(bigger)));
    std::vector<std::string> left;
    for (const auto& e : std::filesystem::directory_iterator(small.path()))
        left.push_back(e.path().filename().string());
    // A directory iterator gives names in no fixed order, so they are sorted before the
    // comparison.
    std::sort(left.begin(), left.end());
    EXPECT_EQ(left, (std::vector<std::string>{"filler", "other", "settings"})) << "no temporary file stays";
}

TEST_F(FileContentsTest, AsynchronousAtomicSave) {
    krel::posix::poll_pump pump;
    const std::string name = dir / "received.bin";
    const std::string data = krel::test::pattern_bytes(5 << 20, 3);
    ASSERT_TRUE(write_file(name, "old"));
    auto handle = fc::hidden::atomic_save_async(string(kref(name)), blob_source(data));
    int notices = 0;
    handle->notice() = krel::make_message([&] { ++notices; });
    ASSERT_TRUE(pump.run_until([&] { return handle->done(); }, 10000));
    // Running the pump until it is idle gives a surplus notice the chance to arrive before the
    // count is compared with one.
    pump.run_until_idle();
    EXPECT_EQ(notices, 1);
    // The result is optional, so its presence is asserted before it is dereferenced.
    ASSERT_TRUE(handle->context()->result.has_value());
    EXPECT_TRUE(*handle->context()->result);
    EXPECT_EQ(read_file(name), data);

    // A failed save reports false.
    auto failed = fc::hidden::atomic_save_async(string(kref(dir / "missing/x")), blob_source("x"));
    ASSERT_TRUE(pump.run_until([&] { return failed->done(); }, 10000));
    EXPECT_FALSE(*failed->context()->result);
}

TEST_F(FileContentsTest, ReleasingTheHandleStopsTheSave) {
    krel::posix::poll_pump pump;
    const std::string name = dir / "target";
    ASSERT_TRUE(write_file(name, "old"));
    scripted_source::gate_type gate;
    // The gate must be closed before the save starts. Otherwise the worker could pass the second
    // read before the handle is released.
    gate.open = false;
    scripted_source script{{std::string(1000, 'a'), std::string(1000, 'b')}, 0};
    script.gate = &gate;
    auto handle =
        fc::hidden::atomic_save_async(string(kref(name)), deserializer2::make<scripted_source>(script));
    int notices = 0;
    handle->notice() = krel::make_message([&] { ++notices; });
    {
        // The save is running and has written its first chunk.
        std::unique_lock<std::mutex> guard(gate.lock);
        // The predicate also covers a worker that reached the gate before this wait began; its
        // notification would otherwise be lost. The time limit turns a save that does not start
        // into a failure and not a hang.
        ASSERT_TRUE(gate.changed.wait_for(guard, std::chrono::seconds(10), [&] { return gate.waiting; }));
    }
    // The worker is parked inside read() at this moment, so the release falls between the two
    // chunks on every run.
    handle.reset();
    {
        std::lock_guard<std::mutex> guard(gate.lock);
        gate.open = true;
        gate.changed.notify_all();
    }
    // The work gives up before its next chunk and removes its temporary file; no notice comes.
    ASSERT_TRUE(pump.run_until([&] { return dir.names() == std::vector<std::string>{"target"}; }, 10000));
    // Keeps pumping for a while after the temporary has gone, so that a late notice would still be
    // counted.
    pump.run_for(50);
    EXPECT_EQ(notices, 0);
    EXPECT_EQ(read_file(name), "old");
}

TEST_F(FileContentsTest, ConcurrentSavesOfOneTargetNeverMix) {
    krel::posix::poll_pump pump;
    const std::string name = dir / "shared";
    std::vector<std::string> versions;
    std::vector<krel::auto_ptr<krel::background_work_handle<bool>>> handles;
    for (std::uint32_t i = 0; i < 6; ++i) {
        // Each version has its own length and seed: i = 0 gives 1048576 bytes with seed 10, i = 5
        // gives 1053576 bytes with seed 15. A file mixed from two saves would match none of them.
        versions.push_back(krel::test::pattern_bytes((1 << 20) + i * 1000, i + 10));
        handles.push_back(fc::hidden::atomic_save_async(string(kref(name)), blob_source(versions.back())));
    }
    ASSERT_TRUE(pump.run_until(
        [&] {
            for (auto& h : handles)
                if (!h->done())
                    return false;
            return true;
        },
        20000));
    for (auto& h : handles)
        EXPECT_TRUE(*h->context()->result);
    const std::string final_contents = read_file(name);
    // The order in which the saves finish is not fixed, so any version may win, but it has to be a
    // complete one.
    EXPECT_NE(std::find(versions.begin(), versions.end(), final_contents), versions.end())
        << "the target holds one whole version";
    EXPECT_EQ(dir.names(), std::vector<std::string>{"shared"});
}

namespace {

// The names in the folder that look like temporaries of a save of `target`.
std::vector<std::string> temporaries_of(const temp_folder& dir, const std::string& target) {
    // The compared prefix is two characters longer than the target, for the two dots. For
    // "state.json" that is the 12 characters of ".state.json.", so the target's own name does not
    // match.
    std::vector<std::string> out;
    for (const std::string& name : dir.names())
        if (name.size() > target.size() + 1 && name.compare(0, target.size() + 2, "." + target + ".") == 0)
            out.push_back(name);
    return out;
}

// Waits up to ten seconds for a byte on the descriptor.
bool wait_for_byte(int fd) {
    pollfd p{fd, POLLIN, 0};
    char c = 0;
    // If the writer has gone and no write end is open, poll() reports the hang-up and read()
    // returns 0, which gives false at once.
    return ::poll(&p, 1, 10000) == 1 && ::read(fd, &c, 1) == 1;
}

} // namespace

TEST_F(FileContentsTest, ASaveKilledMidwayLeavesATemporaryTheNextSaveRemoves) {
    const std::string name = dir / "state.json";
    ASSERT_TRUE(write_file(name, "old"));
    int ready[2];
    ASSERT_EQ(::pipe(ready), 0);
    const pid_t child = ::fork();
    ASSERT_GE(child, 0);
    if (child == 0) {
        ::alarm(30); // never outlive a parent that stopped waiting
        ::close(ready[0]);
        (void)krel::posix::replace_file_atomically(kref(name),
                                                   [&](const krel::filesystem2::file::file_handle& f) {
                                                       (void)krel::filesystem2::file::write(f, "partial", 7);
                                                       (void)!::write(ready[1], "r", 1);
                                                       for (;;)
                                                           ::pause();
                                                       // Not reached, since the loop above has no end, but
                                                       // it gives the lambda its bool result.
                                                       return true;
                                                   });
        ::_exit(1);
    }
    ::close(ready[1]);
    // The parent has closed its own write end, so a child that dies early shows up as end of file
    // and not as a ten-second wait.
    const bool started = wait_for_byte(ready[0]);
    ::kill(child, SIGKILL);
    int status = 0;
    ::waitpid(child, &status, 0);
    ::close(ready[0]);
    // Asserted only after the child has been killed and reaped, so a failure here leaves no
    // process behind.
    ASSERT_TRUE(started);
    ASSERT_EQ(temporaries_of(dir, "state.json").size(), 1u) << "the killed save left its temporary";
    EXPECT_EQ(read_file(name), "old");

    // The kernel dropped the dead process's locks, so nothing marks its temporary as in use any
    // more.
    EXPECT_TRUE(fc::atomic_save(kref(name), bytes_of("new")));
    EXPECT_EQ(read_file(name), "new");
    EXPECT_EQ(dir.names(), std::vector<std::string>{"state.json"});
}

TEST_F(FileContentsTest, StaleTemporariesGoLiveOnesAndOtherFilesStay) {
    const std::string name = dir / "state.json";
    // Left by saves that were stopped: nobody holds them.
    const std::vector<std::string> stale = {".state.json.aB3xYz.save", ".state.json.000000.save"};
    // Not temporaries of this target's saves.
    const std::vector<std::string> kept = {
        ".state.json.aB3xYz.temp",   ".state.json.aB3x.save",   ".state.json.aB3xYz!.save",
        ".state.json.aB-xYz.save",   ".other.json.aB3xYz.save", "state.json.aB3xYz.save",
        ".state.json.x.aB3xYz.save", ".state.jsonaB3xYz.save",
    };
    // Every file must exist before the save below, since its cleanup is what is being tested.
    for (const std::string& n : stale)
        ASSERT_TRUE(write_file(dir / n, "stale"));
    for (const std::string& n : kept)
        ASSERT_TRUE(write_file(dir / n, "keep"));
    // A temporary held locked by another process, as a live save holds its own.
    int ready[2], release[2];
    ASSERT_EQ(::pipe(ready), 0);
    ASSERT_EQ(::pipe(release), 0);
    const std::string held = dir / ".state.json.Held00.save";
    ASSERT_TRUE(write_file(held, "live"));
    const pid_t child = ::fork();
    ASSERT_GE(child, 0);
    if (child == 0) {
        ::alarm(30);
        // Opened after the fork, so the lock belongs to a file description that the parent does
        // not share and ends when the child exits.
        const int fd = ::open(held.c_str(), O_RDONLY);
        if (fd < 0 || ::flock(fd, LOCK_EX) != 0)
            ::_exit(1);
        (void)!::write(ready[1], "r", 1);
        char c;
        (void)!::read(release[0], &c, 1);
        ::_exit(0);
    }
    // The byte is sent only after flock() succeeded, so the lock is held before the save looks for
    // stale files.
    ASSERT_TRUE(wait_for_byte(ready[0]));

    EXPECT_TRUE(fc::atomic_save(kref(name), bytes_of("saved")));
    EXPECT_EQ(read_file(name), "saved");
    for (const std::string& n : stale) {
        SCOPED_TRACE(n);
        EXPECT_FALSE(exists(dir / n));
    }
    // Each name breaks the pattern of dot, target, dot, six letters or digits, ".save" in one way:
    // another ending, four characters, a seventh one, a hyphen, another target, no leading dot, an
    // extra part, or no dot after the target.
    for (const std::string& n : kept) {
        SCOPED_TRACE(n);
        EXPECT_EQ(read_file(dir / n), "keep");
    }
    EXPECT_EQ(read_file(held), "live") << "a locked temporary belongs to a live save";

    (void)!::write(release[1], "x", 1);
    // Waiting for the child's exit guarantees that its lock is gone before the next save. Status 0
    // also confirms that it had obtained the lock.
    int status = 0;
    ::waitpid(child, &status, 0);
    EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0);
    for (int fd : {ready[0], ready[1], release[0], release[1]})
        ::close(fd);
    // Released, it is stale like the others.
    EXPECT_TRUE(fc::atomic_save(kref(name), bytes_of("again")));
    EXPECT_FALSE(exists(held));
}

TEST_F(FileContentsTest, ASaveRunningInThisProcessKeepsItsTemporary) {
    // One save waits inside its fill while another save of the same target runs: the waiting one's
    // temporary survives the other's cleanup, and both saves succeed.
    const std::string name = dir / "shared.cfg";
    std::mutex lock;
    std::condition_variable changed;
    bool filling = false;
    bool go_on = false;
    bool first_saved = false;
    std::thread first([&] {
        first_saved = krel::posix::replace_file_atomically(
            kref(name), [&](const krel::filesystem2::file::file_handle& f) {
                std::unique_lock<std::mutex> guard(lock);
                filling = true;
                changed.notify_all();
                // The first save is now inside its fill, with its temporary made and nothing
                // written yet. The wait releases the mutex, so the main thread can go on.
                changed.wait(guard, [&] { return go_on; });
                return krel::filesystem2::file::write(f, "first", 5) == 5;
            });
    });
    {
        std::unique_lock<std::mutex> guard(lock);
        ASSERT_TRUE(changed.wait_for(guard, std::chrono::seconds(10), [&] { return filling; }));
    }
    EXPECT_TRUE(fc::atomic_save(kref(name), bytes_of("second")));
    // The second save has renamed its own temporary away, so the one left belongs to the waiting
    // save.
    EXPECT_EQ(temporaries_of(dir, "shared.cfg").size(), 1u);
    {
        std::lock_guard<std::mutex> guard(lock);
        go_on = true;
        changed.notify_all();
    }
    // The thread writes `first_saved` without the mutex, so only the join makes it ready to be
    // read here.
    first.join();
    EXPECT_TRUE(first_saved);
    // The save that renames last wins, not the one that started last, so "first" replaces
    // "second".
    EXPECT_EQ(read_file(name), "first");
    EXPECT_EQ(dir.names(), std::vector<std::string>{"shared.cfg"});
}
