#include "shared/SoftphoneContext.h"

#include "krel_net_communicator2.h"
#include "krel_net_interface.h"
#include "krel_net_interface_constraint.h"
#include "shared/Net/NetworkService.h"
#include "shared/PreferenceKeys/LibtessaraSharedKeys.h"
#include "shared/PreferenceKeys/PreferenceKeysService.h"
#include "shared/SdkServiceHolder.h"

namespace Rurezizer {

krel::optional<std::uint32_t>
Context::Connectivity::networkConstraintKind(krel::array_const_ref<char> text) noexcept {
    krel::network::interface_kind kind = krel::network::interface_kind::unspecified;
    if (!krel::network::parse_kind(text, kind) || kind == krel::network::interface_kind::unspecified)
        return {};
    return static_cast<std::uint32_t>(kind);
}

void Context::Connectivity::applyNetworkConstraint() {
    KREL_ASSERT_SEQUENCE(_sequence);
    const auto keysService = _context._sharedKeysService.lock();
    const auto network = SdkServiceHolder::get<Net::NetworkService>().lock();
    krel::network::communicator2* communicator = network ? network->communicator() : nullptr;
    if (!keysService || !communicator)
        return;
    const krel::string text = keysService->keys().networkConstraint.getStringValue();
    // A text that names no kind at all (a typing error) changes nothing.
    krel::network::interface_kind named = krel::network::interface_kind::unspecified;
    if (!krel::network::parse_kind(text.view(), named))
        return;
    krel::network::interface_constraint wanted;
    if (const krel::optional<std::uint32_t> kind = networkConstraintKind(text.view()))
        wanted.push_back(*kind);
    // Called again by settings passes: setting the same constraint again would still check every
    // connection, and a return to "unspecified" must lift the earlier restriction.
    if (communicator->get_interface_constraint() == wanted.view())
        return;
    communicator->set_interface_constraint(wanted);
}

void Context::Connectivity::take() {
    KREL_ASSERT_SEQUENCE(_sequence);
    const auto network = SdkServiceHolder::get<Net::NetworkService>().lock();
    _communicator = network ? network->communicator() : nullptr;
}

} // namespace Rurezizer
