// libFuzzer target: the per-account SIP engine answering what servers send back to its requests.
//
// The engine sends a REGISTER and an INVITE over a transport that only records. Input: records of a
// control byte, a 16-bit big-endian length and that many bytes of a SIP datagram. A response is made
// to belong to the newest request sent (its Via, Call-ID, CSeq and From are that request's), so that
// challenges, provisional and final answers reach the engine's digest and response handling; a request
// arrives as received traffic. Control bit 0 delivers to the INVITE's transactions instead of the
// REGISTER's; bits 4-7 move the clock in steps of 2500 ms afterwards.
//  - nothing crashes, leaks or reads freed memory;
//  - a request is sent at most 30 times for challenges, and each reaches its caller at most once;
//  - every request but an INVITE left waiting by a provisional answer ends, by time-out at the latest;
//  - nothing the engine posted outlives it.
#include "Sip_Shared.h"
#include "sip/sip_parser.h"
#include "tests/virtual_clock_dispatcher.h"

#include "sip_engine_fuzz_support.h"
#include "siplib_fuzz_seeds.h"

#include <cstdint>
#include <string>
#include <vector>

namespace {

using siplib_fuzz::join;
using siplib_fuzz::record;

class recording_transport final : public Sip::abstract_transport {
public:
    explicit recording_transport(krel::shared_ptr<Sip::test::virtual_clock_dispatcher> d) : clock(std::move(d)) {}
    krel::shared_ptr<krel::message::dispatcher> dispatcher() override { return clock; }
    void do_send(krel::auto_ptr<Sip::tree> message) override {
        SIPLIB_FUZZ_CHECK(message && !message->name.empty());
        if (message->name == krel::stable_array<char>("Request")) {
            const bool invite = Sip::attribute(*message, "method") == Sip::text_ref("INVITE");
            (invite ? lastInvite : lastRegister) = std::move(message);
        }
    }
    krel::shared_ptr<Sip::test::virtual_clock_dispatcher> clock;
    krel::auto_ptr<Sip::tree> lastRegister;
    krel::auto_ptr<Sip::tree> lastInvite;
};

std::string response(const std::string& status, const std::string& headers) {
    return "SIP/2.0 " + status + "\r\nVia: SIP/2.0/UDP 127.0.0.1\r\nTo: <sip:alice@example.com>;tag=s\r\n" + headers +
           "Content-Length: 0\r\n\r\n";
}

std::vector<std::vector<std::uint8_t>> seeds() {
    const std::string md5 = "WWW-Authenticate: Digest realm=\"example.com\", nonce=\"n1\", algorithm=MD5, qop=\"auth\"\r\n";
    const std::string sha = "WWW-Authenticate: Digest realm=\"example.com\", nonce=\"n2\", algorithm=SHA-256\r\n";
    const std::string stale =
        "WWW-Authenticate: Digest realm=\"example.com\", nonce=\"n3\", algorithm=MD5, qop=\"auth-int\", stale=true\r\n";
    const std::string proxy = "Proxy-Authenticate: Digest realm=\"proxy\", nonce=\"p1\", opaque=\"o\"\r\n";
    const std::string gruu = "Contact: <sip:alice@192.0.2.1>;expires=300;pub-gruu=\"sip:alice@example.com;gr=x\"\r\n";
    std::vector<std::vector<std::uint8_t>> out;
    out.push_back(join({record(0, response("401 Unauthorized", md5)), record(0, response("200 OK", gruu))}));
    out.push_back(join({record(0, response("401 Unauthorized", sha)), record(0, response("401 Unauthorized", stale)),
                        record(0, response("407 Proxy Authentication Required", proxy)),
                        record(0, response("200 OK", ""))}));
    out.push_back(join({record(1, response("100 Trying", "")), record(1, response("401 Unauthorized", md5)),
                        record(1, response("486 Busy Here", "Server: peer\r\n"))}));
    out.push_back(record(0xF0, response("503 Service Unavailable", "Retry-After: 5\r\n")));
    out.push_back(record(0, "OPTIONS sip:alice@127.0.0.1 SIP/2.0\r\nVia: SIP/2.0/UDP 127.0.0.1;branch=z9hG4bKo\r\n"
                            "From: <sip:b@example.com>;tag=1\r\nTo: <sip:alice@example.com>\r\nCall-ID: o\r\n"
                            "CSeq: 1 OPTIONS\r\nContent-Length: 0\r\n\r\n"));
    return out;
}

} // namespace

extern "C" int LLVMFuzzerInitialize(int*, char***) {
    siplib_fuzz::write_seeds("sip_engine_fuzz", seeds());
    return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    if (size > 70000)
        return 0;
    auto clock = krel::make_shared<Sip::test::virtual_clock_dispatcher>();
    auto transport = krel::make_shared<recording_transport>(clock);
    Sip::global_info global;
    {
        auto settings = siplib_fuzz::fuzzAccount();
        settings->ProxyUserName = "alice";
        settings->ProxyPassword = "secret";
        settings->Optional_.SendAuthenticationPreemptively = (size & 1) != 0;
        settings->Optional_.UseRegisterResponseContact = true;
        auto* engine = new Sip::Shared(nullptr, global, transport, std::move(settings), "Fuzz");
        engine->addRef();
        int finals = 0;
        std::uint32_t cseq = 0;
        auto send = [&](const char* method, const char* callId) {
            krel::auto_ptr<Sip::tree> request = engine->newRequest(Sip::text_ref(method, static_cast<std::int32_t>(std::char_traits<char>::length(method))));
            Sip::set_attribute(*request, "uri", "sip:example.com");
            Sip::child_add(Sip::child_add(*request, "Headers"), "Call-ID").data =
                krel::stable_array<char>(Sip::text_ref(callId, static_cast<std::int32_t>(std::char_traits<char>::length(callId))));
            return engine->writeClientRequest(
                engine->currentRouteSet(), std::move(request), [&] { return ++cseq; },
                [&](krel::auto_ptr<Sip::tree> request, krel::auto_ptr<Sip::tree> response) {
                    SIPLIB_FUZZ_CHECK(response);
                    if (request) {
                        ++finals;
                        const Sip::tree& contact =
                            Sip::child(Sip::child(Sip::child(*response, "Headers"), "Contact-List"), "Contact");
                        if (!contact.name.empty())
                            engine->setCurrentContact(contact);
                    }
                },
                [&](krel::shared_ptr<const krel::error_stack> error) {
                    SIPLIB_FUZZ_CHECK(error);
                    ++finals;
                });
        };
        auto registerId = send("REGISTER", "fuzz-register");
        auto inviteId = send("INVITE", "fuzz-invite");
        siplib_fuzz::forEachRecord(data, size, [&](std::uint8_t control, krel::auto_ptr<Sip::tree> message) {
            if (!message)
                return;
            if (message->name == krel::stable_array<char>("Request")) {
                engine->transactionLayer().receive_request(std::move(message));
            } else {
                const krel::auto_ptr<Sip::tree>& to = (control & 1) ? transport->lastInvite : transport->lastRegister;
                if (to)
                    siplib_fuzz::belongTo(*message, *to);
                engine->transactionLayer().receive_response(std::move(message));
            }
            clock->advance_to(clock->now + 2500 * (control >> 4));
            SIPLIB_FUZZ_CHECK(finals <= 2);
            SIPLIB_FUZZ_CHECK(cseq <= 60);
        });
        // An INVITE with a provisional answer may wait for ever; everything else ends by time-out.
        clock->advance_to(clock->now + 70000);
        SIPLIB_FUZZ_CHECK(engine->clientRequestCount() <= 1);
        registerId.reset();
        inviteId.reset();
        engine->release();
    }
    SIPLIB_FUZZ_CHECK(clock->pending() == 0);
    return 0;
}
