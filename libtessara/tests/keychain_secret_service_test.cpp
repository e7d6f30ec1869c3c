// The key store against a real Secret Service: gnome-keyring (its secrets component) on a private
// session bus made by dbus-run-session, under a temporary home. Each run of the key store is a process
// of its own (this binary again, running KeychainSecretServiceChild.RunOnce), as a restart of the
// program would be; the child records what it got in a file that the test reads.

#include "secret_service_test_support.h"
#include "storage_test_support.h"

#include "krel_exception.h"
#include "shared/Keychain/KeychainService.h"
#include "shared/Keychain/Posix/MasterSecretService_Posix.h"

#include <gtest/gtest.h>

#include <cstdlib>
#include <fcntl.h>
#include <filesystem>
#include <map>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>
#include <vector>

namespace {

using krel_test::read_file;
using storage_test::Run;
using storage_test::SecretServiceSession;
using storage_test::TempFolder;
using storage_test::writeFile;

TEST(KeychainSecretService, KeySurvivesRestartAndALockedOrAbsentKeyringFails) {
    for (const char* program : {"/usr/bin/gnome-keyring-daemon", "/usr/bin/dbus-run-session", "/usr/bin/gdbus"}) {
        if (::access(program, X_OK) != 0)
            GTEST_SKIP() << program << " is not installed (scripts/install-deps.sh)";
    }
    SecretServiceSession session;
    const std::string first = session.runOnce({.withBus = true, .lockFirst = false, .firstRun = true});
    ASSERT_EQ(first.size(), 32u + 1 + 14) << first;
    EXPECT_EQ(first.substr(33), "secret-service");
    EXPECT_EQ(read_file(session.folder + "/keystore.record"), "secret-service\n");
    EXPECT_FALSE(std::filesystem::exists(session.folder + "/master.secret"));

    // A restart finds the same secret in the keyring.
    EXPECT_EQ(session.runOnce({.withBus = true, .lockFirst = false, .firstRun = false}), first);

    // Locked (and no prompt can unlock it) or no bus at all: no key, nothing written, and even a
    // caller that believes this is a first run gets no new secret, since the record says where it is.
    const auto before = session.files();
    EXPECT_EQ(session.runOnce({.withBus = true, .lockFirst = true, .firstRun = false}), "threw");
    EXPECT_EQ(session.runOnce({.withBus = true, .lockFirst = true, .firstRun = true}), "threw");
    EXPECT_EQ(session.runOnce({.withBus = false, .lockFirst = false, .firstRun = true}), "threw");
    EXPECT_EQ(session.files(), before);

    // Unlocked again, the key is the first one.
    EXPECT_EQ(session.runOnce({.withBus = true, .lockFirst = false, .firstRun = false}), first);
}

// One run of the key store in the environment the test above makes; skipped in a plain run.
TEST(KeychainSecretServiceChild, RunOnce) {
    const char* folder = std::getenv("KEYCHAIN_TEST_FOLDER");
    const char* result = std::getenv("KEYCHAIN_TEST_RESULT");
    if (folder == nullptr || result == nullptr)
        GTEST_SKIP() << "run by KeychainSecretService tests only";
    const bool firstRun = std::string(std::getenv("KEYCHAIN_TEST_FIRST_RUN") ?: "0") == "1";
    Rurezizer::Keychain::posix::MasterSecretService store(krel::filesystem2::path(storage_test::kstring(folder)),
                                                          [firstRun] { return firstRun; });
    std::string out;
    try {
        const Rurezizer::Keychain::Key key = Rurezizer::Keychain::deriveLegacyKey(
            store.masterSecret(), Rurezizer::Keychain::UseCase(Rurezizer::Keychain::UseCase::Kind::Settings));
        out = krel_test::hex_of(std::string(reinterpret_cast<const char*>(key.data()), static_cast<std::size_t>(key.size())));
        out.append(" ");
        out.append(storage_test::text(store.storeName()));
    } catch (const krel::optional_is_null_exception&) {
        out = "threw";
    }
    writeFile(result, out);
}

} // namespace
