#include "krel_file_contents.h"

#include "Posix/krel_poll_pump_Posix.h"
#include "filesystem_test_support.h"
#include "krel_serializer.h"

#include <gtest/gtest.h>

#include <fcntl.h>
#include <sys/stat.h>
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

krel::string_ref kref(const std::string& s) {
    return krel::string_ref(std::string_view(s));
}

krel::array_const_ref<unsigned char> bytes_of(const std::string& s) {
    return {reinterpret_cast<const unsigned char*>(s.data()), static_cast<std::int32_t>(s.size())};
}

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
    struct gate_type {
        std::mutex lock;
        std::condition_variable changed;
        bool open = true;
        bool waiting = false;
    }* gate = nullptr;

    krel::seekable* as_seekable() { return nullptr; }
    krel::optional<std::int64_t> remaining_size() { return nullptr; }
    std::int32_t read(krel::array_ref<unsigned char> buffer) {
        if (gate != nullptr && next == 1) {
            std::unique_lock<std::mutex> guard(gate->lock);
            gate->waiting = true;
            gate->changed.notify_all();
            gate->changed.wait(guard, [this] { return gate->open; });
        }
        if (next >= chunks.size())
            return last;
        const std::string& c = chunks[next++];
        std::memcpy(buffer.data(), c.data(), c.size());
        return static_cast<std::int32_t>(c.size());
    }
};

class FileContentsTest : public ::testing::Test {
protected:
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
    string text("left over");
    EXPECT_TRUE(fc::load(kref(dir / "empty"), text));
    EXPECT_TRUE(text.empty());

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
    ASSERT_EQ(ftruncate(fd, 0x7FFFFFFF), 0);
    close(fd);
    bytes.assign(bytes_of("left over"));
    EXPECT_FALSE(fc::load(kref(huge), bytes));
    EXPECT_TRUE(bytes.empty());
}

TEST_F(FileContentsTest, PlainSaves) {
    const std::string name = dir / "plain";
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

    deserializer2 nothing = deserializer2::make<scripted_source>(scripted_source{{}, 0});
    EXPECT_TRUE(fc::save(kref(dir / "nothing"), nothing));
    EXPECT_EQ(read_file(dir / "nothing"), "");
    deserializer2 empty_handle;
    EXPECT_TRUE(fc::save(kref(dir / "nothing"), empty_handle));

    deserializer2 failing = deserializer2::make<scripted_source>(scripted_source{{"abc"}, -1});
    EXPECT_FALSE(fc::save(kref(dir / "failing"), failing));
}

TEST_F(FileContentsTest, AtomicSaveReplacesTheWholeFile) {
    const std::string name = dir / "state.json";
    EXPECT_TRUE(fc::atomic_save(kref(name), bytes_of("first")));
    EXPECT_EQ(read_file(name), "first");
    ASSERT_TRUE(write_file(name, std::string(5000, 'x')));
    EXPECT_TRUE(fc::atomic_save(kref(name), bytes_of("second")));
    EXPECT_EQ(read_file(name), "second");
    EXPECT_EQ(krel::test::permissions_of(name), 0600u);
    EXPECT_EQ(dir.names(), std::vector<std::string>{"state.json"});

    // No temporary file can be made: the target stays as it was.
    EXPECT_FALSE(fc::atomic_save(kref(dir / "missing/state.json"), bytes_of("x")));
    // The rename fails (a folder that is not empty holds the name): nothing changes, nothing is left.
    ASSERT_EQ(mkdir((dir / "busy").c_str(), 0700), 0);
    ASSERT_TRUE(write_file(dir / "busy/inside", "i"));
    EXPECT_FALSE(fc::atomic_save(kref(dir / "busy"), bytes_of("x")));
    EXPECT_EQ(read_file(dir / "busy/inside"), "i");
    EXPECT_EQ(dir.names(), (std::vector<std::string>{"busy", "state.json"}));
}

TEST_F(FileContentsTest, AtomicSaveOnAFullDiskKeepsTheOldFile) {
    krel::test::tiny_tmpfs small(128 << 10);
    if (!small.ok())
        GTEST_SKIP() << "cannot mount a tmpfs here";
    const std::string name = small / "settings";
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
    pump.run_until_idle();
    EXPECT_EQ(notices, 1);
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
        ASSERT_TRUE(gate.changed.wait_for(guard, std::chrono::seconds(10), [&] { return gate.waiting; }));
    }
    handle.reset();
    {
        std::lock_guard<std::mutex> guard(gate.lock);
        gate.open = true;
        gate.changed.notify_all();
    }
    // The work gives up before its next chunk and removes its temporary file; no notice comes.
    ASSERT_TRUE(pump.run_until([&] { return dir.names() == std::vector<std::string>{"target"}; }, 10000));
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
    EXPECT_NE(std::find(versions.begin(), versions.end(), final_contents), versions.end())
        << "the target holds one whole version";
    EXPECT_EQ(dir.names(), std::vector<std::string>{"shared"});
}
