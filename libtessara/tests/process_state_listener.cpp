// Every test leaves the process as it found it. Much of the SDK reaches its services through the
// process's service holder, so a test of one class can make the SDK's singletons (the holder, its
// log manager, its use of the message loop) and lock the module registry. Left standing, they keep
// the message loop alive past the test's own release, so that its pending messages and log lines
// reach the next test, and a later test that registers modules in a forked child finds the
// registry locked: failures far from their cause, in some orders only. After each test, what the
// test made of them is taken down; a use of the message loop the test itself left is its fault.
#include "krel_message_loop.h"
#include "shared/Modules/HierarchicalModuleRegistry.h"
#include "shared/SingletonHolder.h"

#include <gtest/gtest.h>

#include <string>

namespace {

struct ProcessState {
    bool loop = false;
    bool singletons = false;
    bool registryLocked = false;

    static ProcessState now() {
        return {krel::message_loop::exists(), Rurezizer::SingletonHolder::existsForTests(),
                Rurezizer::Modules::HierarchicalModuleRegistry::instance().locked()};
    }
};

class ProcessStateListener : public ::testing::EmptyTestEventListener {
public:
    void OnTestStart(const ::testing::TestInfo&) override { _before = ProcessState::now(); }

    // Runs before the result printer's OnTestEnd (end events reach the listeners last first), so
    // that a failure here is the test's own.
    void OnTestEnd(const ::testing::TestInfo& test) override {
        const ProcessState after = ProcessState::now();
        if (!_before.singletons && after.singletons)
            Rurezizer::SingletonHolder::resetForTests();
        if (!_before.registryLocked && after.registryLocked)
            Rurezizer::Modules::HierarchicalModuleRegistry::instance().resetForTests();
        if (!_before.loop && krel::message_loop::exists())
            ADD_FAILURE() << test.test_suite_name() << "." << test.name()
                          << " left the message loop acquired: every acquire needs its release";
    }

private:
    ProcessState _before;
};

const bool installed = [] {
    ::testing::UnitTest::GetInstance()->listeners().Append(new ProcessStateListener);
    return true;
}();

} // namespace
