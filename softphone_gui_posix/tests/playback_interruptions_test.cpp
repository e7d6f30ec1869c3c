// The navigation history's observers, and the program's playback interruptions end to end: in the
// program's own services a change of the window's layout (the same layout again too) and a request
// by another part reach the QML views' playback-control proxy by their reasons' names, through the
// registered playback service and QML bridge; a released observer is not told again.
#include "app_test_support.h"

#include "Gui/MainApplicationScreen.h"
#include "Gui/Qml/QmlEngine.h"
#include "Gui/Qml/QmlProxyServiceRegistry.h"
#include "Gui/Qml/QmlServices/PlaybackControlServiceQmlProxy.h"
#include "Gui/Qml/QmlTypeRegistrations.h"
#include "Services/Navigation/Impl/NavigationHistoryImpl.h"
#include "shared/Media/PlaybackControlService.h"
#include "shared/SdkServiceHolder.h"

#include <QCoreApplication>
#include <QSignalSpy>

#include <gtest/gtest.h>

#include <string>
#include <vector>

namespace {

using Rurezizer::Navigation::ScreenLayout;

TEST(NavigationHistoryObservers, EveryChangeIsToldToTheLiveObserversInOrder) {
    Rurezizer::Navigation::NavigationHistoryImpl history;
    std::vector<std::string> heard;
    const auto note = [&](const char* who, const ScreenLayout& layout) {
        heard.push_back(std::string(who) + ":" + std::to_string(static_cast<int>(layout)));
    };
    krel::handle2 second;
    // The first lets go of the second once the History page comes, before the second is told of it.
    krel::handle2 first = history.observeScreenLayout([&](const ScreenLayout& layout) {
        note("1", layout);
        if (layout == ScreenLayout::History)
            second = nullptr;
    });
    second = history.observeScreenLayout([&](const ScreenLayout& layout) { note("2", layout); });
    history.setCurrentScreenLayout(ScreenLayout::Contacts, true);
    history.setCurrentScreenLayout(ScreenLayout::Contacts, true);
    history.setCurrentScreenLayout(ScreenLayout::History, false);
    history.removeFromHistory(krel::optional<ScreenLayout>());
    first = nullptr;
    history.setCurrentScreenLayout(ScreenLayout::Messages, false);
    EXPECT_EQ(heard, (std::vector<std::string>{"1:5", "2:5", "1:5", "2:5", "1:6"}))
        << "a repeat of the layout is told too; removals are not; released observers are not";
    // Contacts was to be remembered twice: both went into the history, which the removal emptied.
    EXPECT_TRUE(history.history().empty());
    EXPECT_EQ(history.previousScreenLayout(), ScreenLayout::DialPad);
}

TEST(PlaybackInterruptions, LayoutChangesAndRequestsReachQmlByName) {
    app_test::inProgramProcess([](char**) {
        Rurezizer::registerQmlTypes();
        QmlEngine::createInstance();
        const QPointer<PlaybackControlServiceQmlProxy> proxy = QmlProxyServiceRegistry::getProxy<PlaybackControlServiceQmlProxy>();
        ASSERT_FALSE(proxy.isNull());
        QSignalSpy spy(proxy.data(), &PlaybackControlServiceQmlProxy::playbackInterruptionRequested);
        const auto navigation = Rurezizer::SdkServiceHolder::get<Rurezizer::Navigation::NavigationHistory>().lock();
        const auto playback = Rurezizer::SdkServiceHolder::get<Rurezizer::Media::PlaybackControlService>().lock();
        ASSERT_TRUE(navigation && playback);
        std::vector<std::string> subscribers;
        krel::handle2 subscription = playback->subscribeToInterruptions(
            [&](Rurezizer::Media::PlaybackControlService::InterruptionReason reason) {
                subscribers.emplace_back(reason.to_string().data(), reason.to_string().size());
            });

        navigation->setCurrentScreenLayout(ScreenLayout::Contacts, true);
        navigation->setCurrentScreenLayout(ScreenLayout::Contacts, true);
        playback->requestInterruption(Rurezizer::Media::PlaybackControlService::InterruptionReason::AppHidden());
        {
            // The window reports its pages to the same history.
            MainApplicationScreen window;
            window.initialize();
            EXPECT_EQ(&window.navigation(), navigation.get());
        }
        subscription = nullptr;
        playback->requestInterruption(Rurezizer::Media::PlaybackControlService::InterruptionReason::ConferenceJoined());

        QStringList names;
        for (const QList<QVariant>& call : spy)
            names.append(call.at(0).toString());
        ASSERT_GE(names.size(), 5) << names.join(QLatin1Char(',')).toStdString();
        EXPECT_EQ(names.mid(0, 3).join(QLatin1Char(',')).toStdString(), "Navigation,Navigation,AppHidden");
        // The window's first page is a layout change of its own.
        EXPECT_EQ(names.mid(3, names.size() - 4).count(QStringLiteral("Navigation")), names.size() - 4);
        EXPECT_EQ(names.last().toStdString(), "ConferenceJoined");
        EXPECT_EQ(subscribers.size(), static_cast<std::size_t>(names.size() - 1)) << "none after its release";
        QmlEngine::destroyInstance();
        QCoreApplication::sendPostedEvents(nullptr, QEvent::DeferredDelete);
    });
}

} // namespace
