// Sleep, wake and window activation moving the SDK's lifecycle: python3-dbusmock's logind template
// on a private bus stands in for the system bus. While awake the service holds a delay inhibitor,
// lets it go once the sleep has been handled, and takes a new one after waking.
#include "Posix/SystemStateServiceImpl_Posix.h"
#include "Services/Lifecycle/Impl/LifecycleServiceImpl_Desktop.h"

#include "app_test_support.h"
#include "toast_test_support.h"

#include "krel_message_pump.h"
#include "shared/Context/Impl/ContextCallbacksServiceImpl.h"

#include <gtest/gtest.h>

#include <QDBusArgument>
#include <QDBusMessage>

#include <optional>
#include <string>
#include <vector>

namespace {

using Application::Lifecycle;
using Rurezizer::Lifecycle::LifecycleServiceImpl_Desktop;
using toast_test::waitForEvents;

// The wait for the mock, the inhibitor listing and the signal request share these two values, so
// they cannot drift apart and address different objects.
const QString login1 = QStringLiteral("org.freedesktop.login1");
const QString login1Path = QStringLiteral("/org/freedesktop/login1");

// Holds what each test needs alive beyond a single helper call. SetUp() makes only the
// application, because each test hands build() a bus of its own choosing and some skip before they
// have one.
class SystemStateTest : public ::testing::Test {
protected:
    void SetUp() override { application.emplace(); }
    // Releases in the reverse of the order of creation: the service pointers, then the locator
    // they came from, then the application, so that nothing made by build() outlives it. The test
    // body's own locals, a private bus included, are already gone when this runs.
    void TearDown() override {
        lifecycle.reset();
        systemState.reset();
        locator.reset();
        application.reset();
    }

    // The lifecycle over the system-state service on `bus`, observing from the first context.
    void build(QDBusConnection bus) {
        krel::service_collection bundle;
        LifecycleServiceImpl_Desktop::registerService(bundle);
        Rurezizer::ContextCallbacksServiceImpl::registerService(bundle);
        // Registered through a factory that captures the connection by value, so the service is
        // built on the test's bus, whenever the locator gets round to calling it.
        bundle.register_service(
            krel::service_definition::make<OS::posix::SystemStateServiceImpl_Posix, OS::SystemStateService>([bus] {
                return krel::shared_ptr<krel::service_base>(krel::make_shared<OS::posix::SystemStateServiceImpl_Posix>(bus));
            }));
        // The collection is moved into the locator here, so a registration added to build() has to
        // come before this line.
        locator = krel::service_locator::create(std::move(bundle), nullptr);
        locator->acquire_dependencies();
        // The locator resolves by interface, but the tests also call holdsInhibitor() and the two
        // state handlers directly, so the concrete classes are kept.
        lifecycle = krel::dynamic_pointer_cast<LifecycleServiceImpl_Desktop>(locator->resolve<Lifecycle>().lock());
        systemState = krel::dynamic_pointer_cast<OS::posix::SystemStateServiceImpl_Posix>(
            locator->resolve<OS::SystemStateService>().lock());
        auto callbacks = locator->resolve<Rurezizer::ContextCallbacksService>().lock();
        // Comes last, once the dependencies are acquired. No SDK start-up runs in these tests, so
        // the first context has to be announced by hand.
        callbacks->onInitialContextCreated();
    }

    // An optional lets SetUp() and TearDown() decide when the application starts and ends, rather
    // than the fixture's constructor and destructor.
    std::optional<app_test::Application> application;
    krel::auto_ptr<krel::service_locator> locator;
    krel::shared_ptr<LifecycleServiceImpl_Desktop> lifecycle;
    krel::shared_ptr<OS::posix::SystemStateServiceImpl_Posix> systemState;
};

// The inhibitors logind holds now, as "what who mode".
std::vector<std::string> inhibitors(QDBusConnection& bus) {
    const QDBusMessage reply = bus.call(
        QDBusMessage::createMethodCall(login1, login1Path, QStringLiteral("org.freedesktop.login1.Manager"),
                                       QStringLiteral("ListInhibitors")),
        QDBus::Block, 10'000);
    std::vector<std::string> out;
    // An error, a timeout after ten seconds or a reply without arguments gives an empty list, the
    // same value as no inhibitor being held.
    if (reply.type() != QDBusMessage::ReplyMessage || reply.arguments().isEmpty())
        return out;
    const QDBusArgument list = reply.arguments().at(0).value<QDBusArgument>();
    list.beginArray();
    while (!list.atEnd()) {
        QString what, who, why, mode;
        uint uid = 0, pid = 0;
        list.beginStructure();
        // The fields have to be read in their D-Bus order and all six of them, though two are
        // used, so that the cursor stands at the end of the structure before it is closed.
        list >> what >> who >> why >> mode >> uid >> pid;
        list.endStructure();
        // An entry whose what is "sleep" and whose mode is "delay" becomes "sleep delay"; the
        // other four fields are dropped.
        out.push_back((what + " " + mode).toStdString());
    }
    list.endArray();
    return out;
}

TEST_F(SystemStateTest, SleepSendsTheApplicationToTheBackgroundAndWakingBringsItBack) {
    if (!toast_test::dbusmockAvailable())
        GTEST_SKIP() << "dbus-daemon or python3-dbusmock is missing";
    // Locals are destroyed in reverse, so the mock process object goes first, then the folder
    // holding its log, then the bus it was connected to.
    toast_test::PrivateBus bus;
    storage_test::TempFolder folder;
    Sip::test::peer_process logind({"env", "DBUS_SYSTEM_BUS_ADDRESS=" + bus.address, "/usr/bin/python3", "-m", "dbusmock",
                                    "--template", "logind"},
                                   folder / "logind.log");
    // The mock needs time to start and claim its name. It must be there before build(), since this
    // test is about a logind present from the start.
    ASSERT_TRUE(waitForEvents([&] { return bus.connection.interface()->isServiceRegistered(login1).value(); }))
        << toast_test::readLog(folder / "logind.log");
    build(bus.connection);
    // Either state will do at the start. What matters is that it is not Background, so that the
    // later wait for Background sees a real change.
    const Lifecycle::State started = lifecycle->state();
    EXPECT_TRUE(started == Lifecycle::State::Inactive() || started == Lifecycle::State::Active());
    // None means that no sleep or wake signal has come yet; Awake is expected only after the wake
    // further down.
    EXPECT_EQ(systemState->getSystemState(), OS::SystemStateType::None());
    ASSERT_TRUE(waitForEvents([&] { return systemState->holdsInhibitor(); }));
    EXPECT_EQ(inhibitors(bus.connection), std::vector<std::string>{"sleep delay"});

    // Has the mock emit PrepareForSleep with one boolean, true before sleep and false after
    // waking. A failed ASSERT leaves only this lambda, but it still marks the test as failed.
    const auto prepareForSleep = [&](bool start) {
        QDBusMessage call = QDBusMessage::createMethodCall(login1, login1Path, QStringLiteral("org.freedesktop.DBus.Mock"),
                                                           QStringLiteral("EmitSignal"));
        call.setArguments({QStringLiteral("org.freedesktop.login1.Manager"), QStringLiteral("PrepareForSleep"),
                           QStringLiteral("b"), QVariant::fromValue(QVariantList{QVariant::fromValue(QDBusVariant(start))})});
        const QDBusMessage reply = bus.connection.call(call, QDBus::Block, 10'000);
        ASSERT_EQ(reply.type(), QDBusMessage::ReplyMessage) << reply.errorMessage().toStdString();
    };
    prepareForSleep(true);
    ASSERT_TRUE(waitForEvents([&] { return lifecycle->state() == Lifecycle::State::Background(); }));
    EXPECT_EQ(systemState->getSystemState(), OS::SystemStateType::Sleep());
    // Read at once, unlike the list below: the service has let go by the time the lifecycle is in
    // the background, while logind notices a release only when the inhibitor's file descriptor
    // closes.
    EXPECT_FALSE(systemState->holdsInhibitor());
    ASSERT_TRUE(waitForEvents([&] { return inhibitors(bus.connection).empty(); })) << "logind may go on";

    prepareForSleep(false);
    ASSERT_TRUE(waitForEvents([&] { return lifecycle->state() == Lifecycle::State::Active(); }));
    EXPECT_EQ(systemState->getSystemState(), OS::SystemStateType::Awake());
    ASSERT_TRUE(waitForEvents([&] { return systemState->holdsInhibitor(); })) << "ready for the next sleep";
    EXPECT_EQ(inhibitors(bus.connection), std::vector<std::string>{"sleep delay"});
}

// No logind on the bus: nothing is reported and the state stays None.
TEST_F(SystemStateTest, WithoutLogindTheStateStaysNone) {
    if (!toast_test::dbusmockAvailable())
        GTEST_SKIP() << "dbus-daemon is missing";
    toast_test::PrivateBus bus;
    build(bus.connection);
    // One pass of the event loop lets anything already queued arrive, so the checks do not succeed
    // merely because they ran too early.
    QCoreApplication::processEvents();
    EXPECT_EQ(systemState->getSystemState(), OS::SystemStateType::None());
    EXPECT_FALSE(systemState->holdsInhibitor());
}

// Qt's application state and the system's: the table of what each moves the lifecycle to.
TEST_F(SystemStateTest, ActivationAndSleepMoveTheLifecycle) {
    // The steps below call the handlers directly, so this test needs no bus daemon and has no
    // skip.
    build(QDBusConnection(QString()));
    struct Step {
        const char* name;
        std::function<void(LifecycleServiceImpl_Desktop&)> event;
        Lifecycle::State after;
    };
    // The rows run in order on one lifecycle, and each starts from the state the row before left.
    // ApplicationInactive therefore gives Inactive in the second row, coming from Active, but
    // leaves Background alone in the fourth, coming from sleep; Awake is what ends it.
    const Step steps[] = {
        {"activated", [](LifecycleServiceImpl_Desktop& l) { l.onApplicationStateChanged(Qt::ApplicationActive); },
         Lifecycle::State::Active()},
        {"deactivated", [](LifecycleServiceImpl_Desktop& l) { l.onApplicationStateChanged(Qt::ApplicationInactive); },
         Lifecycle::State::Inactive()},
        {"sleep", [](LifecycleServiceImpl_Desktop& l) { l.onSystemStateChanged(OS::SystemStateType::Sleep()); },
         Lifecycle::State::Background()},
        {"inactive while in the background",
         [](LifecycleServiceImpl_Desktop& l) { l.onApplicationStateChanged(Qt::ApplicationInactive); },
         Lifecycle::State::Background()},
        {"wake, no window active", [](LifecycleServiceImpl_Desktop& l) { l.onSystemStateChanged(OS::SystemStateType::Awake()); },
         Lifecycle::State::Active()},
        {"hidden", [](LifecycleServiceImpl_Desktop& l) { l.onApplicationStateChanged(Qt::ApplicationHidden); },
         Lifecycle::State::Inactive()},
    };
    for (const Step& step : steps) {
        SCOPED_TRACE(step.name);
        step.event(*lifecycle);
        EXPECT_EQ(lifecycle->state(), step.after);
    }
}

} // namespace
