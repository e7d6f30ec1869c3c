// The busy lamp of a row over the real SDK and real dialog-info NOTIFYs: alice's SDK (the facade, as
// the program holds it) registered with kamailio's presence modules on 127.0.0.1 and watching bob;
// when carol (sipp) calls bob (sipp) through kamailio, kamailio's dialog module publishes each state
// of the call and NOTIFYs alice's subscription. BlfStatusHandler's look-up follows bob's lamp (idle,
// ringing, on the call, idle) and the row's indicator takes each state's property, its bubble the
// state's text.
// The SDK's test helpers come before any Qt header: one of them has a member named "slots".
#include "../../libtessara/tests/blf_kamailio_test_support.h"
#include "../../libtessara/tests/sdk_facade_peer_test_support.h"

#include "Utils/BlfStatusHandler.h"

#include <gtest/gtest.h>

#include <QApplication>
#include <QLabel>
#include <QWidget>

namespace {

using namespace facade_peer;
using Lamp = Rurezizer::BusyLampField::State;
using Sip::test::sipp_process;

std::string nameOf(const Lamp& state) {
    return str(state.to_string());
}

TEST(BlfStatusPeer, ARowsLampFollowsTheNotifiesOfAWatchedUsersCall) {
    if (!blf_test::haveBlfPeers())
        GTEST_SKIP() << "kamailio's presence modules or sipp are not installed";
    sipp_process bob({"-sf", Sip::test::write_scenario("desktop_blf_bob.xml", blf_test::bobScenario), "-i",
                      "127.0.0.1", "-m", "1", "-nostdin", "-timeout", "40s", "-timeout_error"});
    std::uint16_t port = 0;
    std::unique_ptr<Sip::test::kamailio_process> kamailio = blf_test::startNotifier("desktopblf", port, bob.port());
    ASSERT_TRUE(kamailio) << "kamailio did not start";
    storage_test::TempFolder home;
    sdk_test::inFreshProcess([&] {
        int argc = 1;
        char name[] = "blf";
        char* argv[] = {name};
        QApplication application(argc, argv);
        App app(home.text(), "<config/>", aliceAccount(port, "<blf><item><uri>bob</uri></item></blf>"));
        ASSERT_TRUE(app.registered) << ::testing::PrintToString(app.heard.registrations);

        QWidget row;
        auto* indicator = new QWidget(&row);
        auto* container = new QWidget(&row);
        auto* bubble = new QWidget(container);
        auto* label = new QLabel(bubble);
        BlfStatusHandler handler;
        handler.setWidgets(indicator, container, bubble, label);

        // Each new lamp as the row shows it: the state, the indicator's one true property, the text.
        std::vector<std::string> seen;
        const auto look = [&] {
            const Lamp lamp = BlfStatusHandler::getBlfStateForNumber(krel::string_ref("bob"));
            if (!seen.empty() && seen.back().rfind(nameOf(lamp) + " ", 0) == 0)
                return;
            handler.setBlfState(lamp);
            std::string shown = nameOf(lamp) + " ";
            for (const char* property : {"idle", "ringing", "established", "dnd", "error"})
                if (indicator->property(property).toBool())
                    shown += property;
            EXPECT_EQ(label->text(), BlfStatusHandler::getBlfStateText(lamp)) << nameOf(lamp);
            EXPECT_FALSE(label->text().isEmpty()) << nameOf(lamp);
            seen.push_back(shown);
        };
        // The first NOTIFY, before any call, makes bob's lamp known.
        ASSERT_TRUE(runUntil(app.sdk, [&] {
            look();
            return !seen.empty() && seen.back() == "Idle idle";
        })) << ::testing::PrintToString(seen);
        EXPECT_EQ(nameOf(BlfStatusHandler::getBlfStateForNumber(krel::string_ref("dave"))), "Unknown") << "not watched";

        sipp_process carol({"-sf", Sip::test::write_scenario("desktop_blf_carol.xml", blf_test::carolScenario), "-i",
                            "127.0.0.1", "-m", "1", "-nostdin", "-timeout", "30s", "-timeout_error",
                            "127.0.0.1:" + std::to_string(port)});
        ASSERT_TRUE(runUntil(
            app.sdk,
            [&] {
                look();
                return carol.exited() && seen.size() >= 4 && seen.back() == "Idle idle";
            },
            30000))
            << ::testing::PrintToString(seen) << "\ncarol: " << carol.output() << "\nbob: " << bob.output();
        EXPECT_EQ(carol.status(), 0) << carol.output();
        EXPECT_EQ(seen, (std::vector<std::string>{"Idle idle", "Ringing ringing", "Established established", "Idle idle"}));
    });
}

} // namespace
