/*
 * Checks that objects tied to one thread notice being used from another. The first tests drive the
 * checker itself and a cookie jar; the death tests run a violation in a child process and match
 * the abort message. Every second thread is joined at once, so accesses never overlap and only the
 * identity of the thread differs. Expectations that a foreign thread is refused are compiled only
 * without NDEBUG.
 */
#include "krel_sequence_checker.h"
#include "krel_net_http_cookies.h"
#include "krel_protocol_tls_client2.h"
#include "krel_protocol_tls_handshake_transport2.h"
#include "krel_protocol_tls_record3.h"

#include <gtest/gtest.h>

#include <string>
#include <thread>

namespace {

TEST(SequenceChecker, BindsToFirstUserAndRefusesOthers) {
    krel::sequence_checker checker;
    bool other_first = false;
    // Asking is itself a use: is_current() binds an unbound checker to the caller, and the binding
    // outlasts the thread that made it.
    std::thread([&] { other_first = checker.is_current(); }).join();
    EXPECT_TRUE(other_first);
#ifndef NDEBUG
    EXPECT_FALSE(checker.is_current());
    // Detaching drops the binding to the ended thread, so the next is_current() makes this thread
    // the owner.
    checker.detach();
#endif
    EXPECT_TRUE(checker.is_current());
    checker.assert_current();
}

TEST(SequenceChecker, CopiesStartUnbound) {
    const krel::sequence_checker bound(krel::sequence_checker::bind_now);
    // Had the copy taken over the binding to this thread, the other thread would be refused below.
    const krel::sequence_checker copy = bound;
    bool copy_elsewhere = false;
    std::thread([&] { copy_elsewhere = copy.is_current(); }).join();
    EXPECT_TRUE(copy_elsewhere);
    EXPECT_TRUE(bound.is_current());
}

// An owner-only object made on one thread and handed to its loop's thread before first use belongs to
// the loop's thread: the constructor does not bind it.
TEST(SequenceChecker, OwnerOnlyObjectBelongsToItsFirstUser) {
    krel::network::http::cookies jar;
    std::int32_t elsewhere = -1;
    std::thread([&] { elsewhere = jar.count(); }).join();
    EXPECT_EQ(elsewhere, 0);
}

#ifndef NDEBUG
TEST(SequenceCheckerDeathTest, OwnerOnlyObjectUsedFromAnotherThreadAborts) {
    // The jar is made inside the statement, so the first count() binds it in the child process and
    // the second one aborts there.
    EXPECT_DEATH(
        {
            krel::network::http::cookies jar;
            (void)jar.count();
            std::thread([&] { (void)jar.count(); }).join();
        },
        "Owner-thread object used from another thread.*count");
}

TEST(SequenceCheckerDeathTest, AssertFromAnotherThreadAborts) {
    EXPECT_DEATH(
        {
            krel::sequence_checker checker(krel::sequence_checker::bind_now);
            std::thread([&] { checker.assert_current(); }).join();
        },
        "Owner-thread object used from another thread");
    EXPECT_DEATH(
        {
            krel::sequence_checker checker(krel::sequence_checker::bind_now);
            std::thread([&] { KREL_ASSERT_SEQUENCE(checker); }).join();
        },
        "Owner-thread object used from another thread");
}

// A TLS connection's endpoint, handshake transport and record layer belong to the endpoint's thread:
// bytes pushed into any of them from a second thread, through the pipe its writer calls, abort.
TEST(SequenceCheckerDeathTest, TlsLayersFedFromAnotherThreadAbort) {
    namespace tls = krel::protocol::tls;
    // `run` builds an object, uses it on the calling thread and then touches it from a second one.
    // `where` must appear in the message after the common text, so an abort reported from
    // elsewhere does not satisfy the case.
    struct feed_case {
        const char* name;
        void (*run)(const krel::shared_ptr<krel::message::dispatcher>& d);
        const char* where;
    };
    // The lambdas capture nothing, so they convert to plain function pointers and the table can be
    // constexpr.
    static constexpr feed_case cases[] = {
        {"client", [](const krel::shared_ptr<krel::message::dispatcher>& d) {
             // The state query comes first to settle the owner. On an unbound object the second
             // thread would simply become the first user, and nothing would abort.
             tls::client2 c(tls::transport_type::tls, d);
             (void)c.current_state();
             std::thread([&] { c.lower_input.notify(); }).join();
         }, "client2"},
        {"client state query", [](const krel::shared_ptr<krel::message::dispatcher>& d) {
             tls::client2 c(tls::transport_type::dtls, d);
             c.lower_input.notify();
             std::thread([&] { (void)c.negotiated_version(); }).join();
         }, "negotiated_version"},
        {"record layer", [](const krel::shared_ptr<krel::message::dispatcher>& d) {
             const krel::message::source owner(d);
             tls::record3::layer records(tls::endpoint_role::client, tls::transport_type::tls, owner);
             records.start(tls::tls_1_2, tls::tls_1_3);
             std::thread([&] { records.lower_input.notify(); }).join();
         }, "record3::layer"},
        {"DTLS handshake transport", [](const krel::shared_ptr<krel::message::dispatcher>& d) {
             tls::handshake::layer transport(tls::endpoint_role::server, tls::transport_type::dtls, d);
             transport.transport->restart();
             std::thread([&] { transport.lower_input.notify(); }).join();
         }, "dtls_transport::records_received"},
    };
    for (const feed_case& c : cases) {
        SCOPED_TRACE(c.name);
        EXPECT_DEATH(c.run(krel::make_shared<krel::message::testing_dispatcher>()),
                     std::string("Owner-thread object used from another thread.*") + c.where);
    }
}
#endif

} // namespace
