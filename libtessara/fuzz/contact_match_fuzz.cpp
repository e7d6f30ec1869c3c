// libFuzzer target: the contact matcher over addresses as the network and the dialler hand them in.
//
// Input: the party's transport address, then optionally "\n" and the account's host setting (the
// seeds are the matcher tests' address tables). The contact world is fixed: one contact with an
// international number and a SIP address, one quick-dial record. Properties:
//  - the party keeps its whole address in "fullTransportUri", and its address afterwards is the one
//    given, its user part, the detector's normalised number or a contact entry's spelling;
//  - an unmatched party's generic address is "nx:" and its address as matched; every party has a
//    display name when it has an address;
//  - a number whose normalised form ends in the same nine digits as the contact's number matches
//    the contact (the reversed prefix queries agree with a plain suffix comparison);
//  - the cached answer equals the first one, and a fresh matcher answers the same.
#include "fuzz_support.h"

#include <cstdint>
#include <string>

#include "contact_matcher_support.h"
#include "shared/EventHistory/ContactMatcher.h"

namespace {

using namespace Rurezizer;
using namespace Rurezizer::EventHistory;
using matcher_test::kstr;
using matcher_test::str;

constexpr char contactNumber[] = "+49301234567";

std::string digitsTail(const std::string& number, std::size_t count) {
    return number.size() > count ? number.substr(number.size() - count) : number;
}

} // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    if (size > fuzz::max_input)
        return 0;
    const std::string input(reinterpret_cast<const char*>(data), size);
    const std::size_t newline = input.find('\n');
    const std::string transport = input.substr(0, newline);
    const std::string host = newline == std::string::npos ? "example.com" : input.substr(newline + 1);
    // The cloud-identity path is the other entry; this target is about addresses.
    if (transport.empty())
        return 0;

    matcher_test::World world;
    world.accounts["acc"] = ContactMatcher::AccountSettings{kstr(host), false, 0};
    world.index.contacts = {matcher_test::Contact{
        "ab", "1", "Alice", {{"e1", "work", contactNumber}, {"e2", "sip", "sip:alice@example.com"}}, "", ""}};
    world.quickDial.records = {{"qd1", "Pizza", "food", "+4930999888777"}};
    const Account::AccountSelector account(std::in_place_type<krel::string>, kstr("acc"));

    ContactMatcher matcher(world.environment());
    StreamParty party{krel::string_ref(transport)};
    const ContactMatcher::MatchResult result = matcher.match(party, account, 0);

    FUZZ_CHECK(str(findAttribute(party.attributes, StreamParty::fullTransportUriKey).value) == transport);
    const krel::generic_peer_address given = krel::generic_peer_address::parse(kstr(transport));
    const std::string after = str(party.currentTransportUri);
    const std::string normalised =
        given.kind == krel::generic_peer_address::phone_number
            ? str(CountryCode::normalizedNumber(&world.detector, given.text))
            : std::string();
    FUZZ_CHECK(after == transport || after == str(given.user_part()) || after == normalised ||
               after == "+49301234567" || after == "sip:alice@example.com" || after == "+4930999888777");
    if (result.flags == 0)
        FUZZ_CHECK(str(party.genericUri) == "nx:" + str(party.transportAddress().text));
    if (!party.currentTransportUri.empty())
        FUZZ_CHECK(!party.displayName.empty());

    if (given.kind == krel::generic_peer_address::phone_number && normalised.size() >= 9 &&
        digitsTail(normalised, 9) == digitsTail(contactNumber, 9))
        FUZZ_CHECK((result.flags & ContactMatcher::MatchResult::MatchedContacts) != 0 &&
                   str(party.genericUri) == "ab:1");

    StreamParty again{krel::string_ref(transport)};
    FUZZ_CHECK(matcher.match(again, account, 0) == result);
    FUZZ_CHECK(again == party);
    ContactMatcher fresh(world.environment());
    StreamParty third{krel::string_ref(transport)};
    FUZZ_CHECK(fresh.match(third, account, 0) == result);
    FUZZ_CHECK(third == party);
    return 0;
}
