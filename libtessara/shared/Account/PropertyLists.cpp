#include "shared/Account/PropertyLists.h"

#include <initializer_list>
#include <utility>

namespace Rurezizer::Account::PropertyLists {

namespace {

constexpr PropType T = PropType::Text;
constexpr PropType I = PropType::Integer;
constexpr PropType B = PropType::Bool;

const PropertyList& make(std::initializer_list<std::pair<const char*, PropType>> rows) {
    // Never destroyed: services may still read their lists from exit-time destructors.
    auto* list = new PropertyList();
    for (const auto& [name, type] : rows) {
        list->names.push_back(krel::string_ref(name));
        list->types.push_back(type);
    }
    return *list;
}

} // namespace

const PropertyList& badgeAggregator() {
    static const PropertyList& list = make({{"voiceMailSubscriptionUsername", T}});
    return list;
}

const PropertyList& certificateVerifier() {
    static const PropertyList& list = make({{"host", T},
                                            {"proxy", T},
                                            {"outboundProxy_enabled", B},
                                            {"outboundProxy_host", T},
                                            {"clientCertificate", T}});
    return list;
}

const PropertyList& softphoneContext() {
    static const PropertyList& list = make({{"rewriting", PropType::Xml}});
    return list;
}

const PropertyList& metaSwitchSession() {
    static const PropertyList& list = make({{"metaswitch.apiEndpoint", T},
                                            {"metaswitch.commportalToken", T},
                                            {"metaswitch.maxSessionAgeSeconds", I}});
    return list;
}

const PropertyList& metaSwitchForwarding() {
    static const PropertyList& list = make({{"metaswitch.forwardingEnabled", B},
                                            {"metaswitch.forwardingNumber", T},
                                            {"metaswitch.forwardingBusyEnabled", B},
                                            {"metaswitch.forwardingBusyNumber", T},
                                            {"metaswitch.forwardingNoAnswerEnabled", B},
                                            {"metaswitch.forwardingNoAnswerNumber", T},
                                            {"metaswitch.forwardingNotReachableEnabled", B},
                                            {"metaswitch.forwardingNotReachableNumber", T}});
    return list;
}

const PropertyList& broadSoftLocations() {
    static const PropertyList& list = make({{"broadsoft.location[0].active", B},
                                            {"broadsoft.location[0].locationUri", T},
                                            {"broadsoft.location[0].phoneNumber", T},
                                            {"broadsoft.location[0].description", T},
                                            {"broadsoft.location[0].callControl", B},
                                            {"broadsoft.location[0].diversionInhibitor", B},
                                            {"broadsoft.location[0].answerConfirmation", B},
                                            {"broadsoft.location[0].outboundAlternateNumber", T}});
    return list;
}

const PropertyList& broadSoftForwarding() {
    static const PropertyList& list = make({{"broadsoft.callForwardingAlways", B},
                                            {"broadsoft.callForwardingAlwaysNumber", T},
                                            {"broadsoft.callForwardingBusy", B},
                                            {"broadsoft.callForwardingBusyNumber", T},
                                            {"broadsoft.callForwardingNoAnswer", B},
                                            {"broadsoft.callForwardingNoAnswerNumber", T},
                                            {"broadsoft.callForwardingNotReachable", B},
                                            {"broadsoft.callForwardingNotReachableNumber", T}});
    return list;
}

const PropertyList& broadSoftAlerting() {
    static const PropertyList& list = make({{"broadsoft.alertAllLocationsForClickToDialCalls", B},
                                            {"broadsoft.alertAllLocationsForGroupPagingCalls", B}});
    return list;
}

const PropertyList& broadSoftCredentials() {
    static const PropertyList& list =
        make({{"broadsoft.url", T}, {"broadsoft.username", T}, {"broadsoft.password", T}});
    return list;
}

const PropertyList& messagingTransport() {
    static const PropertyList& list = make({{"type", T},
                                            {"host", T},
                                            {"tarventoMessagingUrl", T},
                                            {"genericSmsSendUrl", T},
                                            {"allowMessage", B}});
    return list;
}

const PropertyList& messagingTransportUrl() {
    static const PropertyList& list = make({{"tarventoMessagingUrl", T}});
    return list;
}

const PropertyList& pushClientHost() {
    static const PropertyList& list = make({{"zortaHost", T}});
    return list;
}

const PropertyList& pushClientPort() {
    static const PropertyList& list = make({{"zortaPort", T}});
    return list;
}

const PropertyList& pushClientRequiresSso() {
    static const PropertyList& list = make({{"zortaRequiresSso", B}});
    return list;
}

} // namespace Rurezizer::Account::PropertyLists
