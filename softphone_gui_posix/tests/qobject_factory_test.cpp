// The window factory: one main window and one debug viewer at a time, made on first request, gone at
// destroyAll, made anew after, and the program's own start reaching its windows through it.
#include "Gui/DebugViewer.h"
#include "Gui/MainApplicationScreen.h"
#include "Services/DeepLink/NavigationService.h"
#include "Services/Factory/Impl/QObjectFactoryImpl.h"
#include "shared/SdkServiceHolder.h"

#include "app_test_support.h"

#include <gtest/gtest.h>

#include <QApplication>
#include <QCoreApplication>

#include <memory>
#include <vector>

namespace {

using Rurezizer::Factory::QObjectFactory;
using Rurezizer::Factory::QObjectFactoryImpl;

// Widgets can exist only while a QApplication does, so the cases that build their own factory
// declare this first and it goes last, after the factory and its windows. They feed the factory
// makers that count their calls, which shows whether a request built a window or returned the one
// held. The last case takes the factory registered by the program's start instead.
class Application {
public:
    Application() : _app(std::make_unique<QApplication>(_argc, _argv)) {}

private:
    char _name[10] = "softphone";
    char* _argv[2] = {_name, nullptr};
    int _argc = 1;
    std::unique_ptr<QApplication> _app;
};

// A main window that, while it is destroyed, asks the factory what it holds.
class WatchedWindow final : public MainApplicationScreen {
public:
    WatchedWindow(QObjectFactory& factory, std::vector<bool>& seen) : _factory(factory), _seen(seen) {}
    // This body runs before the base class destructors, while the window is still a complete
    // object. Both references must still be valid then, so factory and vector have to outlive the
    // window.
    ~WatchedWindow() override { _seen.push_back(_factory.hasMainApplicationScreen()); }

private:
    QObjectFactory& _factory;
    std::vector<bool>& _seen;
};

struct Counted {
    int mainWindows = 0;
    int viewers = 0;
    std::vector<bool> seenWhileDestroyed;
};

// The makers are needed to construct the factory they refer to, so they take a reference to a
// pointer that is filled in afterwards. It is dereferenced only when a main window is requested
// and must be set by then.
QObjectFactoryImpl::Makers countingMakers(Counted& counted, QObjectFactory*& factory) {
    QObjectFactoryImpl::Makers makers;
    makers.mainWindow = [&counted, &factory]() -> MainApplicationScreen* {
        ++counted.mainWindows;
        return new WatchedWindow(*factory, counted.seenWhileDestroyed);
    };
    makers.debugViewer = [&counted] {
        ++counted.viewers;
        return new Rurezizer::DebugViewer();
    };
    return makers;
}

TEST(QObjectFactory, EachWindowIsMadeOnceUntilItIsDestroyedAndThenMadeAnew) {
    Application app;
    Counted counted;
    QObjectFactory* self = nullptr;
    QObjectFactoryImpl factory(countingMakers(counted, self));
    // Has to come before the first getMainApplicationScreen(), whose maker dereferences this
    // pointer.
    self = &factory;

    factory.destroyAll();
    EXPECT_EQ(counted.mainWindows + counted.viewers, 0) << "nothing made, nothing to destroy";
    EXPECT_FALSE(factory.hasMainApplicationScreen());
    EXPECT_FALSE(factory.hasWelcomeWizard());
    factory.destroyWelcomeWizard();

    MainApplicationScreen* first = factory.getMainApplicationScreen();
    ASSERT_NE(first, nullptr);
    EXPECT_TRUE(factory.hasMainApplicationScreen());
    EXPECT_EQ(factory.getMainApplicationScreen(), first);
    // Without a parent no other QObject deletes the window, so its lifetime rests with the
    // factory.
    EXPECT_EQ(first->parent(), nullptr);
    Rurezizer::DebugViewer* viewer = factory.getDebugViewer();
    EXPECT_EQ(factory.getDebugViewer(), viewer);
    EXPECT_EQ(counted.mainWindows, 1);
    EXPECT_EQ(counted.viewers, 1);

    // The viewer's user closes it, which deletes it: the factory holds no dangling window.
    viewer->show();
    viewer->close();
    // No event loop runs in this case, so the deferred deletion that closing the viewer posts has
    // to be delivered by hand.
    QCoreApplication::sendPostedEvents(nullptr, QEvent::DeferredDelete);
    Rurezizer::DebugViewer* second = factory.getDebugViewer();
    // The maker's count proves that a new viewer was built. Comparing addresses would not, since
    // the allocator may reuse the old one.
    EXPECT_EQ(counted.viewers, 2);
    QPointer<QWidget> watchSecond(second);

    factory.destroyAll();
    EXPECT_FALSE(factory.hasMainApplicationScreen());
    EXPECT_TRUE(watchSecond.isNull()) << "destroyAll takes the debug viewer too";
    // One element means one main window was destroyed, and its value false means the factory let
    // go of its pointer before deleting the window.
    EXPECT_EQ(counted.seenWhileDestroyed, std::vector<bool>{false})
        << "the window's own destructor already finds no window in the factory";

    EXPECT_NE(factory.getMainApplicationScreen(), nullptr);
    EXPECT_EQ(counted.mainWindows, 2) << "a new window after destroyAll";
}

TEST(QObjectFactory, TheFactoryTakesDownWhatItStillHolds) {
    Application app;
    Counted counted;
    QObjectFactory* self = nullptr;
    // The guarded pointers live outside the inner block and turn null when their widgets die, so
    // they can be checked after the factory is gone.
    QPointer<QWidget> window;
    QPointer<QWidget> viewer;
    {
        QObjectFactoryImpl factory(countingMakers(counted, self));
        self = &factory;
        window = factory.getMainApplicationScreen();
        viewer = factory.getDebugViewer();
    }
    // No events are processed after the block, so the factory's destructor must delete both
    // windows directly and not defer it.
    EXPECT_TRUE(window.isNull());
    EXPECT_TRUE(viewer.isNull());
}

// The program's start registers the factory; the debug viewer the call handler opens and the settings
// an "app" link opens are the factory's windows.
TEST(QObjectFactory, TheProgramsWindowsAreTheFactorys) {
    app_test::inProgramProcess([](char**) {
        // The holder gives out a weak reference. Locking it keeps the factory alive to the end of
        // the lambda.
        const auto factory = Rurezizer::SdkServiceHolder::get<QObjectFactory>().lock();
        ASSERT_TRUE(factory);
        const auto navigation = Rurezizer::SdkServiceHolder::get<Rurezizer::DeepLink::NavigationService>().lock();
        ASSERT_TRUE(navigation);
        EXPECT_EQ(navigation->navigate(krel::url::split(krel::string_ref("app:settings"))),
                  Rurezizer::DeepLink::NavigationService::Navigated);
        EXPECT_FALSE(factory->hasMainApplicationScreen()) << "no window is made to show settings";

        Rurezizer::DebugViewer* viewer = Rurezizer::DebugViewer::showViewer();
        // Had the viewer been made outside the factory, getDebugViewer() would build a second one
        // here and the pointers would differ.
        EXPECT_EQ(viewer, factory->getDebugViewer());
        EXPECT_EQ(Rurezizer::DebugViewer::showViewer(), viewer) << "the open viewer comes to the front";
        QPointer<QWidget> watched(viewer);
        factory->destroyAll();
        EXPECT_TRUE(watched.isNull());
        // The static access to the open viewer must be reset along with the window, or the next
        // showViewer() would work on a deleted one.
        EXPECT_EQ(Rurezizer::DebugViewer::current(), nullptr);
    });
}

} // namespace
