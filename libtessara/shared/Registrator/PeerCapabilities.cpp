#include "shared/Registrator/PeerCapabilities.h"

namespace Registrator {
namespace {

PeerCapabilityState videoState(const Sip::feature_value_list* values) {
    if (!values || values->empty())
        return PeerCapabilityState::NotStated;
    for (const Sip::feature_value& v : *values)
        if (v.kind == Sip::feature_value::boolean && v.truth == v.positive)
            return PeerCapabilityState::Supported;
    return PeerCapabilityState::NotSupported;
}

PeerCapabilityState messageState(const Sip::feature_value_list* values) {
    if (!values || values->empty())
        return PeerCapabilityState::NotStated;
    for (const Sip::feature_value& v : *values) {
        if (v.kind != Sip::feature_value::token && v.kind != Sip::feature_value::string)
            continue;
        const bool message = v.text.view() == krel::string_ref("MESSAGE");
        if (message == v.positive)
            return PeerCapabilityState::Supported;
    }
    return PeerCapabilityState::NotSupported;
}

void insert(PeerCapabilityRecord& record, PeerCapability key, PeerCapabilityState state) {
    std::int32_t at = 0;
    while (at < record.capabilities.size() && record.capabilities[at].first < key)
        ++at;
    if (at < record.capabilities.size() && record.capabilities[at].first == key)
        return;
    record.capabilities.insert(at, std::pair<PeerCapability, PeerCapabilityState>(key, state));
}

} // namespace

PeerCapabilityState PeerCapabilityRecord::state(PeerCapability capability) const noexcept {
    for (const auto& [key, state] : capabilities)
        if (key == capability)
            return state;
    return PeerCapabilityState::NotStated;
}

void deriveCapabilities(const Sip::feature_set& tags, PeerCapabilityRecord& record) {
    record.capabilities.clear();
    insert(record, PeerCapability::Video, videoState(Sip::find_feature(tags, krel::string_ref("sip.video"))));
    insert(record, PeerCapability::TextMessages,
           messageState(Sip::find_feature(tags, krel::string_ref("sip.methods"))));
}

} // namespace Registrator
