// The hand-off of one server-certificate verification: the answer travels back as a message to the
// socket's loop and reaches the socket only while it still waits; an operation dropped unanswered
// rejects.
#include "krel_net_certificate_async_operation.h"

#include "krel_certificate_store.h"
#include "krel_message_loop.h"
#include "krel_message_pump.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

namespace {

namespace net = krel::network;
using info = net::certificate_async_operation::info;

struct waiting_socket {
    net::pending_certificate_operation pending;
    std::vector<bool> answers;
    std::vector<bool> waiting_during_answer;
    krel::shared_ptr<const krel::public_key_cryptography::pem::binary_data> certificate;
};

// A record as a socket makes it, answering into `socket` on the default loop.
krel::shared_ptr<info> make_record(waiting_socket& socket) {
    auto record = krel::make_shared<info>();
    auto chain = krel::make_shared<krel::array<krel::string>>();
    chain->push_back(krel::string("leaf"));
    chain->push_back(krel::string("issuer"));
    record->chain = chain;
    record->completion_context = krel::message_loop::owner_context();
    record->completion = krel::callback<void(krel::shared_ptr<info>)>([&socket](krel::shared_ptr<info> r) {
        socket.answers.push_back(r->trusted);
        socket.waiting_during_answer.push_back(!socket.pending.empty() || r->owner != nullptr);
        socket.certificate = r->client_certificate;
    });
    socket.pending.assign(record);
    return record;
}

TEST(CertificateAsyncOperation, AnswersArriveOnTheSocketsLoopAfterItStoppedWaiting) {
    krel::message_pump pump;
    struct {
        const char* what;
        int how; // 0 trusted, 1 refused, 2 dropped, 3 replaced by another operation
        bool expect;
    } cases[] = {
        {"trusted", 0, true},
        {"refused", 1, false},
        {"dropped unanswered", 2, false},
        {"overwritten by a move", 3, false},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        waiting_socket socket;
        auto record = make_record(socket);
        EXPECT_EQ(record->owner, &socket.pending);
        auto pem = krel::make_shared<krel::public_key_cryptography::pem::binary_data>();
        {
            net::certificate_async_operation op(record);
            ASSERT_EQ(op.certificates().size(), 2);
            EXPECT_EQ(op.certificates()[1].size(), 6);
            if (c.how == 0)
                op.complete(true, pem);
            else if (c.how == 1)
                op.complete(false, nullptr);
            else if (c.how == 3)
                op = net::certificate_async_operation();
            if (c.how <= 1) {
                EXPECT_TRUE(op.is_null());
                op.complete(true, pem); // a null operation ignores a second answer
            }
        }
        // Never inside complete: the answer is a message.
        EXPECT_TRUE(socket.answers.empty());
        pump.run_until_idle();
        ASSERT_EQ(socket.answers.size(), 1u);
        EXPECT_EQ(socket.answers[0], c.expect);
        EXPECT_FALSE(socket.waiting_during_answer[0]);
        EXPECT_TRUE(socket.pending.empty());
        EXPECT_EQ(socket.certificate.get() == pem.get(), c.how == 0);
    }
}

TEST(CertificateAsyncOperation, AnAnswerForASocketThatWentReachesNobody) {
    krel::message_pump pump;
    krel::weak_ptr<info> watch;
    std::vector<bool> answers;
    {
        auto socket = std::make_unique<waiting_socket>();
        auto record = make_record(*socket);
        watch = record;
        net::certificate_async_operation op(std::move(record));
        socket.reset(); // the socket lets go first
        EXPECT_EQ(op.get_info().owner, nullptr);
        op.complete(true, nullptr);
    }
    pump.run_until_idle();
    EXPECT_TRUE(watch.expired());
}

TEST(CertificateAsyncOperation, WithoutAPostingSideTheAnswerIsDropped) {
    krel::message_pump pump;
    waiting_socket socket;
    auto record = make_record(socket);
    record->completion_context = krel::shared_ptr<krel::message::dispatcher::multi_thread_context>();
    net::certificate_async_operation(record).complete(true, nullptr);
    EXPECT_TRUE(socket.answers.empty());
    EXPECT_FALSE(socket.pending.empty());
}

TEST(CertificateAsyncOperation, CheckFlagsChooseTheValidationPolicy) {
    struct {
        std::uint16_t flags;
        bool strict;
    } cases[] = {{0x0101, true}, {0x0001, true}, {0x0100, false}, {0x0000, false}, {0xFFFF, true}};
    for (const auto& c : cases) {
        SCOPED_TRACE(c.flags);
        const auto policy = net::validation_policy_of(c.flags);
        EXPECT_EQ(policy.strict_validation, c.strict);
        EXPECT_FALSE(policy.accept_sha1);
    }
}

TEST(CertificateAsyncOperation, TheBuiltInCheckRefusesWhatItCannotJudge) {
    info record;
    auto store = krel::make_shared<krel::public_key_cryptography::guarded_certificate_store>();
    EXPECT_FALSE(net::check_server_certificate(record, store.get(), 0x0101)) << "no chain";
    auto chain = krel::make_shared<krel::array<krel::string>>();
    chain->push_back(krel::string("not a certificate"));
    record.chain = chain;
    EXPECT_FALSE(net::check_server_certificate(record, nullptr, 0x0101)) << "no store";
    EXPECT_FALSE(net::check_server_certificate(record, store.get(), 0x0101)) << "no trusted list";
    store->store.get_or_add_list("Trusted Certificates");
    EXPECT_FALSE(net::check_server_certificate(record, store.get(), 0x0101)) << "garbage";
}

} // namespace
