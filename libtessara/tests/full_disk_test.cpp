// Writes of the settings, the key store and the history on a full disk: each reports failure, leaves
// the file as it was and logs a Warning naming the file with the system's (or SQLite's) reason. The
// disk is a small tmpfs filled to the last byte, so this runs only where the test may mount (root).

#include "shared/EventHistory/EventHistorySqlStorage.h"
#include "shared/EventHistory/EventStream.h"
#include "shared/Keychain/LocalKeyStoreServiceImpl.h"
#include "shared/Runtime/RuntimeInfoService.h"
#include "shared/Storage/TypedStorage.h"

#include "krel_incident.h"
#include "krel_incident_dispatch.h"
#include "krel_message_pump.h"
#include "storage_test_support.h"
#include "runtime_info_test_support.h"

#include <gtest/gtest.h>

#include <cerrno>
#include <cstring>
#include <fcntl.h>
#include <filesystem>
#include <string>
#include <sys/mount.h>
#include <unistd.h>
#include <vector>

namespace full_disk_test {

using storage_test::kstring;
using storage_test::TempFolder;

std::string str(krel::array_const_ref<char> s) {
    return std::string(s.data(), static_cast<std::size_t>(s.size()));
}

// The Warnings logged while it lives, with their Path and Errno fields.
class Warnings final : public krel::incident::consumer {
public:
    struct Entry {
        std::string message, path, error, reason;
    };
    Warnings()
        : consumer(krel::make_shared<krel::incident::filter_function>(
              [](const krel::incident::filter_input&) { return krel::incident::filter_result::deliver; })) {}
    void consume(krel::shared_ptr<const krel::incident::entry> e) override {
        if (e->level != static_cast<std::int32_t>(krel::incident::level::warning))
            return;
        auto field = [&](const char* name) {
            const krel::stable_array<char>* v = e->find(krel::string_ref(name));
            return v ? str(v->view()) : std::string();
        };
        entries.push_back({str(e->message.view()), field("Path"), field("Errno"), field("Reason")});
    }
    // The entry whose message starts with `origin`, or an empty one.
    Entry about(const std::string& origin) const {
        for (const Entry& e : entries)
            if (e.message.rfind(origin, 0) == 0)
                return e;
        return {};
    }
    std::vector<Entry> entries;
};

using sdk_test::FakeRuntime;

// A 1 MiB tmpfs of its own; fill() takes its last free byte.
class FullDisk : public ::testing::Test {
protected:
    void SetUp() override {
        std::filesystem::create_directories(disk());
        if (::geteuid() != 0 || ::mount("tmpfs", disk().c_str(), "tmpfs", MS_NOSUID | MS_NODEV, "size=1m,mode=0700") != 0)
            GTEST_SKIP() << "a tmpfs cannot be mounted here (not root)";
        _mounted = true;
    }
    void TearDown() override {
        if (_mounted)
            ::umount2(disk().c_str(), MNT_DETACH);
    }

    std::string disk() const { return root / "disk"; }

    void fill() {
        const int fd = ::open((disk() + "/filler").c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0600);
        ASSERT_GE(fd, 0);
        const std::string block(4096, 'f');
        while (::write(fd, block.data(), block.size()) > 0) {
        }
        const std::string byte(1, 'f');
        while (::write(fd, byte.data(), 1) > 0) {
        }
        EXPECT_EQ(errno, ENOSPC);
        ::close(fd);
    }

    krel::message_pump pump;
    TempFolder root;

private:
    bool _mounted = false;
};

TEST_F(FullDisk, SettingsSaveFailsKeepsTheFileAndLogsItsPathAndErrno) {
    const std::string file = disk() + "/settings.sxml";
    Rurezizer::Storage::Typed<krel::xml::tree> settings(krel::filesystem2::path(kstring(file)));
    ASSERT_TRUE(settings.load());
    krel::xml::tree document;
    ASSERT_TRUE(document.parse(krel::string_ref("<settings><a>first</a></settings>")));
    settings.setTree(std::move(document));
    ASSERT_TRUE(settings.save());
    const std::string before = krel_test::read_file(file);
    fill();
    krel::xml::tree larger;
    ASSERT_TRUE(larger.parse(krel::string_ref(("<settings><a>" + std::string(8192, 'x') + "</a></settings>").c_str())));
    settings.setTree(std::move(larger));
    Warnings log;
    EXPECT_FALSE(settings.save());
    pump.run_until_idle();
    EXPECT_EQ(krel_test::read_file(file), before);
    const Warnings::Entry w = log.about("Rurezizer::Storage::Typed::save");
    EXPECT_EQ(w.path, file);
    EXPECT_EQ(w.error, std::to_string(ENOSPC));
    EXPECT_EQ(w.reason, std::strerror(ENOSPC));
}

TEST_F(FullDisk, KeyStoreChangeFailsKeepsTheFileAndLogsItsPathAndErrno) {
    const std::string file = disk() + "/_key_store";
    const auto runtime = krel::make_shared<FakeRuntime>();
    Rurezizer::Keychain::LocalKeyStoreServiceImpl<Rurezizer::Keychain::Default> store(
        krel::filesystem2::path(kstring(file)), krel::filesystem2::path(kstring(root / "tmp")),
        krel::weak_ptr<Rurezizer::Runtime::RuntimeInfoService>(runtime));
    const unsigned char value[] = {1, 2, 3};
    ASSERT_EQ(store.setEntry(kstring("first"), krel::array_const_ref<unsigned char>(value, 3), {}),
              Rurezizer::Keychain::WriteResult::Ok);
    const std::string before = krel_test::read_file(file);
    fill();
    Warnings log;
    const std::string big(8192, 'k');
    EXPECT_EQ(store.setEntry(kstring("second"),
                             krel::array_const_ref<unsigned char>(reinterpret_cast<const unsigned char*>(big.data()),
                                                                  static_cast<std::int32_t>(big.size())),
                             {}),
              Rurezizer::Keychain::WriteResult::StorageFailure);
    pump.run_until_idle();
    EXPECT_EQ(krel_test::read_file(file), before);
    const Warnings::Entry w = log.about("Rurezizer::Keychain::LocalKeyStoreServiceImpl::save");
    EXPECT_EQ(w.path, file);
    EXPECT_EQ(w.error, std::to_string(ENOSPC));
}

TEST_F(FullDisk, HistoryWriteFailsAndLogsTheDatabaseAndSqlitesReason) {
    const std::string db = disk() + "/eventHistory.db";
    {
        Rurezizer::EventHistory::SqlStorage storage(kstring(db), false);
        ASSERT_EQ(storage.database().openOutcome(), Rurezizer::EventHistory::DatabaseOpenOutcome::opened);
        fill();
        Warnings log;
        bool failed = false;
        // Pages cached before the disk filled may take a few rows; the first one that needs the disk fails.
        for (int i = 0; i < 200 && !failed; ++i) {
            Rurezizer::EventHistory::EventStream stream(kstring("single:sip:" + std::to_string(i) + std::string(2000, 'p')),
                                                        0);
            failed = !storage.saveEventStream(stream);
        }
        EXPECT_TRUE(failed);
        pump.run_until_idle();
        // The statement or the commit that met the full disk says so, with the database's file.
        bool logged = false;
        for (const Warnings::Entry& w : log.entries)
            logged = logged || (w.path == db && w.reason.find("full") != std::string::npos);
        std::string seen;
        for (const Warnings::Entry& w : log.entries)
            seen += w.message + " | " + w.path + " | " + w.reason + "\n";
        EXPECT_TRUE(logged) << seen;
    }
}

} // namespace full_disk_test
