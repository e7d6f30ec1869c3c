/*
 * Follows the communicator's network notices and turns them into a stored interface list and a
 * coarse type, which it publishes to listeners and value streams. After the start, an observer
 * message leads to onNetworkParametersChangedMain, which arms the next message and calls
 * dispatchNetworkParametersChanged. That takes a filtered snapshot, computes the type and
 * publishes when either differs from what is stored. The initialised context takes a second path,
 * which stores and publishes without comparing. The getters answer from the stored values and do
 * not ask the detector again.
 */
#include "shared/NetworkStatusServiceImpl.h"

#include <algorithm>
#include <iterator>

#include "krel_incident.h"
#include "krel_net_communicator2.h"

namespace Rurezizer {

namespace {

// Equality over the compared fields, so a changed flag or prefix length alone makes two entries
// differ. The dispatch uses it to decide whether listeners hear of a change.
bool sameInterface(const krel::network::network_interface& a, const krel::network::network_interface& b) {
    if (a.name.view() != b.name.view() || !(a.address == b.address) || a.prefix_length != b.prefix_length ||
        a.kind != b.kind || a.underlying_kind != b.underlying_kind || a.flags != b.flags)
        return false;
    // Presence must agree before either prefix is dereferenced: one entry with a prefix and one
    // without are different.
    if (a.nat64_prefix.has_value() != b.nat64_prefix.has_value())
        return false;
    // Both are absent here, as the check above has ruled out a mixed pair.
    if (!a.nat64_prefix.has_value())
        return true;
    const krel::network::ipv6_prefix& p = *a.nat64_prefix;
    const krel::network::ipv6_prefix& q = *b.nat64_prefix;
    // All groups are compared, whatever the prefix length is, so a difference beyond the length
    // counts too.
    return p.length == q.length && std::equal(std::begin(p.groups), std::end(p.groups), std::begin(q.groups));
}

// Position by position: the same interfaces in another order are a change, since the order is the
// system's preference among them.
bool sameSnapshot(const krel::network::interface_snapshot& a, const krel::network::interface_snapshot& b) {
    // Equal sizes keep b[i] in range in the loop below. Two empty snapshots are the same.
    if (a.size() != b.size())
        return false;
    for (std::int32_t i = 0; i < a.size(); ++i)
        if (!sameInterface(a[i], b[i]))
            return false;
    return true;
}

krel::string snapshotText(const krel::network::interface_snapshot& snapshot) {
    krel::string out;
    krel::network::append_snapshot_text(snapshot, out);
    return out;
}

} // namespace

NetworkStatusServiceImpl::NetworkStatusServiceImpl() = default;

NetworkStatusServiceImpl::~NetworkStatusServiceImpl() {
    // The observer goes before the listener lists and the producers, so that none of its messages
    // can reach a half-destroyed service.
    _observer.reset();
}

// The instance is made by make_shared because enable_shared_from_this needs a shared owner.
void NetworkStatusServiceImpl::registerService(krel::service_collection& bundle) {
    bundle.register_service(krel::service_definition::make<NetworkStatusServiceImpl, NetworkStatusService>(
        [] { return krel::shared_ptr<krel::service_base>(krel::make_shared<NetworkStatusServiceImpl>()); }));
}

// Both services are kept as weak references, so each use locks them and handles a service that has
// gone.
void NetworkStatusServiceImpl::acquire_dependencies(const krel::service_resolver* resolver) {
    _contextCallbacks = resolver->resolve<ContextCallbacksService>();
    _networkService = resolver->resolve<Net::NetworkService>();
}

// Computes the first type without telling anybody and leaves the stored list empty. The first
// dispatch that finds an interface is therefore a change even if the type is still the same.
void NetworkStatusServiceImpl::services_started() {
    KREL_ASSERT_SEQUENCE(_sequence);
    // The callback captures this, so its handle is given to add, which ties the registration to
    // this service's disposer.
    if (auto callbacks = _contextCallbacks.lock())
        add(krel::handle2(callbacks->addSoftphoneContextInitializedCallback(
            ContextCallbacksService::Callback([this] { onContextInitialized(); }))));
    _type = computeType();
    // The old observer goes first, so none is left over when there is no network service or no
    // communicator.
    _observer.reset();
    if (auto network = _networkService.lock())
        if (krel::network::communicator2* comm = network->communicator())
            _observer = std::make_unique<krel::network::comm_observer>(*comm);
    // A new observer carries no messages yet; this call sets them.
    onNetworkCommunicationDesiredChanged();
}

// The returned pointer is raw. The caller's keep holds the network service for as long as the
// caller uses the detector, so it must be declared in the caller's scope and not dropped early.
krel::network::interface_detector_base*
NetworkStatusServiceImpl::detector(krel::shared_ptr<Net::NetworkService>& keep) const {
    keep = _networkService.lock();
    if (!keep) {
        if (auto log = krel::incident::log_warning(KREL_LOCATION))
            log.message("NetworkService not available");
        return nullptr;
    }
    krel::network::communicator2* comm = keep->communicator();
    return comm ? comm->interface_detector().get() : nullptr;
}

// No value means there was no detector to ask, while an empty snapshot is a valid answer. The
// filter runs before the snapshot is compared, logged or stored, so the rest of the service sees
// the filtered list only.
krel::optional<krel::network::interface_snapshot> NetworkStatusServiceImpl::fetchInterfaces() const {
    krel::shared_ptr<Net::NetworkService> keep;
    krel::network::interface_detector_base* found = detector(keep);
    if (!found)
        return {};
    krel::network::interface_snapshot snapshot;
    found->do_get_all_interfaces(snapshot);
    if (_filter)
        _filter(snapshot);
    return krel::optional<krel::network::interface_snapshot>(std::move(snapshot));
}

// Asks the detector directly and not the filtered snapshot, so a filter that hides an interface
// does not alter the type.
Network::Type NetworkStatusServiceImpl::computeType() const {
    krel::shared_ptr<Net::NetworkService> keep;
    krel::network::interface_detector_base* found = detector(keep);
    if (!found)
        return Network::Type::None;
    // The unspecified destination stands for "the outside": the detector answers with the interface
    // of the default route.
    const krel::network::address outside;
    const krel::optional<krel::network::interface_kind> kind = found->get_effective_kind_for(outside);
    const krel::optional<krel::network::network_interface> entry = found->get_interface_for(outside);
    // The kind and the entry come from two separate queries; either may be missing, and an
    // interface that is not up counts as no network.
    if (!kind.has_value() || !entry.has_value() || !entry->has(krel::network::interface_flags::up))
        return Network::Type::None;
    return *kind == krel::network::interface_kind::cellular ? Network::Type::Cellular : Network::Type::Wifi;
}

void NetworkStatusServiceImpl::notifyTypeListeners(Network::Type type) {
    _typeListeners.invokeAll(type);
}

void NetworkStatusServiceImpl::dispatchNetworkParametersChanged() {
    KREL_ASSERT_SEQUENCE(_sequence);
    // Without a detector the dispatch ends here, and the stored list and type stay as they were.
    krel::optional<krel::network::interface_snapshot> fetched = fetchInterfaces();
    if (!fetched.has_value())
        return;
    const Network::Type type = computeType();
    // Either difference is enough. If the type stays Wifi but an address changes, the type
    // listeners are called with Wifi again.
    const bool changed = !(type == _type && sameSnapshot(*fetched, _interfaces));
    // Logged before the move below, since the text needs both the new list and the stored one.
    if (auto log = krel::incident::log_debug(KREL_LOCATION)) {
        log.message("Rurezizer::Context::dispatchNetworkParametersChanged");
        log.add_field("Network Interface Change Detected",
                      changed ? krel::string_ref("Yes, notifying agents.")
                              : krel::string_ref("No, not notifying agents."));
        log.add_field("Discovered Interfaces", snapshotText(*fetched).view());
        log.add_field("Previous Interfaces", snapshotText(_interfaces).view());
        log.add_field("Network Change Detected Callback", _typeListeners.liveCount() > 0
                                                              ? krel::string_ref("Armed")
                                                              : krel::string_ref("Not armed."));
    }
    if (!changed)
        return;
    _interfaces = std::move(*fetched);
    const Network::Type previous = _type;
    // Only a step from None to Cellular or Wifi counts as becoming available; a step from Wifi to
    // Cellular reaches the type listeners alone.
    if (previous == Network::Type::None && type != Network::Type::None)
        _availableListeners.invokeAll();
    _type = type;
    notifyTypeListeners(type);
    _typeProducer.next(_type);
    _interfaceProducer.next(_interfaces);
}

// Publishes even when nothing differs from the stored values, which gives the streams their first
// value once the context is ready.
void NetworkStatusServiceImpl::onContextInitialized() {
    KREL_ASSERT_SEQUENCE(_sequence);
    krel::optional<krel::network::interface_snapshot> fetched = fetchInterfaces();
    if (!fetched.has_value())
        return;
    _interfaces = std::move(*fetched);
    _type = computeType();
    notifyTypeListeners(_type);
    _typeProducer.next(_type);
    _interfaceProducer.next(_interfaces);
}

void NetworkStatusServiceImpl::onNetworkCommunicationDesiredChanged() {
    KREL_ASSERT_SEQUENCE(_sequence);
    // The observer exists only with a communicator, which lives as long as the network service; that
    // service is locked here so it cannot go while the flag is read.
    const auto network = _networkService.lock();
    krel::network::communicator2* comm = network ? network->communicator() : nullptr;
    // The observer must belong to the communicator that is asked, otherwise its messages would
    // follow a different one.
    if (!_observer || !comm || _observer->comm != comm)
        return;
    const bool desired = comm->communication_desired();
    if (auto log = krel::incident::log_debug(KREL_LOCATION)) {
        log.message("Rurezizer::Context::onNetworkCommunicationDesiredChanged");
        log.add_field("Is Communication Desired", desired ? krel::string_ref("Yes") : krel::string_ref("No"));
    }
    // Each run sets the message for the next change of the wish, so the handler keeps itself
    // going.
    _observer->other = krel::make_message([this] { onNetworkCommunicationDesiredChanged(); });
    // The first parameter message is set only once communication is desired. From then on
    // onNetworkParametersChangedMain sets the next one itself.
    if (desired)
        _observer->parameters_changed = krel::make_message([this] { onNetworkParametersChangedMain(); });
}

void NetworkStatusServiceImpl::onNetworkParametersChangedMain() {
    KREL_ASSERT_SEQUENCE(_sequence);
    if (auto log = krel::incident::log_debug(KREL_LOCATION))
        log.message("Rurezizer::Context::onNetworkParametersChangedMain");
    // Set before the dispatch, so a change that comes while the interfaces are read or the
    // listeners run already has a message waiting for it.
    if (_observer)
        _observer->parameters_changed = krel::make_message([this] { onNetworkParametersChangedMain(); });
    dispatchNetworkParametersChanged();
}

// Takes effect with the next snapshot; the stored list is neither filtered again nor published.
void NetworkStatusServiceImpl::setInterfaceSnapshotFilter(SnapshotFilter filter) {
    KREL_ASSERT_SEQUENCE(_sequence);
    _filter = std::move(filter);
}

NetworkStatusService::SnapshotFilter NetworkStatusServiceImpl::getInterfaceSnapshotFilter() const {
    KREL_ASSERT_SEQUENCE(_sequence);
    return _filter;
}

// The type as last stored, which may be older than what the detector would answer now.
Network::Type NetworkStatusServiceImpl::getNetworkType() const {
    KREL_ASSERT_SEQUENCE(_sequence);
    return _type;
}

krel::belts::belt<Network::Type> NetworkStatusServiceImpl::getNetworkTypeOnBelt() const {
    return _typeProducer.as_belt();
}

krel::belts::belt<krel::network::interface_snapshot>
NetworkStatusServiceImpl::getInterfaceSnapshotOnBelt() const {
    return _interfaceProducer.as_belt();
}

krel::network::interface_snapshot NetworkStatusServiceImpl::getInterfaceSnapshot() const {
    KREL_ASSERT_SEQUENCE(_sequence);
    return _interfaces;
}

// Mapped from the interface stream, so it emits whenever a list is published. A change of the type
// alone therefore gives the same addresses again.
krel::belts::belt<krel::array<krel::network::address>>
NetworkStatusServiceImpl::getLocalIpAddressesOnBelt() const {
    return _interfaceProducer.as_belt().map([](const krel::network::interface_snapshot& snapshot) {
        krel::array<krel::network::address> addresses;
        addresses.reserve(snapshot.size());
        for (const krel::network::network_interface& entry : snapshot)
            addresses.push_back(entry.address);
        return addresses;
    });
}

krel::optional<krel::string> NetworkStatusServiceImpl::getBSSID() {
    if (auto log = krel::incident::log_warning(KREL_LOCATION))
        log.message("NetworkStatusServiceImpl::getBSSID() not implemented");
    return {};
}

krel::handle2 NetworkStatusServiceImpl::addNetworkTypeListener(krel::callback<void(Network::Type)> listener) {
    KREL_ASSERT_SEQUENCE(_sequence);
    // An empty listener is not registered and gets an empty handle. Without this check the wrapper
    // below would be a non-empty callback around an empty one.
    if (!listener)
        return {};
    // The wrapper adapts a listener that takes the type by value to the list's const reference
    // signature.
    return krel::handle2(_typeListeners.add(krel::callback<void(const Network::Type&)>(
        [listener = std::move(listener)](const Network::Type& type) { listener(type); })));
}

krel::handle2 NetworkStatusServiceImpl::addNetworkAvailableListener(krel::callback<void()> listener) {
    KREL_ASSERT_SEQUENCE(_sequence);
    return krel::handle2(_availableListeners.add(std::move(listener)));
}

} // namespace Rurezizer
