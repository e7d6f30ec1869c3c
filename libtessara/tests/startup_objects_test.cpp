#include "shared/StartupObjects.h"

#include "shared/SoftphoneContext.h"
#include "sdk_test_support.h"

#include <gtest/gtest.h>

#include <cstdlib>
#include <thread>
#include <unistd.h>

namespace {

TEST(StartupObjects, MainThreadIsTheThreadThatRanTheInitialisers) {
    // The test program's static initialisers ran on its main thread, whose id is the process id.
    EXPECT_EQ(Rurezizer::mainThreadId(), static_cast<std::uint32_t>(getpid()));
    std::uint32_t fromWorker = 0;
    std::thread([&] { fromWorker = Rurezizer::mainThreadId(); }).join();
    EXPECT_EQ(fromWorker, static_cast<std::uint32_t>(getpid()));
}

class CountedContext final : public Rurezizer::Context {
public:
    explicit CountedContext(int& destroyed) : _destroyed(destroyed) {}
    ~CountedContext() override { ++_destroyed; }

private:
    int& _destroyed;
};

// In fresh processes: the context's exit-time owner is made once per process, and the exit test
// below needs it made after its own exit handler.
TEST(StartupObjects, MakingAContextCurrentDestroysThePreviousOne) {
    sdk_test::inFreshProcess([] {
        int destroyed = 0;
        Rurezizer::Context& first = Rurezizer::Context::makeCurrent(krel::make_auto<CountedContext>(destroyed));
        EXPECT_EQ(Rurezizer::Context::currentOrNull(), &first);
        Rurezizer::Context::makeCurrent(krel::make_auto<CountedContext>(destroyed));
        EXPECT_EQ(destroyed, 1);
        Rurezizer::Context::destroyCurrent();
        EXPECT_EQ(destroyed, 2);
        EXPECT_EQ(Rurezizer::Context::currentOrNull(), nullptr);
    });
}

TEST(StartupObjects, AfterExitTheContextIsDestroyedAndThePointerReadsNull) {
    int pipeFds[2];
    ASSERT_EQ(pipe(pipeFds), 0);
    static int writeEnd = -1;
    static int destroyed = 0;
    writeEnd = pipeFds[1];
    const int status = sdk_test::exitStatusOfFreshProcess([] {
        // Registered before the context's exit-time owner exists, so it runs after that owner.
        std::atexit([] {
            const char report[2] = {destroyed == 1 ? 'd' : '-',
                                    Rurezizer::Context::currentOrNull() == nullptr ? 'n' : '-'};
            (void)!write(writeEnd, report, 2);
        });
        Rurezizer::Context::makeCurrent(krel::make_auto<CountedContext>(destroyed));
        std::exit(0);
    });
    close(pipeFds[1]);
    char report[3] = {};
    EXPECT_EQ(read(pipeFds[0], report, 2), 2);
    close(pipeFds[0]);
    EXPECT_EQ(status, 0);
    EXPECT_STREQ(report, "dn");
}

} // namespace
