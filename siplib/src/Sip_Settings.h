#pragma once

// The per-account SIP settings: the account's identity and credentials, its route set, and the
// optional settings every part of the account's SIP engine, registration, calls and messaging read.
// Each setting is named by its key in the record's diagnostic XML form ("UseGlobalContact",
// "Cisco/PauseBetweenActiveServerSelectionCyclesInMilliseconds"), and the code keeps those names.
//
// A plain value: default construction gives every default; copies are member by member; moving is a
// member-wise swap with a default record. The record has no lock: the engine owns it and reads and
// changes it on its own thread.
//
// The password is held as an owned text rather than a shared one, so that its memory is wiped when
// the record lets it go (shared texts may outlive their users in the process-wide string cache); the
// XML form never shows it.

#include <cstdint>

#include "Sip_MatchingRules.h"
#include "krel_array.h"
#include "krel_net_tls_options.h"
#include "krel_network_address.h"
#include "krel_shared_ptr.h"
#include "krel_stable_array.h"
#include "krel_string.h"
#include "krel_xml_tree.h"
#include "sip/sip_feature_tags.h"

namespace Sip {

using SettingsText = krel::stable_array<char>;

enum class InteropVariant : std::int32_t { Standard = 0, Cisco = 1, IpMultimediaSubsystem = 2 };
enum class PresenceMode : std::int32_t { None = 0, Publish = 1, P2P = 2 };
enum class DigestVariant : std::int32_t { Standard = 0, MagicJack = 1 };
// Numbered as 3GPP TS 23.038 numbers the national languages.
enum class NationalLanguageIdentifier : std::int32_t {
    Unspecified = 0, Turkish, Spanish, Portuguese, Bengali, Gujarati, Hindi, Kannada, Malayalam, Oriya,
    Punjabi, Tamil, Telugu, Urdu
};

// "Standard", "Cisco", "IpMultimediaSubsystem"; "!!!" for any other value.
const char* interopVariantName(InteropVariant v) noexcept;
// The same names; the empty text for any other value (the account layer's form).
const char* interopVariantNameOrEmpty(InteropVariant v) noexcept;
// "None", "Publish", "P2P"; the empty text for any other value.
const char* presenceModeName(PresenceMode m) noexcept;
// "Standard", "MagicJack"; "!!!" otherwise.
const char* digestVariantName(DigestVariant v) noexcept;
// "Unspecified", "Turkish", ... "Urdu"; "!!!" otherwise.
const char* nationalLanguageIdentifierName(NationalLanguageIdentifier n) noexcept;

struct Settings {
    struct Stun {
        krel::network::address ServerAddress; // unspecified: no STUN
        bool IgnoreSymmetricNat = false;

        krel::xml::tree& toLoggingXml(krel::xml::tree& node) const;
    };

    struct TransportLayer {
        bool MessageFormatIsUserUnreservedOverrideHash = true; // "MessageFormat/IsUserUnreservedOverride/Hash"
        SettingsText UserAgent;
        Stun Stun_;
        krel::network::address LocalAddress;
        krel::shared_ptr<const krel::network::tls_options> Tls; // none: the transport's own defaults
        // Read by the call layer's check for media addresses that a middle box rewrote.
        std::int32_t addressRewritingPrefix = 24;
        bool keepRewrittenAddresses = false;
        bool EnableUdpMessagesFromUnknownAddresses = false;
        bool EnableDnsAaaa = true;

        void swap(TransportLayer& other) noexcept;
        krel::xml::tree& toLoggingXml(krel::xml::tree& node) const;
    };

    struct RegistrationState {
        SettingsText Rinstance;
        SettingsText CallId;
        SettingsText SeqNo = SettingsText("1");
        // "Contact-List" with one "Contact" child per registered contact.
        krel::xml::tree RegisteredContacts = krel::xml::tree(krel::stable_array<char>("Contact-List"));

        krel::xml::tree& toLoggingXml(krel::xml::tree& node) const;
    };

    struct Cisco {
        // One route set per server: "Route" children of each node.
        krel::array<krel::xml::tree> RedundantRouteSets;
        std::int32_t PauseBetweenActiveServerSelectionCyclesInMilliseconds = 15000;
        std::int32_t PauseBetweenStandbyServerSelectionCyclesInMilliseconds = 30000;
        std::int32_t PauseBetweenStandbyServerVerificationCyclesInMilliseconds = 60000;
        std::int32_t PauseBetweenFallbackServerSelectionCyclesInMilliseconds = 30000;
        std::int32_t TransportErrorMinReactionDelayInMilliseconds = 5000;
        std::int32_t TransportErrorMaxReactionDelayInMilliseconds = 10000;
        bool EnableFeatureHold = false;
        bool EnableSessionPersistency = false;

        void swap(Cisco& other) noexcept;
        krel::xml::tree& toLoggingXml(krel::xml::tree& node) const;
    };

    struct ShortMessageService {
        SettingsText ServiceCentreUri;
        SettingsText ServiceCentreNumber;
        NationalLanguageIdentifier NationalLanguageIdentifier_ = NationalLanguageIdentifier::Unspecified;
        bool RequestStatusReport = true;
        bool EnableDataCodingUcs2 = true;

        krel::xml::tree& toLoggingXml(krel::xml::tree& node) const;
    };

    struct DigestAuthentication {
        DigestVariant Variant = DigestVariant::Standard;
        std::int32_t MaxNonceChangeCountWithoutStaleFlag = 0;

        krel::xml::tree& toLoggingXml(krel::xml::tree& node) const;
    };

    struct AdditionalResponseCodes {
        krel::array<SettingsText> CalledPartyBusy;
        krel::array<SettingsText> Unauthorized;

        krel::xml::tree& toLoggingXml(krel::xml::tree& node) const;
    };

    struct PreferredContact {
        SettingsText Host;
        SettingsText Port;
    };

    struct Optional {
        InteropVariant InteropVariant_ = InteropVariant::Standard;
        TransportLayer TransportLayer_;
        SettingsText DomainPort;
        SettingsText UserDisplayName;
        SettingsText InviteUserName;
        SettingsText RemotePartyId;
        SettingsText AssertedIdentity;
        SettingsText PreferredIdentity;
        SettingsText RequiredRemoteUserAgent;
        SettingsText RequiredRemoteServer;
        SettingsText PreferredRegistrationExpires = SettingsText("300");
        SettingsText PreferredSubscriptionExpires = SettingsText("300");
        PreferredContact PreferredContact_;
        RegistrationState RegistrationState_;
        MatchingRule UserNameMatchingSpec = MatchingRule(MatchingRule::Kind::nocaseSuffixOfEither);
        std::int32_t RegistrationRefreshFactorInPercents = 100;
        std::int32_t ReinviteRetryMaxTimeToWaitForWorkingNetwork = 60000;
        bool UseSameFromTagInRegisterRequests = false;
        bool UseRegisterResponseContact = false;
        bool UseGlobalContact = false;
        bool SendAuthenticationPreemptively = false;
        bool UseStaleViaWhenUnregisteringStaleContact = false;
        bool UseContactHostPortInVia = false;
        bool EnableDtmfOverUnencryptedChannel = false;
        bool EnableSdesOverUnencryptedChannel = false;
        bool EnableToHeaderMismatch = true;
        bool EnableEarlySessionForIncomingCalls = false;
        bool EnableEarlySessionUpdates = false;
        bool EnableIncorrectLegacy2xxAckBehavior = false;
        bool EnableRetryOnNetworkParametersChangeWhileInitiatingOutgoingCall = true;
        bool EnableDnsNaptrForInterdomainCalls = false;
        bool EnableRemoteControlViaNotify = false;
        bool EnableChangingRemoteContactViaUpdateRequest = true;
        bool WaitForRegistrationBeforeOtherRequests = false;
        bool WaitForTransferConfirmation = true;
        bool HonorAllowHeader = false;
        IdentityOrder RemoteContactForIncomingCall = IdentityOrder::incomingDefault();
        IdentityOrder RemoteContactForOutgoingCall = IdentityOrder::outgoingDefault();
        PresenceMode PresenceMode_ = PresenceMode::None; // "Presence/Mode"
        feature_set Capabilities;
        AdditionalResponseCodes AdditionalResponseCodes_;
        Cisco Cisco_;
        ShortMessageService ShortMessageService_; // "IpMultimediaSubsystem/ShortMessageService"
        DigestAuthentication DigestAuthentication_;
        bool AllowMessage = false; // "Allow/Message"

        void swap(Optional& other) noexcept;
        krel::xml::tree& toLoggingXml(krel::xml::tree& node) const;
    };

    SettingsText AccountId;
    SettingsText UserName;
    SettingsText Domain;
    SettingsText ProxyUserName;
    krel::string ProxyPassword;
    krel::xml::tree RouteSet = krel::xml::tree(krel::stable_array<char>("RouteSet"));
    Optional Optional_;

    Settings() = default;
    Settings(const Settings&) = default;
    Settings& operator=(const Settings&) = default;
    // A swap with a default record: the source is left with the defaults.
    Settings(Settings&& other) noexcept;
    Settings& operator=(Settings&& other) noexcept;

    void swap(Settings& other) noexcept;
    // Writes the record into the caller's node and returns it; the password shows only as "Not Empty"
    // or "Empty".
    krel::xml::tree& toLoggingXml(krel::xml::tree& node) const;
};

} // namespace Sip
