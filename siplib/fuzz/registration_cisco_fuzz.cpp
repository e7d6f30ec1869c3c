// libFuzzer target: the registration with active, standby and fallback servers reading what its three
// registrars send back (contact lists, Expires, Min-Expires, Retry-After, any status) and reacting with
// its controller, standby probes and token requests.
//
// Input: records of a control byte, a 16-bit big-endian length and that many bytes of a SIP datagram.
// The datagram is made the response of the newest request sent to server (control & 3) mod 3: its
// REFER when bit 2 is set, else its newest REGISTER. With bit 3 set the record is an operation instead:
// register, unregister, network change or reset, by bits 4-5. Bits 4-7 of a response record move the
// clock in steps of 2500 ms afterwards.
//  - nothing crashes, leaks or reads freed memory;
//  - every index designates a server or none, the reported state is one of the enumeration's, and the
//    time left at the active server is never negative;
//  - nothing the registration or the engine posted outlives them.
#include "Sip_RegistrationCisco.h"
#include "sip/sip_parser.h"
#include "sip_engine_fuzz_support.h"
#include "tests/sip_registration_cisco_test_support.h"

#include "siplib_fuzz_seeds.h"

#include <cstdint>
#include <string>
#include <vector>

namespace {

// Keeps the newest REGISTER and REFER sent to each server, told apart by the outbound proxy's host.
class server_transport final : public Sip::abstract_transport {
public:
    explicit server_transport(krel::shared_ptr<Sip::test::virtual_clock_dispatcher> d) : clock(std::move(d)) {}
    krel::shared_ptr<krel::message::dispatcher> dispatcher() override { return clock; }
    void do_send(krel::auto_ptr<Sip::tree> message) override {
        SIPLIB_FUZZ_CHECK(message && !message->name.empty());
        if (message->name != krel::stable_array<char>("Request"))
            return;
        const Sip::text_ref host = Sip::attribute(
            Sip::child(Sip::child(Sip::child(Sip::child(*message, "Headers"), "Route-List"), "Route"), "Uri"), "host");
        for (int i = 0; i < 3; ++i)
            if (host == Sip::text_ref(hosts[i])) {
                const bool refer = Sip::attribute(*message, "method") == Sip::text_ref("REFER");
                (refer ? lastRefer : lastRegister)[i] = std::move(message);
                return;
            }
    }
    static constexpr const char* hosts[3] = {"s0.test", "s1.test", "s2.test"};
    krel::shared_ptr<Sip::test::virtual_clock_dispatcher> clock;
    krel::auto_ptr<Sip::tree> lastRegister[3];
    krel::auto_ptr<Sip::tree> lastRefer[3];
};

using siplib_fuzz::belongTo;
using siplib_fuzz::record;

std::string response(const std::string& status, const std::string& headers) {
    return "SIP/2.0 " + status + "\r\nVia: SIP/2.0/UDP 127.0.0.1\r\nTo: <sip:alice@example.com>;tag=s\r\n" + headers +
           "Content-Length: 0\r\n\r\n";
}

std::vector<std::vector<std::uint8_t>> seeds() {
    auto join = [](std::initializer_list<std::vector<std::uint8_t>> parts) {
        std::vector<std::uint8_t> all;
        for (const auto& p : parts)
            all.insert(all.end(), p.begin(), p.end());
        return all;
    };
    const std::string contacts = "Contact: <sip:alice@192.0.2.1;rinstance=x>;expires=60, <sip:alice@192.0.2.2>;expires=20\r\n"
                                 "Expires: 120\r\n";
    std::vector<std::vector<std::uint8_t>> out;
    // Registered at S0, S1 the standby, the refresh fails over to it, S0 grants the token.
    out.push_back(join({record(0x08, ""), record(0, response("200 OK", contacts)), record(1, response("200 OK", "")),
                        record(0xF0, ""), record(0, response("503 Service Unavailable", "")),
                        record(1, response("200 OK", "Expires: 3600\r\n")),
                        record(4, response("202 Accepted", "")), record(1, response("200 OK", "")),
                        record(0, response("200 OK", ""))}));
    // Interval too brief, then every server failing and the pause.
    out.push_back(join({record(0x08, ""), record(0, response("423 Interval Too Brief", "Min-Expires: 3600\r\n")),
                        record(0, response("423 Interval Too Brief", "Min-Expires: 3600\r\n")),
                        record(1, response("403 Forbidden", "")), record(0x18, ""), record(0x28, ""),
                        record(0x38, "")}));
    // Registered at S2, try later from S0 and S1.
    out.push_back(join({record(0x08, ""), record(0, response("500 Error", "")), record(1, response("500 Error", "")),
                        record(2, response("200 OK", "Expires: 600\r\n")),
                        record(4, response("486 Busy Here", "Retry-After: 120\r\n")),
                        record(0xF4, response("486 Busy Here", "Retry-After: junk\r\n")),
                        record(5, response("100 Trying", ""))}));
    return out;
}

bool validIndex(std::int32_t index) {
    return index == Sip::RegistrationCisco::noServer || (index >= 0 && index < 3);
}

void checkInvariants(const Sip::RegistrationCisco& r) {
    for (const auto* at : {&r.indexOf(), &r.indexOfDesired()}) {
        SIPLIB_FUZZ_CHECK(validIndex(at->ActiveServer));
        SIPLIB_FUZZ_CHECK(validIndex(at->StandbyServer));
        SIPLIB_FUZZ_CHECK(validIndex(at->FallbackServer));
    }
    const auto state = static_cast<std::int32_t>(r.state());
    SIPLIB_FUZZ_CHECK(state >= 0 && state <= 5);
    SIPLIB_FUZZ_CHECK(r.actualExpires() >= 0);
}

} // namespace

extern "C" int LLVMFuzzerInitialize(int*, char***) {
    siplib_fuzz::write_seeds("registration_cisco_fuzz", seeds());
    return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    if (size > 70000)
        return 0;
    auto clock = krel::make_shared<Sip::test::virtual_clock_dispatcher>();
    auto transport = krel::make_shared<server_transport>(clock);
    Sip::global_info global;
    {
        Sip::test::dispatcher_clock time(*clock);
        Sip::Settings s = Sip::test::cisco_settings({{"s0.test", ""}, {"s1.test", ""}, {"s2.test", ""}});
        s.Optional_.UseRegisterResponseContact = (size & 1) != 0;
        auto* engine = new Sip::Shared(nullptr, global, transport, krel::auto_ptr<Sip::Settings>(new Sip::Settings(std::move(s))), "Fuzz");
        engine->addRef();
        {
            Sip::IRegistration::Owner owner;
            owner.registration = std::make_unique<Sip::RegistrationCisco>(*engine, &owner);
            auto& r = static_cast<Sip::RegistrationCisco&>(*owner.registration);
            siplib_fuzz::forEachRawRecord(data, size, [&](std::uint8_t control, krel::array_const_ref<char> bytes) {
                if (control & 8) {
                    switch ((control >> 4) & 3) {
                    case 0: r.registerWithServer(); break;
                    case 1: r.unregisterFromServer(Sip::Warning(399)); break;
                    case 2: engine->networkParametersChanged(); break;
                    case 3: r.reset(); break;
                    }
                    clock->run_pending();
                    checkInvariants(r);
                    return;
                }
                krel::auto_ptr<Sip::tree> message = siplib_fuzz::parseDatagram(bytes);
                if (message && message->name == krel::stable_array<char>("Response")) {
                    Sip::set_attribute(*message, "transport", "udp");
                    const int server = (control & 3) % 3;
                    const krel::auto_ptr<Sip::tree>& to =
                        (control & 4) ? transport->lastRefer[server] : transport->lastRegister[server];
                    if (to)
                        belongTo(*message, *to);
                    engine->transactionLayer().receive_response(std::move(message));
                }
                clock->run_pending();
                clock->advance_to(clock->now + 2500 * (control >> 4));
                checkInvariants(r);
            });
            clock->advance_to(clock->now + 100000);
            checkInvariants(r);
        }
        engine->release();
    }
    SIPLIB_FUZZ_CHECK(clock->pending() == 0);
    return 0;
}
