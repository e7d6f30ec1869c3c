// What every registration shares: the texts of its states and hints, its error domain, and the
// one-shot state-change notice.

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "Sip_IRegistration.h"
#include "krel_error.h"
#include "krel_message.h"
#include "sip_test_support.h"

namespace {

using Sip::IRegistration;

// Checks the parts of a registration that need no engine, transport or server. The first two tests
// feed raw integers to the text lookups, including values outside the named ones, which must come
// back as "!!!". The last drives a notice through a testing dispatcher, where a posted message
// waits in a queue until the test runs it by hand, so posting and running are checked separately.
TEST(RegistrationInterface, StatesAndHintsHaveTheirTexts) {
    // The numbers are spelled out, so reordering the enumerators fails here; 6 and -1 lie just
    // outside the named range 0 to 5, one at each end.
    const std::pair<std::int32_t, const char*> states[] = {
        {0, "NotRegistered"}, {1, "Registering"}, {2, "Registered"}, {3, "Unregistering"},
        {4, "Unauthorized"},  {5, "Error"},       {6, "!!!"},        {-1, "!!!"}};
    for (const auto& [value, text] : states)
        EXPECT_STREQ(IRegistration::stateName(static_cast<IRegistration::State>(value)), text) << value;
    const std::pair<std::int32_t, const char*> hints[] = {
        {0, "Unknown"}, {1, "Foreground"}, {2, "Background"}, {3, "!!!"}, {-7, "!!!"}};
    for (const auto& [value, text] : hints)
        EXPECT_STREQ(IRegistration::hintName(static_cast<IRegistration::Hint>(value)), text) << value;
}

TEST(RegistrationInterface, TheErrorDomainNamesItsCodes) {
    const krel::error_domain& domain = IRegistration::Error::domain();
    // Both calls must return the same object; a domain built anew for each call would fail.
    EXPECT_EQ(&domain, &IRegistration::Error::domain());
    EXPECT_EQ(Sip::test::str(domain.name()), "SIP-REGISTRATION");
    const std::pair<std::int32_t, const char*> codes[] = {
        {IRegistration::Error::MovedPermanently, "Moved Permanently"},
        {IRegistration::Error::ForbiddenSipServer, "Forbidden SIP Server"},
        {2, "!!!"},
        {-1, "!!!"}};
    for (const auto& [code, text] : codes) {
        // A fresh string for each code, so no text from the previous pass can reach the
        // comparison.
        krel::string out;
        domain.code_text(out, code);
        EXPECT_EQ(Sip::test::str(out.view()), text) << code;
    }
    const krel::error_value e = IRegistration::Error::make(IRegistration::Error::ForbiddenSipServer);
    // Pins the number itself: the table above goes by enumerator name and would still pass if the
    // two codes swapped values.
    EXPECT_EQ(e.code(), 1);
    krel::error_stack errors;
    errors.push(e, krel::location::current());
    // The value is made anew, so the match cannot depend on object identity; the next check uses
    // the same domain with another code, so the domain alone must not match either.
    EXPECT_TRUE(errors.contains(IRegistration::Error::make(IRegistration::Error::ForbiddenSipServer)));
    EXPECT_FALSE(errors.contains(IRegistration::Error::make(IRegistration::Error::MovedPermanently)));
}

TEST(RegistrationInterface, TheStateChangeNoticeIsPostedOncePerArming) {
    auto dispatcher = krel::make_shared<krel::message::testing_dispatcher>();
    std::vector<std::string> ran;
    // Running a message appends its name to ran, while posting alone leaves ran unchanged.
    const auto message = [&ran](const char* name) {
        return krel::make_message([&ran, name] { ran.emplace_back(name); });
    };
    IRegistration::StateChangeNotice notice(dispatcher);
    EXPECT_STREQ(notice.text(), "not armed");

    // A transition with nothing armed posts nothing.
    notice.post();
    EXPECT_TRUE(dispatcher->immediate().empty());

    // Arming twice: the first message is deleted unposted, the second goes at the next transition.
    notice.arm(message("first"), krel::location::current());
    notice.arm(message("second"), krel::location::current());
    EXPECT_STREQ(notice.text(), "armed");
    notice.post();
    EXPECT_STREQ(notice.text(), "not armed");
    // An ASSERT, because element 0 is read below.
    ASSERT_EQ(dispatcher->immediate().size(), 1u);
    notice.post();
    EXPECT_EQ(dispatcher->immediate().size(), 1u);
    // Called directly, this leaves the entry in the queue; the next arm is what empties it.
    dispatcher->immediate()[0].msg->run();
    EXPECT_EQ(ran, (std::vector<std::string>{"second"}));
    EXPECT_NE(dispatcher->immediate()[0].msg->origin.file, nullptr);

    // Arming again withdraws a notice still queued; cancelling drops the held one too.
    notice.arm(message("third"), krel::location::current());
    EXPECT_TRUE(dispatcher->immediate().empty());
    notice.post();
    ASSERT_EQ(dispatcher->immediate().size(), 1u);
    notice.arm(message("fourth"), krel::location::current());
    // By now "third" has been withdrawn from the queue by the arming and "fourth" is held but
    // unposted; the later post adding nothing shows that "fourth" is really gone.
    notice.cancel();
    EXPECT_TRUE(dispatcher->immediate().empty());
    EXPECT_STREQ(notice.text(), "not armed");
    notice.post();
    EXPECT_TRUE(dispatcher->immediate().empty());
}

} // namespace
