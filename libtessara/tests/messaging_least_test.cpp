// What the SDK offers of messaging before any transport exists: no transport kind and nothing made,
// an activation state that needs nothing, and the rejection of an incoming MESSAGE that a transport
// marked.

#include "shared/Messaging/Impl/MessagingActivationServiceImpl_Empty.h"
#include "shared/Messaging/MessagingTransports.h"
#include "shared/Messaging/RejectRequest.h"

#include "fuzz_seed_support.h"
#include "private_home_test_support.h"
#include "sdk_test_support.h"
#include "storage_test_support.h"

#include "shared/Modules/HierarchicalModuleRegistry.h"
#include "shared/Modules/LibTessaraModule.h"
#include "shared/SdkServiceHolder.h"

#include <gtest/gtest.h>

#include <cstring>
#include <map>
#include <string>
#include <vector>

namespace {

using namespace Rurezizer::Messaging;
using storage_test::str;

// Each kind is asked for with the switch on and off, since an answer other than none would promise
// a transport that the create functions do not make.
TEST(MessagingLeast, NoTransportIsCalledForOrMadeAndNothingNeedsActivation) {
    for (const char* agent : {"regular", "xmpp", "GSM", "forPush"}) {
        SCOPED_TRACE(agent);
        for (const bool enabled : {true, false}) {
            const krel::string_ref kind(agent, static_cast<std::int32_t>(std::strlen(agent)));
            EXPECT_EQ(MessagingTransportFactory::incomingKind(kind, enabled), TransportKind::none);
            EXPECT_EQ(MessagingTransportFactory::outgoingKind(kind, enabled), TransportKind::none);
            EXPECT_EQ(MessagingTransportFactory::groupManagementKind(kind, enabled), TransportKind::none);
        }
    }
    EXPECT_EQ(MessagingTransportFactory::createIncoming(TransportKind::none), nullptr);
    EXPECT_EQ(MessagingTransportFactory::createOutgoing(TransportKind::none), nullptr);
    EXPECT_EQ(MessagingTransportFactory::createGroupManagement(TransportKind::none), nullptr);

    // The module is registered with an instance shared by the whole process, so this part runs in
    // a process of its own and leaves the registry of the other tests as it was.
    sdk_test::inFreshProcess([] {
        const sdk_test::PrivateHome home;
        Rurezizer::registerLibTessaraModule(Rurezizer::Modules::HierarchicalModuleRegistry::instance());
        const auto activation = Rurezizer::SdkServiceHolder::get<MessagingActivationService>().lock();
        // The service is held weakly and lock may answer null, so the assertion has to stand
        // before the first use.
        ASSERT_TRUE(activation);
        EXPECT_EQ(activation->activationState(), ActivationState::not_required());
        EXPECT_EQ(activation->currentActivationState(), ActivationState::not_required());
        // The callbacks hold references to these two, so they are declared before the subscription
        // and outlive it.
        std::vector<std::string> seen;
        bool completed = false;
        krel::handle2 subscription = activation->activationStateBelt().subscribe(
            krel::belts::consumer<ActivationState>::build()
                .on_next(krel::callback<void(const ActivationState&)>(
                    [&](const ActivationState& state) { seen.push_back(str(state.to_string())); }))
                .on_complete(krel::callback<void()>([&] { completed = true; })));
        // The current state arrives during subscribe itself, exactly once, and the belt stays open
        // instead of completing.
        EXPECT_EQ(seen, std::vector<std::string>{"not_required"});
        EXPECT_FALSE(completed);
    });
    // A number without a name is accepted and prints as unknown instead of failing.
    EXPECT_EQ(str(ActivationState(4).to_string()), "unknown");
}

// The four attributes as the fuzz seeds carry them: fields separated by NUL, "-" for an absent one.
std::string seedOf(const std::vector<const char*>& fields) {
    std::string out;
    for (std::size_t i = 0; i < fields.size(); ++i) {
        // The separator goes before each field but the first, so four fields carry three NULs and
        // stay apart even when empty. The 486 row, which has no warning, ends in two dashes.
        if (i)
            out.push_back('\0');
        out += fields[i] ? fields[i] : "-";
    }
    return out;
}

// A null rejectCode means no mark and no answer. A code that is present, even an empty one, is
// answered exactly once.
TEST(MessagingLeast, MarkedEventsAreRejectedWithTextsThatCannotChangeTheResponse) {
    // CR and LF are removed from phrases, not replaced, so "Not Here" and "Contact" run together.
    // Warning text also loses quotes and backslashes, which would end or escape the quoted text of
    // a SIP Warning header; in the 603 row that leaves two blanks before "now". A refused warning
    // code such as 499 takes its phrase with it.
    const struct {
        const char* code;
        const char* phrase;
        const char* warningCode;
        const char* warningPhrase;
        bool rejected;
        std::int32_t expectedCode;
        std::string expectedPhrase;
        std::int32_t expectedWarning; // 0: none
        std::string expectedWarningPhrase;
    } cases[] = {
        {nullptr, "Busy", "399", "x", false, 0, "", 0, ""},
        {"486", "Busy Here", nullptr, nullptr, true, 486, "Busy Here", 0, ""},
        {"603", "Decline", "399", "blocked by \"policy\" \\ now", true, 603, "Decline", 399, "blocked by policy  now"},
        // Not a final failure: a refusal all the same.
        {"200", "OK", nullptr, nullptr, true, 500, "OK", 0, ""},
        {"180", "", nullptr, nullptr, true, 500, "", 0, ""},
        {"4860", "x", nullptr, nullptr, true, 500, "x", 0, ""},
        {"48a", "x", nullptr, nullptr, true, 500, "x", 0, ""},
        {"", nullptr, nullptr, nullptr, true, 500, "", 0, ""},
        // A phrase cannot add a header; a warning needs a 3xx code of three digits.
        {"488", "Not Here\r\nContact: <sip:evil@x>", "301", "a\r\nb", true, 488, "Not HereContact: <sip:evil@x>", 301,
         "ab"},
        {"488", "x", "499", "nope", true, 488, "x", 0, ""},
        {"488", "x", "39", "nope", true, 488, "x", 0, ""},
        {"699", "x", "300", nullptr, true, 699, "x", 300, ""},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.code ? c.code : "(none)");
        const std::vector<const char*> fields{c.code, c.phrase, c.warningCode, c.warningPhrase};
        record_fuzz_seed("reject_request_fuzz", seedOf(fields));
        // An absent attribute keeps its name here with a null value, and the lookup below answers
        // it like an unknown name.
        const std::map<std::string, const char*> attributes{{"rejectCode", c.code},
                                                            {"rejectPhrase", c.phrase},
                                                            {"rejectWarningCode", c.warningCode},
                                                            {"rejectWarningPhrase", c.warningPhrase}};
        const EventAttributes lookup = [&attributes](krel::string_ref name) -> krel::optional<krel::string> {
            const auto found = attributes.find(str(name));
            if (found == attributes.end() || !found->second)
                return nullptr;
            return krel::string(krel::string_ref(found->second, static_cast<std::int32_t>(std::strlen(found->second))));
        };
        // A vector and not a single Rejection, so that a second answer would show.
        std::vector<Rejection> answered;
        const bool rejected =
            rejectIfRequested(lookup, [&answered](const Rejection& r) { answered.push_back(r); });
        EXPECT_EQ(rejected, c.rejected);
        // Also keeps answered[0] below from being read out of an empty vector.
        ASSERT_EQ(answered.size(), c.rejected ? 1u : 0u);
        if (!c.rejected)
            continue;
        EXPECT_EQ(answered[0].code, c.expectedCode);
        EXPECT_EQ(str(answered[0].phrase), c.expectedPhrase);
        // 0 can stand for no warning because an accepted warning code starts with 3.
        EXPECT_EQ(answered[0].warningCode ? *answered[0].warningCode : 0, c.expectedWarning);
        EXPECT_EQ(str(answered[0].warningPhrase), c.expectedWarningPhrase);
    }
}

} // namespace
