// The QML service proxies over streams the test pushes into: a first read returns the current value
// (announcing it when it differs from the initial one), equal deliveries announce nothing, a proxy
// that is gone is no longer subscribed, and the default account's password never reaches QML.
#include "Gui/Qml/QmlServices/AccountServiceQmlProxy.h"
#include "Gui/Qml/QmlServices/BadgeManagerQmlProxy.h"
#include "Gui/Qml/QmlServices/DndServiceQmlProxy.h"
#include "Gui/Qml/QmlServices/LocaleServiceQmlProxy.h"
#include "Gui/Qml/QmlServices/ServerHistoryQmlProxy.h"
#include "krel_message_pump.h"
#include "shared/Badges/Impl/BadgeManagerImpl.h"

#include <gtest/gtest.h>

#include <QCoreApplication>
#include <QSignalSpy>

#include <memory>

namespace {

using Credentials = AccountServiceQmlProxy::CredentialsPack;

// Each case gets a fresh core application, so no QObject state or pending event carries over from
// one proxy to the next. The cases then share one pattern: build a proxy over a lambda that hands
// out a stream or service the case owns, read a property once so that the proxy subscribes, push
// values in and compare what QML would read.
class QmlProxies : public ::testing::Test {
protected:
    QmlProxies() : _application(_argc, _argv) {}

private:
    // Qt keeps a reference to the argument count and the pointer to the arguments for as long as
    // the application lives. These members therefore stand before _application: they are built
    // before it and destroyed after it.
    int _argc = 1;
    char _name[16] = "qml_proxies";
    char* _argv[2] = {_name, nullptr};
    QCoreApplication _application;
};

// A null argument leaves its field unset, which is different from an empty string:
// credentials("alice", nullptr) has a user name and no password at all.
Credentials credentials(const char* user, const char* password) {
    Credentials pack;
    if (user != nullptr)
        pack.get<0>().value = krel::string(user);
    if (password != nullptr)
        pack.get<1>().value = krel::string(password);
    return pack;
}

TEST_F(QmlProxies, AccountPropertiesShowTheUserNameAndWhetherAPasswordExists) {
    // Both streams are declared before the proxy, because the source lambdas capture them by
    // reference and must not outlive them.
    krel::belts::stateful_producer<krel::optional<Credentials>> credentialsStream;
    krel::belts::stateful_producer<krel::optional<krel::stable_array<char>>> idStream;
    AccountServiceQmlProxy::Sources sources;
    sources.defaultAccountId = [&] { return idStream.as_belt(); };
    sources.credentials = [&] { return credentialsStream.as_belt(); };
    auto proxy = std::make_unique<AccountServiceQmlProxy>(std::move(sources), nullptr);
    // The spies connect before the first read, so a change announced while a property subscribes
    // would be counted too.
    QSignalSpy idChanged(proxy.get(), &AccountServiceQmlProxy::defaultAccountIdChanged);
    QSignalSpy propsChanged(proxy.get(), &AccountServiceQmlProxy::accountPropertiesChanged);

    EXPECT_EQ(proxy->defaultAccountId(), QString());
    EXPECT_TRUE(proxy->accountProperties().isEmpty());
    // An absent id reads as the empty string the property already had, so the delivery must stay
    // silent.
    idStream.next(krel::optional<krel::stable_array<char>>());
    EXPECT_EQ(idChanged.size(), 0);
    idStream.next(krel::stable_array<char>("acc-1"));
    EXPECT_EQ(proxy->defaultAccountId().toStdString(), "acc-1");

    struct Case {
        krel::optional<Credentials> delivered;
        QVariantMap expected;
    } cases[] = {
        {krel::optional<Credentials>(), {}},
        {credentials("alice", nullptr), {{QStringLiteral("username"), QStringLiteral("alice")}, {QStringLiteral("hasPassword"), false}}},
        {credentials("alice", "s3cret"), {{QStringLiteral("username"), QStringLiteral("alice")}, {QStringLiteral("hasPassword"), true}}},
        {credentials(nullptr, "s3cret"), {{QStringLiteral("hasPassword"), true}}},
    };
    // Traced through the cases: the absent pack keeps the empty map, "alice" alone adds both keys,
    // the password flips hasPassword to true, and the last pack drops the username key instead of
    // leaving it empty.
    for (const Case& c : cases) {
        credentialsStream.next(c.delivered);
        const QVariantMap map = proxy->accountProperties();
        EXPECT_EQ(map, c.expected);
        // Looks at the values under all keys, so a password that slipped in under an unexpected
        // name is reported together with that key.
        for (auto it = map.cbegin(); it != map.cend(); ++it)
            EXPECT_NE(it.value().toString(), QStringLiteral("s3cret")) << it.key().toStdString();
    }
    // The empty map at the first delivery equals the initial one: three announcements, not four.
    EXPECT_EQ(propsChanged.size(), 3);
    // Same content as the last case but a newly built pack: equality is judged by the resulting
    // map, so the count stays at 3.
    credentialsStream.next(credentials(nullptr, "s3cret"));
    EXPECT_EQ(propsChanged.size(), 3);

    // Destroying the proxy must end both subscriptions. The delivery to "bob" afterwards would
    // otherwise run a callback into a deleted object.
    proxy.reset();
    EXPECT_EQ(credentialsStream.subscriber_count(), 0);
    EXPECT_EQ(idStream.subscriber_count(), 0);
    credentialsStream.next(credentials("bob", "x"));
}

TEST_F(QmlProxies, DoNotDisturbFollowsItsStreamFromTheFirstRead) {
    krel::belts::stateful_producer<bool> dnd;
    auto proxy = std::make_unique<DndServiceQmlProxy>([&] { return dnd.as_belt(); }, nullptr);
    QSignalSpy changed(proxy.get(), &DndServiceQmlProxy::isDndActiveChanged);
    // With no value in the stream yet, the read falls back to false but still leaves the
    // subscription in place for later deliveries.
    EXPECT_FALSE(proxy->isDndActive());
    EXPECT_EQ(dnd.subscriber_count(), 1);
    // A stream that already holds a value delivers it inside the first read.
    krel::belts::stateful_producer<bool> held;
    held.next(true);
    DndServiceQmlProxy second([&] { return held.as_belt(); }, nullptr);
    // Connected before the read on purpose: the announcement from false to true is made while
    // isDndActive() is still running.
    QSignalSpy secondChanged(&second, &DndServiceQmlProxy::isDndActiveChanged);
    EXPECT_TRUE(second.isDndActive());
    EXPECT_EQ(secondChanged.size(), 1);

    // Starting from false, the deliveries true, true, false, false, true change the value at the
    // first, third and fifth, which gives the three announcements.
    for (bool value : {true, true, false, false, true})
        dnd.next(value);
    EXPECT_TRUE(proxy->isDndActive());
    EXPECT_EQ(changed.size(), 3);
    proxy.reset();
    EXPECT_EQ(dnd.subscriber_count(), 0);
}

// The call-log service with streams of the test's.
class FakeCallLog final : public Rurezizer::CallLog::CallLogService {
public:
    using Result = krel::result<void, krel::error_stack>;
    krel::belts::belt<Rurezizer::BTP::State> getCallFetchStateOnBelt() override { return callState.as_belt(); }
    krel::belts::belt<Rurezizer::BTP::State> getVoiceMailFetchStateOnBelt() override { return voiceMailState.as_belt(); }
    krel::belts::belt<Result> getCallFetchResultOnBelt() override { return callResult.as_belt(); }
    krel::belts::belt<Result> getVoiceMailFetchResultOnBelt() override { return voiceMailResult.as_belt(); }
    // Neither voice-mail action does anything or calls its completion, so a case that waits for
    // one would need a different fake.
    void deleteVoiceMail(std::uint64_t, Rurezizer::CallLog::Completion) override {}
    void markVoiceMailAsRead(std::uint64_t, Rurezizer::CallLog::Completion) override {}

    krel::belts::stateful_producer<Rurezizer::BTP::State> callState, voiceMailState;
    krel::belts::stateful_producer<Result> callResult, voiceMailResult;
};

TEST_F(QmlProxies, ServerHistoryNamesStatesAndResults) {
    // The lambda holds its own shared pointer to the fake, while the case keeps the concrete type
    // to reach the producers behind the interface.
    auto service = krel::make_shared<FakeCallLog>();
    ServerHistoryQmlProxy proxy([service] { return krel::shared_ptr<Rurezizer::CallLog::CallLogService>(service); }, nullptr);
    // These two reads also subscribe the two properties. The pushes below depend on that, and the
    // other two properties are deliberately left unread for the checks at the end.
    EXPECT_EQ(proxy.callFetchState(), QString());
    EXPECT_EQ(proxy.voiceMailFetchResult(), QString());
    using State = Rurezizer::BTP::State;
    // The pairs deduce their second type as a plain character pointer, so names of different
    // lengths fit in one list.
    for (const auto& [state, name] : {std::pair{State::Idle(), "Idle"}, std::pair{State::Fetching(), "Fetching"},
                                      std::pair{State::Refreshing(), "Refreshing"}}) {
        service->callState.next(state);
        EXPECT_EQ(proxy.callFetchState().toStdString(), name);
    }
    krel::error_stack errors;
    errors.push(krel::generic_error::make(krel::generic_error::protocol_error), KREL_LOCATION, krel::string("bad"));
    // The result property carries only the outcome: the error's kind and its text "bad" are
    // reduced to "error", and a later success replaces that.
    service->voiceMailResult.next(FakeCallLog::Result::failure(errors));
    EXPECT_EQ(proxy.voiceMailFetchResult().toStdString(), "error");
    service->voiceMailResult.next(FakeCallLog::Result::success());
    EXPECT_EQ(proxy.voiceMailFetchResult().toStdString(), "ok");
    // Properties subscribe one by one: the unread ones hold no subscription.
    EXPECT_EQ(service->voiceMailState.subscriber_count(), 0);
    EXPECT_EQ(service->callResult.subscriber_count(), 0);
}

TEST_F(QmlProxies, LocaleIsTheFirstTagOrEmpty) {
    QStringList tags;
    // The list is captured by reference and changed after the first read. The second read sees
    // "de-CH" only because the proxy asks its source again and keeps no earlier answer.
    LocaleServiceQmlProxy proxy([&] { return tags; }, nullptr);
    EXPECT_EQ(proxy.currentLocale(), QString());
    tags = {QStringLiteral("de-CH"), QStringLiteral("en")};
    EXPECT_EQ(proxy.currentLocale().toStdString(), "de-CH");
}

TEST_F(QmlProxies, CallsBadgeIsUndefinedWithoutEntriesAndItsSumWithThem) {
    // Declared first, so the pump outlives the badge manager and the proxy. It runs only at the
    // end, which means the counts checked before that are already right without it.
    krel::message_pump pump;
    auto badges = krel::make_shared<Rurezizer::BadgeManagerImpl>();
    BadgeManagerQmlProxy proxy([badges] { return krel::shared_ptr<Rurezizer::BadgeManager>(badges); }, nullptr);
    EXPECT_FALSE(proxy.callsBadgesCount().isValid());
    // An entry whose count is 0 is a count of 0, not "nothing".
    ASSERT_TRUE(badges->setBadge(Rurezizer::BadgeKey{krel::string("calls"), krel::string("acc")},
                                 Rurezizer::BadgeValue{0, {}}, true));
    // Validity has to be checked separately, because an invalid QVariant also converts to 0 and
    // the next line alone could not tell the two apart.
    ASSERT_TRUE(proxy.callsBadgesCount().isValid());
    EXPECT_EQ(proxy.callsBadgesCount().toUInt(), 0u);
    ASSERT_TRUE(badges->setBadge(Rurezizer::BadgeKey{krel::string("calls"), krel::string("other")},
                                 Rurezizer::BadgeValue{3, {}}, false));
    ASSERT_TRUE(badges->setBadge(Rurezizer::BadgeKey{krel::string("messages"), krel::string("")},
                                 Rurezizer::BadgeValue{5, {}}, false));
    // The sum runs over the accounts of the "calls" channel only: 0 for "acc" plus 3 for "other"
    // is 3, and the 5 under "messages" stays out.
    EXPECT_EQ(proxy.callsBadgesCount().toUInt(), 3u);
    // Clearing removes the entries instead of setting them to 0, so the property becomes undefined
    // again, and the other channel keeps its 5.
    proxy.clearCallsBadges();
    EXPECT_FALSE(proxy.callsBadgesCount().isValid());
    EXPECT_EQ(badges->getChannelBadgeCount("messages"), 5u);
    pump.run_until_idle();
}

} // namespace
