// Dialogs of the engine on its own UDP transport against sipp on 127.0.0.1: an incoming INVITE forming
// a dialog, BYE from either side, a foreign To (410), an in-dialog request with a lower CSeq (500), the
// bound on incoming calls (486); and for our INVITEs: reliable provisional responses with PRACK, a
// retransmitted 2xx answered with the same ACK, CANCEL before and after a provisional response.

#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <iterator>
#include <functional>
#include <string>
#include <vector>

#include "Sip_Dialog.h"
#include "krel_message_loop.h"
#include "krel_message_pump.h"
#include "krel_net_communicator2.h"
#include "sip_peer_support.h"
#include "sip_shared_test_support.h"
#include "sip_test_support.h"

namespace Sip {
namespace {

using namespace Sip::test;
namespace ll = krel::network::low_latency;

// Runs the engine over real UDP against a sipp process whose scenario is joined from the text
// pieces below. run_scenario starts sipp, builds an engine routed to its port, lets the test start
// its side, and pumps until sipp exits; status 0 means that the exchange went as scripted. For
// incoming calls take_calls registers the INVITE handler and sends an OPTIONS, so those scenarios
// begin with `optionsAnswered`. For outgoing ones invite creates the dialog and its handlers
// collect codes, dialogs and errors. Tests set `policy` or `onResponse` before the run and check
// what was collected after it.
const char* const head = "<?xml version=\"1.0\" encoding=\"ISO-8859-1\" ?>\n<scenario name=\"dialog\">\n";

// sipp's answer to the engine's first OPTIONS, which opens the engine's channel to it.
const char* const optionsAnswered =
    "<recv request=\"OPTIONS\" />\n<send><![CDATA[\n\nSIP/2.0 200 OK\n[last_Via:]\n[last_From:]\n"
    "[last_To:];tag=[pid]o\n[last_Call-ID:]\n[last_CSeq:]\nContent-Length: 0\n\n]]></send>\n";

// A request of sipp's to the engine; `to` is the whole To header value, `cseq` its number.
std::string uac_request(const std::string& method, const std::string& to, const std::string& cseq,
                        const std::string& fromTag = "[call_number]", const std::string& extra = "") {
    // The words in square brackets are filled in by sipp when it sends, and retrans repeats the
    // request over UDP, starting at 500 ms, until a response arrives. `extra` stands right before
    // Content-Length, so whole header lines with their line ends belong in it.
    return "<send retrans=\"500\"><![CDATA[\n\n" + method +
           " sip:alice@127.0.0.1:[remote_port] SIP/2.0\nVia: SIP/2.0/UDP [local_ip]:[local_port];branch=[branch]\n"
           "From: <sip:bob@example.com>;tag=" + fromTag + "\nTo: " + to + "\nCall-ID: [call_id]\nCSeq: " + cseq + " " +
           method + "\nContact: <sip:bob@[local_ip]:[local_port]>\nMax-Forwards: 70\n" + extra +
           "Content-Length: 0\n\n]]></send>\n";
}

std::string ack_of_2xx(const std::string& cseq, const std::string& fromTag = "[call_number]") {
    // The ACK of a 2xx is a transaction of its own, hence a new branch. It has no retrans because
    // nothing answers an ACK. `cseq` and `fromTag` must be those of the INVITE.
    return "<send><![CDATA[\n\nACK sip:alice@127.0.0.1:[remote_port] SIP/2.0\nVia: SIP/2.0/UDP "
           "[local_ip]:[local_port];branch=[branch]\nFrom: <sip:bob@example.com>;tag=" + fromTag +
           "\nTo: <sip:alice@example.com>[peer_tag_param]\nCall-ID: [call_id]\nCSeq: " + cseq +
           " ACK\nMax-Forwards: 70\nContent-Length: 0\n\n]]></send>\n";
}

// The ACK of a failure response: the INVITE's own Via and branch.
std::string ack_of_failure(const std::string& cseq, const std::string& fromTag = "[call_number]") {
    // A response brings the Via of its request back, so copying it from the last message gives the
    // INVITE's branch. The copied To brings along the tag that the engine added.
    return "<send><![CDATA[\n\nACK sip:alice@127.0.0.1:[remote_port] SIP/2.0\n[last_Via:]\nFrom: "
           "<sip:bob@example.com>;tag=" + fromTag + "\n[last_To:]\nCall-ID: [call_id]\nCSeq: " + cseq +
           " ACK\nMax-Forwards: 70\nContent-Length: 0\n\n]]></send>\n";
}

std::string expect_response(const std::string& code, bool optional = false) {
    // An optional message may be missing without failing the scenario. It is used for the 100,
    // which need not come before the final response.
    return "<recv response=\"" + code + "\"" + (optional ? " optional=\"true\"" : "") + " />\n";
}

std::string answer_request(const std::string& method, const std::string& code, const std::string& extra = "") {
    // `code` includes the phrase, as in "200 OK", whereas expect_response takes the bare number.
    // To is copied as received with no tag added, which suits requests inside a dialog and CANCEL.
    return "<recv request=\"" + method + "\" />\n<send><![CDATA[\n\nSIP/2.0 " + code +
           "\n[last_Via:]\n[last_From:]\n[last_To:]\n[last_Call-ID:]\n[last_CSeq:]\n" + extra +
           "Content-Length: 0\n\n]]></send>\n";
}

const char* const toAlice = "<sip:alice@example.com>";
// sipp puts the engine's tag in here, and that tag makes a request part of the dialog instead of a
// new call.
const char* const toAliceInDialog = "<sip:alice@example.com>[peer_tag_param]";

// One incoming call's owner: answers the INVITE with 200, then each queued request with `policy`.
struct call_owner {
    krel::auto_ptr<Dialog> dialog;
    // Lists only requests that the engine passed on, in order of arrival; those it answers itself
    // do not appear.
    std::vector<std::string> methods;
    // Answers one request (the code, or "" for none); may end the call.
    std::function<std::string(const std::string& method)> policy;

    void arm() {
        // One notification serves one request, so the handler arms itself again. It captures this
        // object, which must therefore keep its address: `calls` holds owners through unique_ptr.
        dialog->notifyServerRequest(krel::make_message([this] {
            auto [id, request] = dialog->readServerRequest();
            const std::string method = str(attribute(*request, "method"));
            methods.push_back(method);
            // Arming comes before the policy runs, because the policy may drop the dialog and arm
            // would then use a null handle.
            arm();
            const std::string code = policy ? policy(method) : "200";
            // An ACK is never answered. A policy that ends the call must return an empty text,
            // since the answer would go through the dialog it has just dropped.
            if (!code.empty() && method != "ACK")
                dialog->writeServerResponse(
                    id, dialog->engine().createServerResponse(*request, text_ref(code.data(), 3), "Answer"));
        }));
    }
};

class dialog_peer_fixture : public ::testing::Test {
protected:
    dialog_peer_fixture() {
        // The loop must be there before the pump is made, and the destructor releases it only
        // after the pump is gone.
        krel::message_loop::acquire();
        pump = std::make_unique<krel::message_pump>();
    }
    ~dialog_peer_fixture() override {
        // Everything obtained from the engine goes first, then the engine. The pump then runs
        // until idle, so work posted during the teardown still finds it, and only after that does
        // it go too.
        calls.clear();
        creations.clear();
        owned.clear();
        handlers = krel::handle2();
        probe.reset();
        engine.reset();
        pump->run_until_idle();
        pump.reset();
        krel::message_loop::release();
    }

    Shared& make(std::uint16_t sippPort, Settings s = account_settings()) {
        add_route(s.RouteSet, "127.0.0.1", std::to_string(sippPort), "udp");
        s.Optional_.TransportLayer_.LocalAddress.ipv4 = 0x7F000001;
        transport_network network;
        network.sockets = ll::make_communicator();
        network.dns = krel::make_shared<krel::network::dns::client>();
        // Calling make again replaces the engine, so handles of the previous one must be gone by
        // then.
        engine = std::make_unique<engine_ref>(
            new Shared(nullptr, global, std::move(network), krel::auto_ptr<Settings>(new Settings(std::move(s))), "Test"));
        return **engine;
    }

    // The engine takes calls (answering each INVITE 200 unless `answerCode` says otherwise) and sends
    // sipp an OPTIONS so that its channel exists.
    void take_calls(const std::string& answerCode = "200") {
        Shared& e = **engine;
        handlers = e.registerDialogRequestHandler(
            "INVITE", [this, &e, answerCode](krel::auto_ptr<Dialog> d, Shared::id_type id, krel::auto_ptr<tree> request) {
                auto owner = std::make_unique<call_owner>();
                owner->dialog = std::move(d);
                // The policy is copied when the INVITE arrives, so a test must set it before the
                // run; changing the member later does not affect this call.
                owner->policy = policy;
                // The owner is armed before the 200 goes out, so that the ACK following it finds a
                // reader waiting.
                owner->arm();
                owner->dialog->writeServerResponse(
                    id, e.createServerResponse(*request, text_ref(answerCode.data(), 3), "Answer"));
                // Only the pointer moves into the list. The owner stays where it is, and the
                // pointer captured by arm remains valid.
                calls.push_back(std::move(owner));
            });
        krel::auto_ptr<tree> options = e.newRequest("OPTIONS");
        set_attribute(*options, "uri", "sip:bob@example.com");
        tree& headers = child_add(*options, "Headers");
        tree& to = child_add(child_add(headers, "To"), "Uri");
        set_attribute(to, "scheme", "sip");
        set_attribute(to, "host", "example.com");
        child_add(headers, "Call-ID").data = krel::stable_array<char>(e.newCallId().view());
        // This request is sent once with number 1, and its result is not looked at, hence the
        // empty handlers. The handle is still kept in `probe`, because dropping it would cancel
        // the request.
        probe = e.writeClientRequest(e.currentRouteSet(), std::move(options), [] { return 1u; }, {}, {});
    }

    // Our INVITE to sipp; its handlers keep what arrives.
    void invite(bool closeWithBye = true) {
        Shared& e = **engine;
        krel::auto_ptr<tree> request = e.newRequest("INVITE");
        set_attribute(*request, "uri", "sip:bob@example.com");
        Uri bob;
        bob.user = "bob";
        bob.host = "example.com";
        bob.writeNameAddr(child_add(child_add(*request, "Headers"), "To"), "sip");
        // The BYE is handed over in advance, so that the engine has it when the dialog's handle is
        // dropped later. The returned creation handle is kept because destroying it cancels the
        // INVITE.
        creations.push_back(e.createDialog(
            std::move(request), closeWithBye ? e.newRequest("BYE") : krel::auto_ptr<tree>(),
            [this](krel::auto_ptr<Dialog> d, krel::auto_ptr<tree> req, krel::auto_ptr<tree> response) {
                // The code is read first, since the hook called below may move the response away.
                codes.push_back(str(attribute(*response, "code")));
                // The dialog may be null, so only a real one is kept. It is stored before the hook
                // runs because the hooks use owned[0].
                if (d)
                    owned.push_back(std::move(d));
                if (onResponse)
                    onResponse(req, response);
            },
            [this](krel::shared_ptr<const krel::error_stack> error) {
                krel::string t;
                error->to_string(t);
                errors.push_back(str(t.view()));
            }));
    }

    void run_scenario(const std::string& name, const std::string& body, const std::function<void(Shared&)>& drive,
                      Settings s = account_settings(), const std::vector<std::string>& extraArgs = {}) {
        const std::string path = write_scenario(name, std::string(head) + body + "</scenario>\n");
        // sipp plays one call over one UDP socket and then exits. With -timeout_error its own
        // limit of 15 s makes it fail, which comes before the 20000 ms allowed to the pump below,
        // so a stuck exchange normally ends with sipp's status.
        std::vector<std::string> args{"-sf", path, "-i", "127.0.0.1", "-m", "1",
                                      "-t", "u1", "-nostdin", "-timeout", "15s", "-timeout_error"};
        args.insert(args.end(), extraArgs.begin(), extraArgs.end());
        // sipp starts before the engine is made because the route needs its port.
        sipp_process sipp(args);
        Shared& e = make(sipp.port(), std::move(s));
        // This only starts the work. Network events and handlers run later, while the pump does.
        drive(e);
        EXPECT_TRUE(pump->run_until([&] { return sipp.exited(); }, 20000)) << name;
        EXPECT_EQ(sipp.status(), 0) << name;
        // Whatever the engine still answers goes out before the test ends.
        pump->run_until([] { return false; }, 200);
        std::filesystem::remove(path);
    }

    std::unique_ptr<krel::message_pump> pump;
    global_info global;
    // Held by pointer so that the engine can end before the pump, and between two rounds of one
    // test.
    std::unique_ptr<engine_ref> engine;
    krel::handle2 handlers;
    krel::auto_ptr<Shared::ClientRequestId> probe;
    std::function<std::string(const std::string&)> policy;
    std::vector<std::unique_ptr<call_owner>> calls;
    // Clearing this list cancels INVITEs that are still unfinished.
    std::vector<krel::auto_ptr<DialogCreationId>> creations;
    std::vector<krel::auto_ptr<Dialog>> owned;
    std::vector<std::string> codes;
    std::vector<std::string> errors;
    std::function<void(krel::auto_ptr<tree>&, krel::auto_ptr<tree>&)> onResponse;
};

TEST_F(dialog_peer_fixture, an_incoming_invite_forms_a_dialog_that_the_peer_ends) {
    run_scenario("incoming_bye",
                 std::string(optionsAnswered) + uac_request("INVITE", toAlice, "1") + expect_response("100", true) +
                     expect_response("200") + ack_of_2xx("1") + uac_request("BYE", toAliceInDialog, "2") +
                     expect_response("200"),
                 [&](Shared&) { take_calls(); });
    ASSERT_EQ(calls.size(), 1u);
    // The INVITE is missing because it went to the registered handler; the owner sees only what
    // follows inside the dialog.
    EXPECT_EQ(calls[0]->methods, (std::vector<std::string>{"ACK", "BYE"}));
}

TEST_F(dialog_peer_fixture, an_incoming_call_ended_by_us_sends_bye_in_the_dialog) {
    policy = [this](const std::string& method) {
        if (method == "ACK") {
            // The owner hangs up: the handle goes with its BYE.
            calls.back()->dialog->setCloseRequest((**engine).newRequest("BYE"));
            // The close request has to be set first, because after this the owner has no dialog
            // left to give it to.
            calls.back()->dialog.reset();
        }
        return std::string();
    };
    // The check for "CSeq: 1 BYE" fails the scenario on another number. Each side of a dialog
    // counts its own requests, so the engine's first one is 1 even though the peer has already
    // used 1 for the INVITE.
    run_scenario("outgoing_bye",
                 std::string(optionsAnswered) + uac_request("INVITE", toAlice, "1") + expect_response("100", true) +
                     expect_response("200") + ack_of_2xx("1") +
                     "<recv request=\"BYE\">\n<action>\n<ereg regexp=\"CSeq: 1 BYE\" search_in=\"msg\" "
                     "check_it=\"true\" assign_to=\"c\"/>\n</action>\n</recv>\n<send><![CDATA[\n\nSIP/2.0 200 OK\n"
                     "[last_Via:]\n[last_From:]\n[last_To:]\n[last_Call-ID:]\n[last_CSeq:]\nContent-Length: "
                     "0\n\n]]></send>\n<Reference variables=\"c\"/>\n",
                 [&](Shared&) { take_calls(); });
    // sipp may exit right after sending its 200, so the engine is given up to 2000 ms more to read
    // it and drop the dialog.
    pump->run_until([&] { return (**engine).dialogCount() == 0; }, 2000);
    EXPECT_EQ((**engine).dialogCount(), 0) << "the zombie goes with its BYE's answer";
}

TEST_F(dialog_peer_fixture, a_foreign_to_gets_410_and_a_lower_cseq_gets_500) {
    Settings s = account_settings();
    // The flag is on by default; with it off, a To that does not name the account is refused.
    s.Optional_.EnableToHeaderMismatch = false;
    // The INVITE for carol is refused and acknowledged under tag "x". The call to alice then
    // starts at CSeq 5, so INFO with 3 is too low and gets 500, while BYE with 6 is accepted.
    run_scenario("screening",
                 std::string(optionsAnswered) + uac_request("INVITE", "<sip:carol@other.example>", "1", "x") +
                     expect_response("100", true) + expect_response("410") + ack_of_failure("1", "x") +
                     uac_request("INVITE", toAlice, "5") + expect_response("100", true) + expect_response("200") +
                     ack_of_2xx("5") + uac_request("INFO", toAliceInDialog, "3") + expect_response("500") +
                     uac_request("BYE", toAliceInDialog, "6") + expect_response("200"),
                 [&](Shared&) { take_calls(); }, std::move(s));
    ASSERT_EQ(calls.size(), 1u);
    // The INFO is missing because the engine refused it itself, and there is one owner only
    // because the call for carol never reached the handler.
    EXPECT_EQ(calls[0]->methods, (std::vector<std::string>{"ACK", "BYE"}));
}

TEST_F(dialog_peer_fixture, invites_past_the_incoming_call_bound_get_486) {
    // Both INVITEs share Call-ID and CSeq, and the From tags "a" and "b" make them two calls. The
    // first is never ended, so it still counts when the second arrives.
    run_scenario("bounded",
                 std::string(optionsAnswered) + uac_request("INVITE", toAlice, "1", "a") +
                     expect_response("100", true) + expect_response("200") + ack_of_2xx("1", "a") +
                     uac_request("INVITE", toAlice, "1", "b") + expect_response("100", true) +
                     expect_response("486") + ack_of_failure("1", "b"),
                 [&](Shared& e) {
                     // The limit is in place before the handler is registered and the OPTIONS
                     // opens the way for calls.
                     e.setIncomingCallLimit(1);
                     take_calls();
                 });
    EXPECT_EQ(calls.size(), 1u);
}

// sipp as the called party with a reliable 180 (Require: 100rel, RSeq) that must be PRACKed before the
// 200; the owner acknowledges the 2xx, and the BYE ends the call.
TEST_F(dialog_peer_fixture, a_reliable_provisional_response_is_acknowledged_with_prack) {
    Settings s = account_settings();
    s.Optional_.EnableEarlySessionUpdates = true;
    onResponse = [this](krel::auto_ptr<tree>& request, krel::auto_ptr<tree>& response) {
        // The request is null for the 180, so this passes only for the final response, once a
        // dialog has been stored.
        if (request && attribute(*response, "code") == text_ref("200") && !owned.empty()) {
            // The ACK is made while the response is still here, because writeACK takes the
            // response over.
            auto ack = owned[0]->createACK(*request, *response);
            owned[0]->writeACK(std::move(response), std::move(ack));
            owned.clear(); // hang up: the close request moved into the handle with the 200
        }
    };
    // The 200 of the INVITE needs the INVITE's own Via: the scenario keeps it from the first message.
    const std::string scenario =
        "<recv request=\"INVITE\">\n<action>\n<ereg regexp=\"Via: ([^;]*;branch=[^;]*)\" search_in=\"msg\" assign_to=\"whole,via\"/>\n"
        "</action>\n</recv>\n<send><![CDATA[\n\nSIP/2.0 180 Ringing\n[last_Via:]\n[last_From:]\n"
        "[last_To:];tag=[pid]r\n[last_Call-ID:]\n[last_CSeq:]\nContact: <sip:bob@[local_ip]:[local_port]>\n"
        "Require: 100rel\nRSeq: 7\nContent-Length: 0\n\n]]></send>\n"
        "<recv request=\"PRACK\">\n<action>\n<ereg regexp=\"RAck: 7 1 INVITE\" search_in=\"msg\" check_it=\"true\" "
        "assign_to=\"r\"/>\n</action>\n</recv>\n<send><![CDATA[\n\nSIP/2.0 200 OK\n[last_Via:]\n[last_From:]\n"
        "[last_To:]\n[last_Call-ID:]\n[last_CSeq:]\nContent-Length: 0\n\n]]></send>\n"
        "<send><![CDATA[\n\nSIP/2.0 200 OK\nVia: [$via]\n[last_From:]\n[last_To:]\n[last_Call-ID:]\nCSeq: 1 INVITE\n"
        "Contact: <sip:bob@[local_ip]:[local_port]>\nContent-Length: 0\n\n]]></send>\n"
        "<recv request=\"ACK\" />\n" +
        answer_request("BYE", "200 OK") + "<Reference variables=\"r,whole\"/>\n";
    // The scenario insists on "RAck: 7 1 INVITE": the 7 repeats the RSeq of the 180, and 1 INVITE
    // is the CSeq of the request it answered.
    run_scenario("prack", scenario, [&](Shared&) { invite(); }, std::move(s));
    // The answer to the PRACK is missing here; the handler sees only responses to the INVITE.
    EXPECT_EQ(codes, (std::vector<std::string>{"180", "200"}));
    EXPECT_TRUE(errors.empty());
}

TEST_F(dialog_peer_fixture, a_retransmitted_2xx_gets_the_same_ack_again) {
    onResponse = [this](krel::auto_ptr<tree>& request, krel::auto_ptr<tree>& response) {
        if (request && attribute(*response, "code") == text_ref("200") && !owned.empty()) {
            auto ack = owned[0]->createACK(*request, *response);
            owned[0]->writeACK(std::move(response), std::move(ack));
            // The owner answers the peer's requests from now on.
            calls.push_back(std::make_unique<call_owner>());
            // The handle moves instead of being dropped, since dropping it would end the call
            // before the peer's BYE. It has to be in place before arm, which uses it.
            calls.back()->dialog = std::move(owned[0]);
            calls.back()->arm();
        }
    };
    // sipp takes a repeated ACK for a retransmission of the one it received and answers it with the
    // last message it sent: a BYE follows the repeated 200 so that this is not the 200 again. Its
    // message log counts the ACKs.
    const std::string log =
        std::filesystem::temp_directory_path() / ("sip_peer_" + std::to_string(::getpid()) + "_acks.log");
    // The Via saved from the INVITE is needed for the second 200, because the last message by then
    // is an ACK with another branch. The To tag is the same in both, so the second one is a true
    // repeat.
    const std::string ok = "<send><![CDATA[\n\nSIP/2.0 200 OK\nVia: [$via]\n[last_From:]\nTo: <sip:bob@example.com>;"
                           "tag=[pid]t\nCall-ID: [call_id]\nCSeq: 1 INVITE\nContact: <sip:bob@[local_ip]:[local_port]>\n"
                           "Content-Length: 0\n\n]]></send>\n";
    // The second expression saves the engine's From tag, which the BYE needs as its To tag to
    // belong to this dialog. w1 and w2 receive the whole matches, and the Reference element keeps
    // sipp from objecting to variables that are never used.
    run_scenario("retransmitted_2xx",
                 "<recv request=\"INVITE\">\n<action>\n<ereg regexp=\"Via: ([^;]*;branch=[^;]*)\" search_in=\"msg\" "
                 "assign_to=\"w1,via\"/>\n<ereg regexp=\";tag=([0-9A-F]+)\" search_in=\"msg\" "
                 "assign_to=\"w2,ftag\"/>\n</action>\n</recv>\n" +
                     ok + "<recv request=\"ACK\" />\n" + ok +
                     "<send retrans=\"500\"><![CDATA[\n\nBYE sip:alice@127.0.0.1:[remote_port] SIP/2.0\nVia: SIP/2.0/UDP "
                     "[local_ip]:[local_port];branch=[branch]\nFrom: <sip:bob@example.com>;tag=[pid]t\nTo: "
                     "<sip:alice@example.com>;tag=[$ftag]\nCall-ID: [call_id]\nCSeq: 1 BYE\nMax-Forwards: 70\n"
                     "Content-Length: 0\n\n]]></send>\n" +
                     "<recv request=\"ACK\" />\n" + expect_response("200") + "<Reference variables=\"w1,w2\"/>\n",
                 [&](Shared&) { invite(); }, account_settings(), {"-trace_msg", "-message_file", log});
    EXPECT_EQ(codes, std::vector<std::string>{"200"}) << "the retransmission is not delivered";
    // sipp has exited by now, so its log is complete.
    std::ifstream in(log);
    const std::string trace((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
    std::vector<std::string> acks;
    for (std::size_t at = trace.find("\nACK "); at != std::string::npos; at = trace.find("\nACK ", at + 1))
        acks.push_back(trace.substr(at, trace.find("\n\n", at) - at));
    // Every 200 sipp sent (the INVITE itself is the one other message with this CSeq) got an ACK, the
    // same each time; sipp may repeat its 200 once more on seeing the repeated ACK.
    std::size_t oks = 0;
    // The INVITE and each 200 contain this text once. With two 200s that makes three, and oks - 1
    // gives the two ACKs expected below.
    for (std::size_t at = trace.find("CSeq: 1 INVITE"); at != std::string::npos; at = trace.find("CSeq: 1 INVITE", at + 1))
        ++oks;
    ASSERT_GE(acks.size(), 2u) << trace;
    EXPECT_EQ(acks.size(), oks - 1) << trace;
    for (const std::string& ack : acks)
        EXPECT_EQ(ack, acks[0]);
    ASSERT_EQ(calls.size(), 1u);
    EXPECT_EQ(calls[0]->methods, std::vector<std::string>{"BYE"});
    std::filesystem::remove(log);
}

TEST_F(dialog_peer_fixture, cancel_is_sent_once_a_provisional_response_arrives) {
    const std::string scenario =
        "<recv request=\"INVITE\" />\n<pause milliseconds=\"300\"/>\n<send><![CDATA[\n\nSIP/2.0 180 Ringing\n"
        "[last_Via:]\n[last_From:]\n[last_To:];tag=[pid]c\n[last_Call-ID:]\n[last_CSeq:]\nContent-Length: "
        "0\n\n]]></send>\n" +
        answer_request("CANCEL", "200 OK") +
        "<send><![CDATA[\n\nSIP/2.0 487 Request Terminated\n[last_Via:]\n[last_From:]\n[last_To:];tag=[pid]c\n"
        "[last_Call-ID:]\nCSeq: 1 INVITE\nContent-Length: 0\n\n]]></send>\n<recv request=\"ACK\" />\n";
    // Both rounds use the same scenario, which takes a CANCEL only after its 180, sent following a
    // pause of 300 ms. In the early round the handle is dropped at once, yet the CANCEL must wait
    // for that 180.
    for (const bool beforeProvisional : {true, false}) {
        SCOPED_TRACE(beforeProvisional ? "cancelled before the 180" : "cancelled after the 180");
        codes.clear();
        // This does the cancelling in the late round. In the early one the handle is already gone
        // and the 180 is not delivered.
        onResponse = [this](krel::auto_ptr<tree>&, krel::auto_ptr<tree>& response) {
            if (attribute(*response, "code") == text_ref("180"))
                creations.clear();
        };
        run_scenario(beforeProvisional ? "cancel_early" : "cancel_late", scenario, [&](Shared&) {
            // The pump does not run between these two steps, so the handle is gone before any
            // response can be handled.
            invite();
            if (beforeProvisional)
                creations.clear();
        });
        // The 487 appears in neither list: once the handle is dropped, nothing more reaches the
        // handler.
        EXPECT_EQ(codes, beforeProvisional ? std::vector<std::string>{} : std::vector<std::string>{"180"});
        creations.clear();
        // The next round starts another sipp and routes a new engine to it, so the old engine goes
        // now, after its handles.
        engine.reset();
    }
}

} // namespace
} // namespace Sip
