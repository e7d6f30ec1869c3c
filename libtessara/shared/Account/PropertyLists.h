// The account properties that SDK services watch through the account service: per service, a list
// of property names with the type each is read as, in the same order. The lists are constant; the
// account service answers them.
#pragma once

#include "krel_array.h"
#include "krel_string.h"
#include "shared/Account/AccountService.h"

#include <string_view>

namespace Rurezizer::Account {

struct PropertyList {
    krel::array<krel::string_ref> names; // views of literals
    krel::array<PropType> types;         // one per name
};

namespace PropertyLists {

// Names that other code uses on their own.
inline constexpr std::string_view host = "host";
inline constexpr std::string_view rewriting = "rewriting";
inline constexpr std::string_view broadsoftUrl = "broadsoft.url";
inline constexpr std::string_view broadsoftUsername = "broadsoft.username";
inline constexpr std::string_view broadsoftPassword = "broadsoft.password";
inline constexpr std::string_view broadsoftLocationPhoneNumber = "broadsoft.location[0].phoneNumber";

// Each built on first use and constant from then on.
const PropertyList& badgeAggregator();         // the voicemail subscription user name
const PropertyList& certificateVerifier();     // where the account connects, and its client certificate
const PropertyList& softphoneContext();        // the account's number rewriting
const PropertyList& metaSwitchSession();
const PropertyList& metaSwitchForwarding();
const PropertyList& broadSoftLocations();
const PropertyList& broadSoftForwarding();
const PropertyList& broadSoftAlerting();
const PropertyList& broadSoftCredentials();
const PropertyList& messagingTransport();
const PropertyList& messagingTransportUrl();
const PropertyList& pushClientHost();
const PropertyList& pushClientPort();
const PropertyList& pushClientRequiresSso();

} // namespace PropertyLists

} // namespace Rurezizer::Account
