// The H2 session factory without a server: which interceptors a session gets for its options and in
// which phase (seen as the order a request passes them), the makers a subclass overrides, the
// network watch over a scripted network status service, the shared cache storage, and the common
// headers and single sign-on interceptors against a recording chain.
#include <gtest/gtest.h>

#include <filesystem>
#include <functional>
#include <memory>
#include <string>
#include <vector>

#include "h2_session_factory_test_support.h"
#include "krel_message_pump.h"
#include "shared/H2/Caching/Storage.h"
#include "shared/H2/Interceptors/CommonHeadersInterceptor.h"
#include "shared/H2/Interceptors/SSOInterceptor.h"
#include "shared/Modules/LibTessaraModule.h"
#include "shared/SdkServiceHolder.h"

namespace {

using namespace Rurezizer::H2;
using namespace Rurezizer::H2::Interceptors;
using h2_factory_test::Services;
using h2_factory_test::text;

using Log = std::vector<std::string>;

// Records its passage down the chain.
class Recording final : public Interceptor {
public:
    Recording(std::string name, Log& log) : _name(std::move(name)), _log(log) {}
    void intercept(krel::auto_ptr<RunningRequest> request, Chain* chain) override {
        _log.push_back(_name);
        chain->proceed(this, std::move(request),
                       Continuation([chain](const Interceptor* self, krel::auto_ptr<Response> r) {
                           chain->respond(self, std::move(r));
                       }));
    }

private:
    std::string _name;
    Log& _log;
};

// Answers every request itself, so no request reaches the network.
class Answering final : public Interceptor {
public:
    void intercept(krel::auto_ptr<RunningRequest> request, Chain* chain) override {
        krel::auto_ptr<Response> r(new Response());
        r->statusLine.code = krel::array_const_ref<char>("200");
        r->label = request->label;
        chain->respond(this, std::move(r));
    }
};

// Every maker replaced by one that records the maker's name: the factory must call its makers through
// their virtual slots.
class RecordingFactory final : public SessionFactoryImpl {
public:
    Log log;

    InterceptorFactory createGlobalCookieJarInterceptor(const Options&) override { return maker("cookies"); }
    InterceptorFactory createGlobalEventsInterceptor(const Options&) override { return maker("events"); }
    InterceptorFactory createLoggingInterceptor(const Options&) override { return maker("logging"); }
    InterceptorFactory createTimeLoggingInterceptor(const Options&) override { return maker("timeLogging"); }
    InterceptorFactory createCommonHeadersInterceptor(const Options&) override { return maker("headers"); }
    InterceptorFactory createSSOInterceptor(const Options&) override { return maker("sso"); }

private:
    InterceptorFactory maker(const char* name) {
        return InterceptorFactory(
            [this, name] { return krel::auto_ptr<Interceptor>(new Recording(name, log)); });
    }
};

// The factory as it is while the SDK's services are still starting.
class NotStarted final : public SessionFactoryImpl {
protected:
    void services_started() override {}
};

// Runs one request through the session to its answer.
void runOne(krel::message_pump& pump, Session& session) {
    bool done = false;
    Callbacks c;
    c.setOnResponse([&](krel::auto_ptr<Response>) { done = true; });
    Request request;
    request.get("https://server.test/");
    krel::handle2 h = session.start(std::move(request), std::move(c), "");
    EXPECT_TRUE(pump.run_until([&] { return done; }, 5000));
}

TEST(H2SessionFactory, TheOptionsChooseTheInterceptorsAndTheirPhases) {
    struct Case {
        const char* name;
        std::function<void(Options&)> set;
        Log passage; // outermost first; "mark6" is a probe added under Caching after creation
    } cases[] = {
        {"every switch off", [](Options&) {}, {"mark6"}},
        {"only the user agent", [](Options& o) { o.addUserAgent = true; }, {"headers", "mark6"}},
        {"only accept language", [](Options& o) { o.addAcceptLanguage = true; }, {"headers", "mark6"}},
        // Inside the cache's phase, ahead of what was added to that phase later; not in RequestLogging.
        {"request logging", [](Options& o) { o.logging = true; }, {"logging", "mark6"}},
        {"the switches the factory does not read",
         [](Options& o) {
             o.cacheLogging = true;
             o.addDateHeader = true;
             o.globalEventsExtra = true;
             o.proceedWithoutToken = true;
         },
         {"mark6"}},
        {"everything",
         [](Options& o) {
             o.logging = o.timeLogging = o.cookies = o.addAcceptLanguage = o.addUserAgent = o.globalEvents =
                 o.caching = o.sso = true;
         },
         {"timeLogging", "events", "sso", "cookies", "headers", "logging", "mark6"}},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        krel::message_pump pump;
        Services services;
        auto factory = krel::make_shared<RecordingFactory>();
        services.start(factory);
        Options o;
        c.set(o);
        auto session = factory->createSession(o, "table");
        session->addInterceptor(InterceptorPhase::Caching(), InterceptorFactory([&] {
                                    return krel::auto_ptr<Interceptor>(new Recording("mark6", factory->log));
                                }));
        session->addInterceptor(InterceptorPhase::RequestLogging(),
                                InterceptorFactory([] { return krel::auto_ptr<Interceptor>(new Answering()); }));
        runOne(pump, *session);
        EXPECT_EQ(factory->log, c.passage);
        session.reset();
        pump.run_until_idle();
    }
}

TEST(H2SessionFactory, WithoutACommunicatorNoSessionIsMade) {
    krel::message_pump pump;
    Services services;
    services.withCommunicator = false;
    auto factory = krel::make_shared<SessionFactoryImpl>();
    services.start(factory);
    EXPECT_EQ(sdk_test::raised([&] { (void)factory->createSession(Options(), "none"); }), "No network communicator");
}

TEST(H2SessionFactory, TheNetworkWatchFollowsTheNetworkTypeUntilReleased) {
    krel::message_pump pump;
    Services services;
    auto factory = krel::make_shared<SessionFactoryImpl>();
    services.start(factory);
    services.status->type = Rurezizer::Network::Type::Wifi;
    std::vector<bool> told;
    krel::handle2 watch = factory->networkWatch()(krel::callback<void(bool)>([&](bool up) { told.push_back(up); }));
    EXPECT_EQ(told, std::vector<bool>({true})); // the current type, at once
    using T = Rurezizer::Network::Type;
    for (T next : {T::Cellular, T::None, T::None, T::Wifi})
        services.status->change(next);
    EXPECT_EQ(told, std::vector<bool>({true, true, false, false, true}));
    watch.reset();
    services.status->change(T::None);
    EXPECT_EQ(told.size(), 5u);
    EXPECT_EQ(services.status->liveListeners(), 0);
}

TEST(H2SessionFactory, OnceTheNetworkStatusServiceIsGoneTheWatchSaysAvailableOnce) {
    krel::message_pump pump;
    Services services;
    auto factory = krel::make_shared<SessionFactoryImpl>();
    services.start(factory);
    services.stop();
    services.status.reset();
    int calls = 0;
    bool last = false;
    krel::handle2 watch = factory->networkWatch()(krel::callback<void(bool)>([&](bool up) {
        ++calls;
        last = up;
    }));
    EXPECT_EQ(calls, 1);
    EXPECT_TRUE(last);
    EXPECT_TRUE(watch.empty());
}

TEST(H2SessionFactory, BeforeTheServicesStartThereIsNoCacheAndNoWatch) {
    krel::message_pump pump;
    Services services;
    auto factory = krel::make_shared<NotStarted>();
    services.start(factory);
    EXPECT_EQ(factory->getCache(), nullptr);
    EXPECT_TRUE(factory->networkWatch().empty());
    Options o;
    o.caching = true;
    auto session = factory->createSession(o, "early");
    ASSERT_TRUE(session);
}

TEST(H2SessionFactory, TheCacheLivesInTheH2FolderUnderTheCacheKey) {
    krel::message_pump pump;
    Services services;
    auto factory = krel::make_shared<SessionFactoryImpl>();
    services.start(factory);
    ASSERT_NE(factory->getCache(), nullptr);
    EXPECT_EQ(services.keyUseCases, std::vector<std::string>({"H2Cache"}));
    EXPECT_TRUE(std::filesystem::is_directory(services.home.root.text() + "/cache/store/h2"));
    EXPECT_EQ(factory->createProvisioningRequestBody({}), krel::optional<krel::json2::object>());

    // A session runs on after the factory and its services are gone (that it keeps the storage shows
    // against nginx, where the answer comes from the storage).
    Options o;
    o.caching = true;
    auto session = factory->createSession(o, "outlives");
    session->addInterceptor(InterceptorPhase::RequestLogging(),
                            InterceptorFactory([] { return krel::auto_ptr<Interceptor>(new Answering()); }));
    factory.reset();
    services.stop();
    runOne(pump, *session);
    session.reset();
    pump.run_until_idle();
}

TEST(H2SessionFactory, AKeyChainThatGivesNoKeyLeavesSessionsUncached) {
    krel::message_pump pump;
    Services services;
    services.keyFails = true;
    auto factory = krel::make_shared<SessionFactoryImpl>();
    services.start(factory);
    EXPECT_EQ(factory->getCache(), nullptr);
    Options o;
    o.caching = true;
    auto session = factory->createSession(o, "uncached");
    session->addInterceptor(InterceptorPhase::RequestLogging(),
                            InterceptorFactory([] { return krel::auto_ptr<Interceptor>(new Answering()); }));
    runOne(pump, *session);
}

// A chain that keeps what the interceptor hands it.
class RecordingChain final : public Chain {
public:
    void proceed(const Interceptor*, krel::auto_ptr<RunningRequest> request, Continuation next) override {
        proceeded = std::move(request);
        continuation = std::move(next);
    }
    void respond(const Interceptor*, krel::auto_ptr<Response> response) override { responded = std::move(response); }
    void restart(krel::auto_ptr<RunningRequest>) override {}

    krel::auto_ptr<RunningRequest> proceeded;
    Continuation continuation;
    krel::auto_ptr<Response> responded;

    std::string header(const char* name) const {
        const krel::string* v = krel::network::http::find_value_nocase(proceeded->request.headers, name);
        return v ? text(v->view()) : "<none>";
    }
    int count(const char* name) const {
        int n = 0;
        for (const auto& h : proceeded->request.headers)
            n += krel::equals_nocase(h.first.view(), name) ? 1 : 0;
        return n;
    }
};

krel::auto_ptr<RunningRequest> running(std::vector<std::pair<const char*, const char*>> headers = {},
                                       std::vector<std::pair<const char*, const char*>> metadata = {}) {
    krel::auto_ptr<RunningRequest> r(new RunningRequest());
    r->request.get("https://server.test/");
    for (const auto& [name, value] : headers)
        r->request.headers.push_back({krel::string(name), krel::string(value)});
    for (const auto& [key, value] : metadata)
        r->request.setMetadata(key, value);
    r->label = "label";
    return r;
}

TEST(H2CommonHeaders, AcceptLanguageWeighsTheLocalesByRankAndStopsAtWeightZero) {
    struct Case {
        std::vector<const char*> tags;
        std::string value;
    } cases[] = {
        {{}, ""},
        {{"de-AT"}, "de-AT"},
        {{"en-US", "de", "fr"}, "en-US, de;q=0.9, fr;q=0.8"},
        {{"a", "b", "c", "d", "e", "f", "g", "h", "i", "j", "k", "l"},
         "a, b;q=0.9, c;q=0.8, d;q=0.7, e;q=0.6, f;q=0.5, g;q=0.4, h;q=0.3, i;q=0.2, j;q=0.1, k;q=0.0"},
    };
    for (const Case& c : cases) {
        krel::array<krel::string> tags;
        for (const char* t : c.tags)
            tags.push_back(krel::string(t));
        EXPECT_EQ(text(CommonHeadersInterceptor::acceptLanguageValue(tags.view()).view()), c.value);
    }
}

TEST(H2CommonHeaders, OnlySwitchedOnMissingHeadersWithATextAreAdded) {
    auto locale = krel::make_shared<h2_factory_test::Locales>();
    locale->tags = {"de-DE", "en-US"};
    auto agent = krel::make_shared<h2_factory_test::Agent>();
    agent->text = "agent/1";
    struct Case {
        const char* name;
        bool acceptLanguage, userAgent;
        std::vector<std::pair<const char*, const char*>> given;
        const char* agentText;
        std::string language, userAgentValue;
    } cases[] = {
        {"both", true, true, {}, "agent/1", "de-DE, en-US;q=0.9", "agent/1"},
        {"only the user agent", false, true, {}, "agent/1", "<none>", "agent/1"},
        {"the caller's headers in another case stay alone",
         true, true, {{"accept-language", "fr"}, {"user-agent", "mine"}}, "agent/1", "fr", "mine"},
        {"an empty text adds no User-Agent", true, true, {}, "", "de-DE, en-US;q=0.9", "<none>"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        agent->text = c.agentText;
        CommonHeadersInterceptor interceptor({c.acceptLanguage, c.userAgent, false}, locale, agent);
        RecordingChain chain;
        interceptor.intercept(running(c.given), &chain);
        ASSERT_TRUE(chain.proceeded);
        EXPECT_EQ(chain.header("Accept-Language"), c.language);
        EXPECT_EQ(chain.header("User-Agent"), c.userAgentValue);
        EXPECT_LE(chain.count("Accept-Language"), 1);
        EXPECT_LE(chain.count("User-Agent"), 1);
    }
    // The services gone: nothing is added and the request goes on.
    CommonHeadersInterceptor orphan({true, true, false}, krel::weak_ptr<Rurezizer::Translations::LocaleService>(),
                                    krel::weak_ptr<Rurezizer::Net::UserAgentService>());
    RecordingChain chain;
    orphan.intercept(running(), &chain);
    ASSERT_TRUE(chain.proceeded);
    EXPECT_TRUE(chain.proceeded->request.headers.empty());
}

TEST(H2SSOInterceptor, TheTokenGoesIntoTheNamedHeaderAsTheFormatSays) {
    struct Case {
        const char* name;
        std::vector<std::pair<const char*, const char*>> headers;
        std::vector<std::pair<const char*, const char*>> metadata;
        bool asked;              // a token was requested
        const char* headerName;  // where to look afterwards
        std::string value;
    } cases[] = {
        {"bearer", {}, {{"SSOHeaderName", "X-Token"}, {"SSOHeaderFormat", "bearer"}}, true, "X-Token", "Bearer tok"},
        {"Bearer in another case", {}, {{"ssoheadername", "X-Token"}, {"SSOHEADERFORMAT", "Bearer"}}, true, "X-Token",
         "Bearer tok"},
        {"plain", {}, {{"SSOHeaderName", "X-Token"}, {"SSOHeaderFormat", "plain"}}, true, "X-Token", "tok"},
        {"an unknown format writes the plain token", {}, {{"SSOHeaderName", "X-Token"}, {"SSOHeaderFormat", "basic"}},
         true, "X-Token", "tok"},
        {"an existing header is replaced",
         {{"x-token", "old"}},
         {{"SSOHeaderName", "X-Token"}, {"SSOHeaderFormat", "plain"}},
         true,
         "X-Token",
         "tok"},
        {"no format: sent without the header", {}, {{"SSOHeaderName", "X-Token"}}, false, "X-Token", "<none>"},
        {"no name: sent without the header", {}, {{"SSOHeaderFormat", "plain"}}, false, "X-Token", "<none>"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        krel::message_pump pump;
        auto sso = krel::make_shared<h2_factory_test::ScriptedSSO>();
        sso->token = krel::string("tok");
        SSOInterceptor interceptor(true, false, sso);
        RecordingChain chain;
        interceptor.intercept(running(c.headers, c.metadata), &chain);
        EXPECT_EQ(sso->asked, c.asked ? 1 : 0);
        if (c.asked) {
            EXPECT_FALSE(chain.proceeded); // waits for the token, which is never given inside the call
            pump.run_until_idle();
        }
        ASSERT_TRUE(chain.proceeded);
        EXPECT_EQ(chain.header(c.headerName), c.value);
        EXPECT_LE(chain.count(c.headerName), 1);
    }
}

TEST(H2SSOInterceptor, WithoutATokenTheRequestEndsUnlessItMayProceed) {
    const std::vector<std::pair<const char*, const char*>> meta = {{"SSOHeaderName", ""}, {"SSOHeaderFormat", "plain"}};
    for (bool proceed : {false, true}) {
        SCOPED_TRACE(proceed);
        krel::message_pump pump;
        auto sso = krel::make_shared<h2_factory_test::ScriptedSSO>();
        SSOInterceptor interceptor(true, proceed, sso);
        RecordingChain chain;
        interceptor.intercept(running({}, meta), &chain);
        pump.run_until_idle();
        EXPECT_EQ(bool(chain.proceeded), proceed);
        EXPECT_EQ(bool(chain.responded), !proceed);
        if (chain.responded) {
            EXPECT_EQ(text(chain.responded->label.view()), "label");
            ASSERT_EQ(chain.responded->errors.size(), 1);
            EXPECT_EQ(chain.responded->errors[0].error.code(), krel::generic_error::subcomponent_failure);
            EXPECT_EQ(text(chain.responded->errors[0].note.view()), "Failed to obtain SSO Token");
            EXPECT_TRUE(chain.responded->statusLine.code.empty());
            EXPECT_FALSE(chain.responded->isSuccess());
        }
    }
    // An empty header name counts as present: the token goes under the empty name.
    krel::message_pump pump;
    auto sso = krel::make_shared<h2_factory_test::ScriptedSSO>();
    sso->token = krel::string("tok");
    SSOInterceptor interceptor(true, false, sso);
    RecordingChain chain;
    interceptor.intercept(running({}, meta), &chain);
    pump.run_until_idle();
    ASSERT_TRUE(chain.proceeded);
    EXPECT_EQ(chain.header(""), "tok");
}

TEST(H2SSOInterceptor, NoServiceOrNoAgentSendsTheRequestAsItIs) {
    const std::vector<std::pair<const char*, const char*>> meta = {{"SSOHeaderName", "X-Token"},
                                                                     {"SSOHeaderFormat", "plain"}};
    for (bool gone : {true, false}) {
        SCOPED_TRACE(gone);
        auto sso = krel::make_shared<h2_factory_test::ScriptedSSO>();
        sso->agent = false;
        SSOInterceptor interceptor(true, false, gone ? krel::weak_ptr<Rurezizer::SSO::SSOService>() : sso);
        RecordingChain chain;
        interceptor.intercept(running({}, meta), &chain);
        ASSERT_TRUE(chain.proceeded); // at once
        EXPECT_EQ(chain.header("X-Token"), "<none>");
        EXPECT_EQ(sso->asked, 0);
    }
}

TEST(H2SSOInterceptor, ARequestCancelledWhileWaitingForItsTokenIsNeverPassedOn) {
    krel::message_pump pump;
    auto sso = krel::make_shared<h2_factory_test::ScriptedSSO>();
    sso->token = krel::string("tok");
    RecordingChain chain;
    {
        SSOInterceptor interceptor(true, false, sso);
        interceptor.intercept(running({}, {{"SSOHeaderName", "X-Token"}, {"SSOHeaderFormat", "plain"}}), &chain);
        EXPECT_EQ(sso->asked, 1);
    }
    pump.run_until_idle();
    EXPECT_FALSE(chain.proceeded);
    EXPECT_FALSE(chain.responded);
}

// The stand-by service has no agent and answers a token request with none, later and only while its
// handle is kept.
TEST(H2SSOInterceptor, TheStandByServiceHasNoAgentAndNoToken) {
    krel::message_pump pump;
    Rurezizer::SSO::SSOServiceImpl_Empty empty;
    EXPECT_FALSE(empty.hasAgent());
    EXPECT_FALSE(empty.currentToken().has_value());
    int answers = 0;
    bool hadToken = true;
    krel::handle2 kept = empty.requestToken(Rurezizer::SSO::SSOService::TokenCallback(
        [&](krel::optional<krel::string> t) {
            ++answers;
            hadToken = bool(t);
        }));
    krel::handle2 dropped = empty.requestToken(
        Rurezizer::SSO::SSOService::TokenCallback([&](krel::optional<krel::string>) { ++answers; }));
    EXPECT_EQ(answers, 0);
    dropped.reset();
    pump.run_until_idle();
    EXPECT_EQ(answers, 1);
    EXPECT_FALSE(hadToken);
}

} // namespace

namespace {

// The SDK module registers the factory with every service it resolves: the real registry starts it,
// and its cache storage is made in the user's cache folder.
TEST(H2SessionFactory, TheSdkModuleRegistersTheFactoryWithItsCache) {
    sdk_test::inFreshProcess([] {
        const sdk_test::PrivateHome home;
        Rurezizer::registerLibTessaraModule(Rurezizer::Modules::HierarchicalModuleRegistry::instance());
        const auto factory = Rurezizer::SdkServiceHolder::get<SessionFactory>().lock();
        ASSERT_TRUE(factory);
        EXPECT_NE(factory->getCache(), nullptr);
        bool found = false;
        for (const auto& e : std::filesystem::recursive_directory_iterator(home.root.text() + "/.cache"))
            found = found || (e.is_directory() && e.path().filename() == "h2");
        EXPECT_TRUE(found);
        Options o;
        o.addUserAgent = o.addAcceptLanguage = o.cookies = o.caching = o.sso = o.globalEvents = true;
        EXPECT_TRUE(factory->createSession(o, "sdk"));
    });
}

} // namespace
