/*
 * Turns a picker request into the configuration a picker screen applies, and sorts a chosen
 * contact into one kind of address. makeConfig pulls preferences, limits and sources through the
 * Environment's callbacks, so the same rules run on the SDK's values or on a caller's own; a
 * callback left unset counts as no value. The type queries work on the finished Config alone, and
 * inferType uses them to settle contacts that have both kinds of address.
 */
#include "gui.softphone/shared/Contacts/ContactPicker.h"

#include "gui.softphone/shared/PreferenceKeys/SoftphoneGuiSharedKeys.h"
#include "krel_incident.h"
#include "shared/PreferenceKeys/LibtessaraSharedKeys.h"
#include "shared/PreferenceKeys/PreferenceKeysService.h"
#include "shared/SdkServiceHolder.h"

namespace Rurezizer::Contacts::ContactPicker {

namespace {

constexpr std::int32_t multipleSelectionLimit = 100;

bool contains(const krel::array<ContentFilter>& types, const ContentFilter& type) {
    for (const ContentFilter& t : types)
        if (t == type)
            return true;
    return false;
}

bool containsSource(const krel::array<ContactSourceType>& sources, const ContactSourceType& source) {
    for (const ContactSourceType& s : sources)
        if (s == source)
            return true;
    return false;
}

// "1" or "on" in any letter case; every other text ("true", "yes") is off.
bool isOnText(krel::array_const_ref<char> text) {
    if (text == krel::array_const_ref<char>("1"))
        return true;
    return text.size() == 2 && (text[0] == 'o' || text[0] == 'O') && (text[1] == 'n' || text[1] == 'N');
}

// Null when the service is gone, which leaves each caller to choose its own default. The pointer
// is borrowed from the service: use it at once and do not store it.
template <class K> K* keysOf() {
    const auto service = SdkServiceHolder::get<PreferenceKeys::PreferenceKeysService<K>>().lock();
    return service ? &service->keys() : nullptr;
}

} // namespace

// Covers every member of Config. A member added later must be compared here too, or a change in it
// alone would look like a repeat to the session's distinct_until_changed and not be delivered.
bool operator==(const Config& a, const Config& b) noexcept {
    return a.resultTypes.view() == b.resultTypes.view() && a.maxSelection == b.maxSelection &&
           a.allowedSources.view() == b.allowedSources.view() && a.defaultSources == b.defaultSources &&
           a.manualEntryPattern.view() == b.manualEntryPattern.view() &&
           a.showContactsWithoutNumber == b.showContactsWithoutNumber;
}

Environment defaultEnvironment() {
    Environment environment;
    // No transport of the SDK names a recipient limit yet.
    environment.maxRecipients = krel::callback<krel::optional<std::int32_t>()>([] { return krel::optional<std::int32_t>(); });
    // Without the service the text is "1", which isOnText takes as on, so the default is to list
    // contacts without a number.
    environment.showContactsWithoutNumber = krel::callback<krel::string()>([] {
        const auto* keys = keysOf<PreferenceKeys::LibtessaraSharedKeys>();
        return keys ? keys->showContactsWithoutNumber.getStringValue() : krel::string(krel::array_const_ref<char>("1"));
    });
    environment.manualEntryPattern = krel::callback<krel::string()>([] {
        const auto* keys = keysOf<PreferenceKeys::SoftphoneGuiSharedKeys>();
        return keys ? keys->messagingManualEntryValidationPattern.getCurrentValue() : krel::string();
    });
    environment.messagingContactFilters = krel::callback<krel::array<ContactSourceType>()>([] {
        const auto* keys = keysOf<PreferenceKeys::SoftphoneGuiSharedKeys>();
        return keys ? keys->messagingContactFilters.getCurrentValue() : krel::array<ContactSourceType>();
    });
    // The contact storage of this build holds no sources.
    environment.storageSources =
        krel::callback<krel::array<ContactSourceType>()>([] { return krel::array<ContactSourceType>(); });
    return environment;
}

Config makeConfig(const Request& request) {
    return makeConfig(request, defaultEnvironment());
}

Config makeConfig(const Request& request, const Environment& environment) {
    Config config;
    const Usecase usecase = request.usecase;
    const bool messaging =
        usecase == Usecase::TarventoMessagingPicker() || usecase == Usecase::GenericMessagingPicker();
    // Single selection is the starting point. Multiple selection raises it to 100, except in
    // generic messaging, which takes the environment's recipient limit and stays at 1 when there
    // is none.
    config.maxSelection = 1;
    if (request.allowMultipleSelection) {
        if (usecase != Usecase::GenericMessagingPicker())
            config.maxSelection = multipleSelectionLimit;
        else if (const krel::optional<std::int32_t> limit =
                     environment.maxRecipients ? environment.maxRecipients() : krel::optional<std::int32_t>())
            config.maxSelection = *limit;
    }
    // The use case is tested first, so the preference is read for generic messaging only; the
    // callback is tested before it is called because it may be unset.
    config.showContactsWithoutNumber =
        usecase == Usecase::GenericMessagingPicker() && environment.showContactsWithoutNumber &&
        isOnText(environment.showContactsWithoutNumber().view());
    // Fetched ahead of the branches because it serves twice: as the filter on the preferred
    // messaging sources and as the base of the fallback list.
    const krel::array<ContactSourceType> held =
        environment.storageSources ? environment.storageSources() : krel::array<ContactSourceType>();
    if (messaging) {
        if (environment.manualEntryPattern)
            config.manualEntryPattern = environment.manualEntryPattern();
        // Only a request for CloudUsername and nothing else goes to ws alone. With [CloudUsername,
        // Uri] the preferred sources apply, in their own order and cut down to those held.
        if (usecase == Usecase::TarventoMessagingPicker() && request.resultTypes.size() == 1 &&
            request.resultTypes[0] == ContentFilter::CloudUsername()) {
            config.allowedSources.push_back(ContactSourceType::ws());
        } else if (environment.messagingContactFilters) {
            for (const ContactSourceType& source : environment.messagingContactFilters())
                if (containsSource(held, source))
                    config.allowedSources.push_back(source);
        }
    }
    // Reached by the use cases that are not messaging, and by messaging ones whose preferred
    // sources are empty or not held. Held sources [ws] then give [ws, qd], and defaultSources
    // marks the list as this fallback.
    if (config.allowedSources.empty()) {
        config.allowedSources = held;
        config.allowedSources.push_back(ContactSourceType::qd());
        if (auto s = krel::incident::log_info(KREL_LOCATION))
            s.message("ContactPicker: adding Quick Dial source to allowed sources for Desktop");
        config.defaultSources = true;
    }
    config.resultTypes = request.resultTypes;
    return config;
}

Config defaultConfig(const Usecase& usecase) {
    return defaultConfig(usecase, defaultEnvironment());
}

// Because the request lists Uri alone, the ws-only branch of makeConfig cannot apply, whichever
// use case is given.
Config defaultConfig(const Usecase& usecase, const Environment& environment) {
    Request request;
    request.usecase = usecase;
    request.resultTypes.push_back(ContentFilter::Uri());
    return makeConfig(request, environment);
}

bool isCloudUsernameAllowed(const Config& config) {
    return contains(config.resultTypes, ContentFilter::CloudUsername());
}

bool isUriAllowed(const Config& config) {
    return contains(config.resultTypes, ContentFilter::Uri());
}

// The two kinds accepted here are also the only ones inferType returns.
bool isTypeAllowed(const Config& config, const ContentFilter& type) {
    if (type == ContentFilter::CloudUsername())
        return isCloudUsernameAllowed(config);
    if (type == ContentFilter::Uri())
        return isUriAllowed(config);
    return false;
}

ContentFilter inferType(const EventHistory::StreamParty& party, bool manualEntry, const Config& config) {
    const bool cloud = !party.cloudUsername.empty();
    const bool uri = !party.currentTransportUri.empty();
    // A typed-in address wins even if the party also carries a cloud user name. Without a
    // transport address the manual flag changes nothing and the rules below decide.
    if (manualEntry && uri)
        return ContentFilter::Uri();
    if (cloud) {
        if (!uri)
            return ContentFilter::CloudUsername();
        // Both addresses are present here. Allowed types [Uri] give Uri; [CloudUsername], both or
        // neither give CloudUsername. The result can therefore be a kind that is not allowed, so
        // callers still check it with isTypeAllowed.
        const bool onlyUri = isTypeAllowed(config, ContentFilter::Uri()) &&
                             !isTypeAllowed(config, ContentFilter::CloudUsername());
        return onlyUri ? ContentFilter::Uri() : ContentFilter::CloudUsername();
    }
    if (uri)
        return ContentFilter::Uri();
    if (auto s = krel::incident::log_warning(KREL_LOCATION))
        s.message("ContactPicker type inference failed; defaulting to Uri");
    return ContentFilter::Uri();
}

} // namespace Rurezizer::Contacts::ContactPicker
