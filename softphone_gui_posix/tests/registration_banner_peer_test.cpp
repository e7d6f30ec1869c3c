// The registration error banner over the real SDK: alice's account at a registrar of the test's own
// that answers with a server error fails, and the banner names it by its title (angle brackets and
// all) until its controller goes; with a wrong password at kamailio on 127.0.0.1 the account is
// Unauthorized, which the password notice tells, not the banner.
// The SDK's test helpers come before any Qt header: one of them has a member named "slots".
#include "../../libtessara/tests/sdk_facade_peer_test_support.h"
#include "tcp_port_test_support.h"

#include "Utils/AccountUtils.h"
#include "Services/TopBanner/Impl/TopBannerServiceImpl.h"
#include "Services/TopBanner/RegistrationErrorBannerController.h"

#include <gtest/gtest.h>

#include <QApplication>
#include <QStringList>
#include <QNetworkDatagram>
#include <QUdpSocket>

#include <optional>

namespace {

using namespace facade_peer;
using Rurezizer::TopBanner::Type;

// A registrar of the test's own on 127.0.0.1 that answers every REGISTER with a server error.
class FailingRegistrar {
public:
    FailingRegistrar() {
        EXPECT_TRUE(_socket.bind(QHostAddress::LocalHost, 0));
        QObject::connect(&_socket, &QUdpSocket::readyRead, [this] {
            while (_socket.hasPendingDatagrams()) {
                QNetworkDatagram request = _socket.receiveDatagram();
                ++requests;
                QByteArray answer = "SIP/2.0 500 Server Internal Error\r\n";
                for (const QByteArray& line : request.data().split('\n')) {
                    const QByteArray header = line.trimmed();
                    for (const char* name : {"Via:", "From:", "To:", "Call-ID:", "CSeq:"})
                        if (header.startsWith(name))
                            answer += header + "\r\n";
                }
                answer += "Content-Length: 0\r\n\r\n";
                _socket.writeDatagram(answer, request.senderAddress(), static_cast<quint16>(request.senderPort()));
            }
        });
    }
    std::uint16_t port() const { return _socket.localPort(); }
    int requests = 0;

private:
    QUdpSocket _socket;
};

// The controller as the window makes it, over the SDK's services, with its own banner service.
struct Banner {
    explicit Banner(App& app) : app(app), told(app.heard.registrations.size()) {
        // The SDK alone has no desktop texts: the banner's text is the accounts' titles as the window
        // reads them.
        auto sources = Rurezizer::RegistrationErrorBannerController::Dependencies::fromRegistry(
            [](const krel::array<krel::string>& ids) {
                krel::array<krel::belts::belt<QString>> titles;
                for (const krel::string& id : ids)
                    titles.push_back(AccountUtils::getAccountTitleOnBelt(Rurezizer::Account::AccountSelector(id)));
                return krel::belts::combine_latest(titles, [](const krel::array<QString>& names) {
                    QStringList joined;
                    for (const QString& name : names)
                        joined.append(name);
                    return QStringLiteral("failed: ") + joined.join(QStringLiteral(", "));
                });
            });
        sources.banners = banners;
        controller.emplace(std::move(sources));
    }
    // The SDK's registration notices, handed on as the desktop delegate's fan-out does.
    void feed() {
        QCoreApplication::processEvents();
        for (; told < app.heard.registrations.size(); ++told) {
            const std::string& line = app.heard.registrations[told];
            const krel::string id(krel::string_ref(line.substr(0, line.find(' ')).c_str()));
            controller->dirizivStateChanged(id, facade().registration->getRegistrationState(id.view()));
        }
    }
    std::string shown() const {
        const krel::optional<Rurezizer::TopBanner::Request> current = banners->current();
        if (!current || current->type != Type::RegistrationFailed || !current->text)
            return {};
        return current->text->toStdString();
    }

    App& app;
    std::size_t told;
    krel::shared_ptr<Rurezizer::TopBannerServiceImpl> banners = krel::make_shared<Rurezizer::TopBannerServiceImpl>();
    std::optional<Rurezizer::RegistrationErrorBannerController> controller;
};

TEST(RegistrationBannerPeer, AFailingAccountIsNamedByItsTitleAndAWrongPasswordIsNot) {
    if (!Sip::test::have_program("kamailio"))
        GTEST_SKIP() << "kamailio is missing (scripts/install-deps.sh)";
    UsersProxy proxy;
    ASSERT_TRUE(proxy.running());
    {
        SCOPED_TRACE("a registrar that answers with a server error");
        storage_test::TempFolder home;
        sdk_test::inFreshProcess([&] {
            int argc = 1;
            char name[] = "registration-banner";
            char* argv[] = {name};
            QApplication application(argc, argv);
            FailingRegistrar failing;
            App app(home.text(), "<config/>", aliceAccount(failing.port(), "<title>&lt;b&gt;x&lt;/b&gt;</title>"));
            Banner banner(app);
            ASSERT_TRUE(runUntil(app.sdk, [&] {
                banner.feed();
                return !banner.shown().empty();
            })) << ::testing::PrintToString(app.heard.registrations) << " REGISTERs: " << failing.requests;
            EXPECT_EQ(banner.shown(), "failed: <b>x</b>") << "the title as it stands";
            EXPECT_GT(failing.requests, 0);
            banner.controller.reset();
            EXPECT_FALSE(banner.banners->current().has_value()) << "withdrawn with its controller";
        });
    }
    {
        SCOPED_TRACE("a wrong password at kamailio");
        storage_test::TempFolder home;
        sdk_test::inFreshProcess([&] {
            int argc = 1;
            char name[] = "registration-banner";
            char* argv[] = {name};
            QApplication application(argc, argv);
            std::string wrong = aliceAccount(proxy.port());
            wrong.replace(wrong.find("<password>secret"), 16, "<password>wrong!");
            App app(home.text(), "<config/>", wrong);
            Banner banner(app);
            ASSERT_TRUE(runUntil(app.sdk, [&] {
                banner.feed();
                return facade().registration->getRegistrationState(krel::string_ref("acc1")) == Registrator::State::Type::Unauthorized;
            })) << ::testing::PrintToString(app.heard.registrations);
            banner.feed();
            EXPECT_FALSE(banner.banners->current().has_value()) << banner.shown();
        });
    }
}

} // namespace
