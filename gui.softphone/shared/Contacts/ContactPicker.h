// The model every contact picker shares: which feature asks (Usecase), which kinds of address the
// caller accepts (ContentFilter), the caller's Request and the Config a picker screen applies (how
// many contacts, which contact sources, how a typed-in address is checked, whether contacts without
// a number are listed), and which kind a chosen contact is.
//
// makeConfig reads the preferences, the default account's messaging transport and the contact
// storage's sources through its Environment; the program's environment (defaultEnvironment) reads
// the SDK's, whose messaging transports name no recipient limit yet (a multiple selection for
// generic messaging stays at 1) and whose contact storage holds no sources yet (the fallback is quick
// dial alone).
//
// Thread: the main thread.
#pragma once

#include "krel_array.h"
#include "krel_callback.h"
#include "krel_optional.h"
#include "krel_string.h"
#include "krel_string_enum.h"
#include "shared/Contacts/ContactSourceType.h"
#include "shared/EventHistory/StreamParty.h"

#include <cstdint>

namespace Rurezizer::Contacts::ContactPicker {

KREL_STRING_ENUM(Usecase,
                 (TarventoMessagingPicker, 0, "TarventoMessagingPicker"),
                 (GenericMessagingPicker, 1, "GenericMessagingPicker"),
                 (IPCPicker, 2, "IPCPicker"),
                 (QuickDialPicker, 3, "QuickDialPicker"));

KREL_STRING_ENUM(ContentFilter, (CloudUsername, 0, "CloudUsername"), (Uri, 1, "Uri"), (Email, 2, "Email"));

struct Request {
    Usecase usecase = Usecase::QuickDialPicker();
    bool allowMultipleSelection = false;
    krel::array<ContentFilter> resultTypes;
    bool filterToSelectedType = false;
};

struct Config {
    krel::array<ContentFilter> resultTypes;
    std::int32_t maxSelection = 1;
    krel::array<ContactSourceType> allowedSources;
    bool defaultSources = false;
    // RE2, matched against the whole typed-in address; empty: no check.
    krel::string manualEntryPattern;
    bool showContactsWithoutNumber = false;

    friend bool operator==(const Config& a, const Config& b) noexcept;
};

// What makeConfig reads beyond the request.
struct Environment {
    // The most recipients the default account's messaging transport takes; none without a default
    // account, agent or transport.
    krel::callback<krel::optional<std::int32_t>()> maxRecipients;
    // The SDK preference "showContactsWithoutNumber" as its stored text.
    krel::callback<krel::string()> showContactsWithoutNumber;
    // The GUI preferences "messagingManualEntryValidationPattern" and "messagingContactFilters".
    krel::callback<krel::string()> manualEntryPattern;
    krel::callback<krel::array<ContactSourceType>()> messagingContactFilters;
    // The source types the contact storage holds, in its order.
    krel::callback<krel::array<ContactSourceType>()> storageSources;
};

Environment defaultEnvironment();

Config makeConfig(const Request& request);
Config makeConfig(const Request& request, const Environment& environment);
// makeConfig of {usecase, single selection, [Uri], no type filter}.
Config defaultConfig(const Usecase& usecase);
Config defaultConfig(const Usecase& usecase, const Environment& environment);

bool isCloudUsernameAllowed(const Config& config);
bool isUriAllowed(const Config& config);
// Email is never allowed, whatever the configuration lists.
bool isTypeAllowed(const Config& config, const ContentFilter& type);
// The kind of a chosen contact: a typed-in address is a Uri; a contact with a cloud user name is
// CloudUsername unless it also has an address and only Uri is allowed; an address alone is a Uri; a
// contact with neither is a Uri too (with a Warning).
ContentFilter inferType(const EventHistory::StreamParty& party, bool manualEntry, const Config& config);

} // namespace Rurezizer::Contacts::ContactPicker
