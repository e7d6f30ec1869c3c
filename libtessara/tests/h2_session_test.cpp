// The session's pool, queue, network gating, cancellation and the interceptor chain, with
// interceptors that answer by themselves so that no request reaches the network.
#include <gtest/gtest.h>

#include <memory>
#include <string>
#include <vector>

#include "http_test_support.h"
#include "krel_net_communicator2.h"
#include "no_interfaces_test_support.h"
#include "shared/H2/H2Session.h"

namespace {

using namespace Rurezizer::H2;
using Interceptors::Chain;
using Interceptors::Continuation;
using Interceptors::Interceptor;
using Interceptors::InterceptorPhase;
using Interceptors::RunningRequest;

using Log = std::vector<std::string>;

using sdk_test::NoInterfaces;

// Records its passage both ways.
class Recording final : public Interceptor {
public:
    Recording(std::string name, Log& log) : _name(std::move(name)), _log(log) {}
    void intercept(krel::auto_ptr<RunningRequest> request, Chain* chain) override {
        _log.push_back(_name + " down");
        chain->proceed(this, std::move(request),
                       Continuation([this, chain](const Interceptor* self, krel::auto_ptr<Response> r) {
                           _log.push_back(_name + " up");
                           chain->respond(self, std::move(r));
                       }));
    }

private:
    std::string _name;
    Log& _log;
};

// Answers every request itself with the status text given; counts its requests.
class Answering final : public Interceptor {
public:
    Answering(const char* status, int& count) : _status(status), _count(count) {}
    void intercept(krel::auto_ptr<RunningRequest> request, Chain* chain) override {
        ++_count;
        krel::auto_ptr<Response> r(new Response());
        r->statusLine.code = krel::array_const_ref<char>(_status);
        r->label = request->label;
        chain->respond(this, std::move(r));
    }

private:
    const char* _status;
    int& _count;
};

// Keeps every request without answering, until the handle goes.
class Holding final : public Interceptor {
public:
    explicit Holding(int& alive) : _alive(alive) { ++_alive; }
    ~Holding() override { --_alive; }
    void intercept(krel::auto_ptr<RunningRequest> request, Chain*) override { _held = std::move(request); }

private:
    int& _alive;
    krel::auto_ptr<RunningRequest> _held;
};

// Runs the session's messages one at a time when the test says so, so that a test can stop between
// two of them; timed messages (idle timers) are kept aside.
using StepDispatcher = http_test::queue_dispatcher;

class H2SessionTest : public ::testing::Test {
protected:
    H2SessionTest() : steps(krel::make_shared<StepDispatcher>()) {
        krel::network::communicator2::environment env;
        env.interface_detector = krel::make_shared<NoInterfaces>();
        network = std::make_unique<krel::network::communicator2>(std::move(env), steps);
    }

    krel::shared_ptr<Session> make(std::uint32_t maxConnections) {
        Options o;
        o.maxConnections = maxConnections;
        return Session::create(o, *network, "test");
    }

    static Request request(const char* url = "https://a.test/x") {
        Request r;
        r.get(url);
        return r;
    }

    Callbacks recordInto(std::vector<std::string>& answers) {
        Callbacks c;
        c.setOnResponse([&answers](krel::auto_ptr<Response> r) {
            answers.push_back(std::string(std::string_view(r->statusLine.code)));
        });
        return c;
    }

    krel::shared_ptr<StepDispatcher> steps;
    std::unique_ptr<krel::network::communicator2> network;
};

TEST_F(H2SessionTest, TheChainRunsByPhaseDownAndInReverseUpAndAnswersArePosted) {
    auto session = make(4);
    Log log;
    int answered = 0;
    session->addInterceptor(InterceptorPhase::Headers(), [&log] { return krel::auto_ptr<Interceptor>(new Recording("B", log)); });
    session->addInterceptor(InterceptorPhase::TimeLogging(), [&log] { return krel::auto_ptr<Interceptor>(new Recording("A", log)); });
    session->addInterceptor(InterceptorPhase::Headers(), [&log] { return krel::auto_ptr<Interceptor>(new Recording("B2", log)); });
    session->addInterceptor(InterceptorPhase::SSO(), [&log] { return krel::auto_ptr<Interceptor>(new Recording("C", log)); });
    session->addInterceptor(InterceptorPhase::RequestLogging(),
                            [&answered] { return krel::auto_ptr<Interceptor>(new Answering("204", answered)); });
    std::vector<std::string> answers;
    krel::handle2 h = session->start(request(), recordInto(answers), "corr ");
    EXPECT_FALSE(h.empty());
    EXPECT_TRUE(log.empty()); // nothing runs inside start
    EXPECT_TRUE(session->isBusy());
    steps->pump();
    ASSERT_FALSE(answers.empty());
    EXPECT_EQ(answers, std::vector<std::string>{"204"});
    EXPECT_EQ(log, (Log{"A down", "C down", "B down", "B2 down", "B2 up", "B up", "C up", "A up"}));
    EXPECT_EQ(answered, 1);
    steps->pump();
    EXPECT_FALSE(session->isBusy());
}

TEST_F(H2SessionTest, QueuedAndRunningRequestsCancelSilentlyAndFreeTheirConnection) {
    auto session = make(1);
    int alive = 0;
    int answered = 0;
    bool hold = true;
    session->addInterceptor(InterceptorPhase::Headers(), [&] {
        return hold ? krel::auto_ptr<Interceptor>(new Holding(alive))
                    : krel::auto_ptr<Interceptor>(new Answering("200", answered));
    });
    std::vector<std::string> answers;
    krel::handle2 first = session->start(request(), recordInto(answers), "");
    krel::handle2 queued = session->start(request(), recordInto(answers), "");
    steps->pump();
    EXPECT_EQ(alive, 1); // the second waits: one connection only
    queued.reset();
    hold = false;
    krel::handle2 third = session->start(request(), recordInto(answers), "");
    steps->pump();
    EXPECT_TRUE(answers.empty());
    first.reset(); // its interceptor goes with it; the third takes the connection
    EXPECT_EQ(alive, 0);
    steps->pump();
    ASSERT_FALSE(answers.empty());
    steps->pump();
    EXPECT_EQ(answers, std::vector<std::string>{"200"});
    EXPECT_EQ(answered, 1);
    EXPECT_FALSE(session->isBusy());

    // A handle released after the session is gone does nothing.
    hold = true;
    krel::handle2 late = session->start(request(), recordInto(answers), "");
    steps->pump();
    session.reset();
    EXPECT_EQ(alive, 0);
    late.reset();
    steps->pump();
    EXPECT_EQ(answers.size(), 1u);
}

TEST_F(H2SessionTest, AnAnswerPostedBeforeTheSessionGoesNeverRuns) {
    auto session = make(2);
    int answered = 0;
    session->addInterceptor(InterceptorPhase::Headers(),
                            [&answered] { return krel::auto_ptr<Interceptor>(new Answering("200", answered)); });
    std::vector<std::string> answers;
    krel::handle2 h = session->start(request(), recordInto(answers), "");
    // Run until the answer has been handed to the session's messages, then drop the session.
    while (answered == 0 && steps->step()) {
    }
    ASSERT_EQ(answered, 1);
    session.reset();
    steps->pump();
    EXPECT_TRUE(answers.empty());

    // Releasing only the handle at that point is too late to stop the answer.
    session = make(2);
    session->addInterceptor(InterceptorPhase::Headers(),
                            [&answered] { return krel::auto_ptr<Interceptor>(new Answering("200", answered)); });
    h = session->start(request(), recordInto(answers), "");
    while (answered == 1 && steps->step()) {
    }
    ASSERT_EQ(answered, 2);
    h.reset();
    steps->pump();
    EXPECT_EQ(answers, std::vector<std::string>{"200"});
}

// Sends its request down again once when the first answer is 401.
class RetryOnce final : public Interceptor {
public:
    void intercept(krel::auto_ptr<RunningRequest> request, Chain* chain) override {
        krel::auto_ptr<RunningRequest> copy(new RunningRequest());
        copy->request.url = request->request.url;
        copy->label = request->label;
        chain->proceed(this, std::move(request),
                       Continuation([this, chain, copy = std::move(copy)](const Interceptor* self,
                                                                          krel::auto_ptr<Response> r) mutable {
                           if (!_retried && std::string_view(r->statusLine.code) == "401") {
                               _retried = true;
                               chain->restart(std::move(copy));
                               return;
                           }
                           chain->respond(self, std::move(r));
                       }));
    }

private:
    bool _retried = false;
};

TEST_F(H2SessionTest, ARestartRunsTheChainAgainFromTheTop) {
    auto session = make(1);
    Log log;
    int first = 0;
    int second = 0;
    session->addInterceptor(InterceptorPhase::TimeLogging(), [&log] { return krel::auto_ptr<Interceptor>(new Recording("A", log)); });
    session->addInterceptor(InterceptorPhase::SSO(), [] { return krel::auto_ptr<Interceptor>(new RetryOnce()); });
    int calls = 0;
    session->addInterceptor(InterceptorPhase::Headers(), [&] {
        return krel::auto_ptr<Interceptor>(++calls == 1 ? new Answering("401", first) : new Answering("200", second));
    });
    std::vector<std::string> answers;
    krel::handle2 h = session->start(request(), recordInto(answers), "");
    steps->pump();
    // One set of interceptors per request: the restart reuses it, so the 401 answerer answers twice.
    EXPECT_EQ(calls, 1);
    EXPECT_EQ(first, 2);
    EXPECT_EQ(answers, std::vector<std::string>{"401"});
    EXPECT_EQ(log, (Log{"A down", "A down", "A up"}));
}

// Remembers the label of the connection that carried each request.
class Labelling final : public Interceptor {
public:
    Labelling(std::vector<std::string>& labels, bool answer) : _labels(labels), _answer(answer) {}
    void intercept(krel::auto_ptr<RunningRequest> request, Chain* chain) override {
        _labels.push_back(std::string(std::string_view(request->request.url.host)) + " " +
                          std::string(std::string_view(request->label)));
        if (!_answer) {
            _held = std::move(request);
            return;
        }
        chain->respond(this, krel::auto_ptr<Response>(new Response()));
    }

private:
    std::vector<std::string>& _labels;
    bool _answer;
    krel::auto_ptr<RunningRequest> _held;
};

TEST_F(H2SessionTest, AnIdleConnectionToTheSameOriginIsPreferred) {
    auto session = make(2);
    std::vector<std::string> labels;
    bool answer = false;
    session->addInterceptor(InterceptorPhase::Headers(),
                            [&] { return krel::auto_ptr<Interceptor>(new Labelling(labels, answer)); });
    std::vector<std::string> answers;
    krel::handle2 a = session->start(request("https://a.test/1"), recordInto(answers), "");
    krel::handle2 b = session->start(request("https://b.test:8443/1"), recordInto(answers), "");
    steps->pump();
    a.reset();
    b.reset();
    steps->pump();
    answer = true;
    krel::handle2 c = session->start(request("https://b.test:8443/2"), recordInto(answers), "");
    krel::handle2 d = session->start(request("https://c.test/"), recordInto(answers), "");
    steps->pump();
    // Chains start in the pool's order: the request to c.test, on the first connection, runs first.
    ASSERT_EQ(labels.size(), 4u);
    auto tag = [&](std::size_t i) { return labels[i].substr(labels[i].find(' ')); };
    EXPECT_NE(tag(0), tag(1));
    EXPECT_EQ(labels[2].substr(0, 6), "c.test");
    EXPECT_EQ(tag(2), tag(0));
    EXPECT_EQ(labels[3].substr(0, 6), "b.test");
    EXPECT_EQ(tag(3), tag(1));
    EXPECT_EQ(answers.size(), 2u);
}

TEST_F(H2SessionTest, RequestsWaitForTheNetworkInTheirOrderUpToTheLimit) {
    auto session = make(2);
    krel::callback<void(bool)> report;
    int subscriptions = 0;
    session->setNetworkWatch([&](krel::callback<void(bool)> cb) {
        ++subscriptions;
        report = std::move(cb);
        report(false);
        return krel::make_handle2([] {});
    });
    int alive = 0;
    int answered = 0;
    int made = 0;
    session->addInterceptor(InterceptorPhase::Headers(), [&] {
        return ++made <= 2 ? krel::auto_ptr<Interceptor>(new Answering("200", answered))
                            : krel::auto_ptr<Interceptor>(new Holding(alive));
    });
    std::vector<std::string> answers;
    krel::handle2 a = session->start(request(), recordInto(answers), "");
    Request free = request();
    free.settings.waitForNetwork = false;
    krel::handle2 b = session->start(std::move(free), recordInto(answers), "");
    krel::handle2 c = session->start(request(), recordInto(answers), "");
    steps->pump();
    EXPECT_EQ(subscriptions, 1);
    EXPECT_EQ(answers.size(), 1u); // only the request that does not wait went out
    EXPECT_TRUE(session->isBusy());
    report(true);
    steps->pump();
    EXPECT_EQ(answers.size(), 2u);
    steps->pump();
    EXPECT_EQ(alive, 1); // the third is held by its interceptor
    EXPECT_TRUE(session->isBusy());
}

} // namespace
