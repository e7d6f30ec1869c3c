// The network status service: its change decisions over a scripted detector, its listeners, streams
// and the communicator's notices, and (in a network namespace of its own) the Linux detector behind
// it when a link goes down or loses its route.
#include <gtest/gtest.h>

#include <sched.h>

#include <cstdlib>
#include <memory>
#include <string>
#include <vector>

#include "krel_message_pump.h"
#include "krel_net_comm_observer.h"
#include "krel_net_communicator2.h"
#include "preference_keys_test_support.h"
#include "sdk_test_support.h"
#include "shared/Context/Impl/ContextCallbacksServiceImpl.h"
#include "shared/Net/Impl/NetworkServiceImpl_Empty.h"
#include "shared/NetworkStatusServiceImpl.h"

namespace {

using krel::network::communicator2;
using krel::network::interface_kind;
using krel::network::interface_snapshot;
using krel::network::network_interface;
using Rurezizer::NetworkStatusService;
using Rurezizer::NetworkStatusServiceImpl;
using Rurezizer::Network::Type;
namespace flags = krel::network::interface_flags;

// Interfaces as the test lists them; the one named as the default route is what the system would use
// toward the outside.
class ScriptedDetector final : public krel::network::interface_detector_base {
public:
    void do_get_all_interfaces(interface_snapshot& out) override { out = snapshot; }
    // The scripted route is an index into the list, so the address asked about plays no part. With
    // eth0 at index 1, route 1 answers eth0's address; a negative index or one past the end
    // answers a default address, which stands for no way out.
    krel::network::address get_local_address_for(const krel::network::address&) override {
        return route >= 0 && route < snapshot.size() ? snapshot[route].address : krel::network::address();
    }
    bool is_monitoring_network_parameters() const override { return false; }
    void do_enable_notify_network_parameters_changed(bool) override {}
    void set_network_parameters_changed_message(krel::auto_ptr<krel::message>) override {}
    void reset_network_parameters_changed_message() override {}

    interface_snapshot snapshot;
    // Index of the default-route interface in the unfiltered list above; -1 means there is none.
    // It does not follow an interface when the list is reordered, so a test that moves one must
    // set it again.
    std::int32_t route = -1;
};

// Builds one list entry. The address is written as a number with the first octet highest, so
// 0xC0A80002 is 192.168.0.2. The prefix length is 24 for loopback too, and `up` decides between
// the up flag alone and no flags.
network_interface entry(const char* name, std::uint32_t ipv4, interface_kind kind, bool up = true) {
    network_interface e;
    e.name = krel::stable_array<char>(krel::string_ref(name));
    e.address.ipv4 = ipv4;
    e.prefix_length = 24;
    e.kind = kind;
    e.flags = up ? flags::up : flags::none;
    return e;
}

// Hands the status service the fixture's communicator through a plain pointer it does not own, so
// the communicator has to outlive the locator and the services in it.
class TestNetworkService final : public Rurezizer::Net::NetworkService {
public:
    explicit TestNetworkService(communicator2* comm) : comm(comm) {}
    communicator2* communicator() override { return comm; }
    void setCustomDnsServers(const krel::optional<krel::string>&) override {}
    communicator2* comm;
};

// Registers an object that already exists: the factory captures the shared pointer and returns
// that same object on a call, so the test can go on driving the instance the locator hands to
// other services.
template <class Impl, class Interface>
void add(krel::service_collection& bundle, krel::shared_ptr<Impl> made) {
    bundle.register_service(krel::service_definition::make<Impl, Interface>(
        [made] { return krel::shared_ptr<krel::service_base>(made); }));
}

// The service in a started locator over a communicator whose detector the test scripts (or, with
// `detector` empty, the platform's).
struct Fixture {
    // Passing false for `start` leaves the service unmade, which lets a test set up the
    // communicator first and call start() itself. With `platformDetector` true, `scripted` stays
    // null and must not be touched.
    explicit Fixture(bool start = true, bool platformDetector = false) {
        communicator2::environment env;
        if (platformDetector) {
            env.interface_detector = krel::network::make_platform_interface_detector();
        } else {
            scripted = krel::make_shared<ScriptedDetector>();
            env.interface_detector = scripted;
        }
        comm = std::make_unique<communicator2>(std::move(env));
        // What the network service does for its communicator: a settled change of the detector
        // reaches every observer.
        comm->set_network_changed_callback(
            [this] { comm->notify_comm_observers(&krel::network::comm_observer::parameters_changed); });
        // The parameter hides the method of the same name, hence the explicit `this`.
        if (start)
            this->start();
    }
    ~Fixture() {
        // The observer the service holds is registered with the communicator, so the service goes first.
        typeHandle.reset();
        // Both handles go while `heard` still exists. It is declared last and so destroyed first,
        // and the listeners write into it.
        availableHandle.reset();
        service.reset();
        locator.reset();
        comm.reset();
        // Runs what the teardown left in the loop after the communicator is gone, while the loop
        // and the log are still there. Left to member destruction alone, this last pass would not
        // happen.
        loop.run_until_idle();
    }

    // Puts the status service beside the two services it is tested with, then lets the locator
    // acquire dependencies before the service is resolved. The cast keeps the implementation type,
    // and `service` is null if the resolved object is of another class.
    void start() {
        context->setResolverSource([]() -> const krel::service_resolver* { return nullptr; });
        krel::service_collection bundle;
        NetworkStatusServiceImpl::registerService(bundle);
        add<Rurezizer::ContextCallbacksServiceImpl, Rurezizer::ContextCallbacksService>(bundle, context);
        add<TestNetworkService, Rurezizer::Net::NetworkService>(
            bundle, krel::make_shared<TestNetworkService>(comm.get()));
        locator = krel::service_locator::create(std::move(bundle), {});
        locator->acquire_dependencies();
        service = krel::dynamic_pointer_cast<NetworkStatusServiceImpl>(
            locator->resolve(krel::type_id_of<NetworkStatusService>(), "", false));
    }

    // Records what the listeners hear, in order: "available" and "type:<text>".
    void listen() {
        // The listeners stay registered through the two handles kept in the fixture; a test drops
        // one by resetting its handle.
        typeHandle = service->addNetworkTypeListener(
            [this](Type t) { heard.push_back("type:" + sdk_test::text(Rurezizer::Network::typeText(t))); });
        availableHandle = service->addNetworkAvailableListener([this] { heard.push_back("available"); });
    }

    // Declared first, so it is built before the loop, the communicator and the service and
    // destroyed after them; entries written while the service starts are therefore kept too.
    prefs_test::KeptEntries log;
    krel::message_pump loop;
    krel::shared_ptr<ScriptedDetector> scripted;
    std::unique_ptr<communicator2> comm;
    krel::shared_ptr<Rurezizer::ContextCallbacksServiceImpl> context =
        krel::make_shared<Rurezizer::ContextCallbacksServiceImpl>();
    krel::auto_ptr<krel::service_locator> locator;
    krel::shared_ptr<NetworkStatusServiceImpl> service;
    krel::handle2 typeHandle;
    krel::handle2 availableHandle;
    std::vector<std::string> heard;
};

// Collects the decision text of the dispatch entries logged so far, oldest first. The result
// covers the fixture's whole life, not just the latest dispatch, and is empty when no dispatch has
// logged a decision.
std::vector<std::string> changeLines(Fixture& f) {
    std::vector<std::string> out;
    for (const auto& e : f.log.withMessage("Rurezizer::Context::dispatchNetworkParametersChanged"))
        out.push_back(prefs_test::KeptEntries::field(*e, "Network Interface Change Detected"));
    return out;
}

TEST(NetworkStatus, ChangesAreDecidedByTheWholeListAndTheType) {
    Fixture f;
    f.listen();
    // The scripted list is still empty and the route is -1, so there is nothing to derive a type
    // from.
    ASSERT_EQ(f.service->getNetworkType(), Type::None);
    const network_interface lo = entry("lo", 0x7F000001, interface_kind::loopback);
    const network_interface cable = entry("eth0", 0xC0A80002, interface_kind::cable);
    const network_interface wifi = entry("wlan0", 0xC0A80103, interface_kind::wifi);
    const network_interface cellular = entry("wwan0", 0x0A000004, interface_kind::cellular);
    // Differs from `cable` only in the prefix, 64:ff9b::/96, so the step that uses it shows that
    // the comparison looks beyond name, address and flags.
    network_interface withNat64 = cable;
    withNat64.nat64_prefix = krel::network::ipv6_prefix{{0x64, 0xff9b}, 96};
    network_interface cableDown = cable;
    cableDown.flags = flags::none;

    // The steps build on each other: each one is compared with the state left by the one before,
    // so reordering them changes what is expected. "available" is heard only when the type leaves
    // None, in the first and last steps. The type listeners hear any change, even with the type
    // unmoved: at "no route at all" the type was already None, but the up bit came back. A cable
    // interface reports as Wifi.
    struct Step {
        const char* what;
        std::vector<network_interface> interfaces;
        std::int32_t route;
        bool changed;
        std::vector<std::string> heard;
    } steps[] = {
        {"a cable default route: the network becomes available",
         {lo, cable},
         1,
         true,
         {"available", "type:Wifi"}},
        {"the same list and type", {lo, cable}, 1, false, {}},
        {"the same interfaces in another order", {cable, lo}, 0, true, {"type:Wifi"}},
        {"only a NAT64 prefix appears", {withNat64, lo}, 0, true, {"type:Wifi"}},
        {"cellular default route", {withNat64, lo, cellular}, 2, true, {"type:Cellular"}},
        {"cellular to Wi-Fi calls only the type listeners", {withNat64, lo, wifi}, 2, true, {"type:Wifi"}},
        {"only the up bit of the default interface clears", {cableDown, lo}, 0, true, {"type:None"}},
        {"no route at all", {cable, lo}, -1, true, {"type:None"}},
        {"back from None", {cable, lo}, 0, true, {"available", "type:Wifi"}},
    };
    std::vector<std::string> expectedLines;
    for (const Step& step : steps) {
        SCOPED_TRACE(step.what);
        // The list is rebuilt from empty so that a step describes it completely and nothing
        // carries over from the previous one inside the detector.
        f.scripted->snapshot = interface_snapshot();
        for (const network_interface& e : step.interfaces)
            f.scripted->snapshot.push_back(e);
        f.scripted->route = step.route;
        f.heard.clear();
        f.service->dispatchNetworkParametersChanged();
        EXPECT_EQ(f.heard, step.heard);
        // A dispatch logs its decision whether or not it found a change, so the expected lines
        // gain one entry per step. They are compared after the loop, unlike `heard`, which is
        // cleared before each dispatch.
        expectedLines.push_back(step.changed ? "Yes, notifying agents." : "No, not notifying agents.");
        EXPECT_EQ(f.service->getInterfaceSnapshot().size(),
                  static_cast<std::int32_t>(step.interfaces.size()));
    }
    EXPECT_EQ(changeLines(f), expectedLines);
}

TEST(NetworkStatus, StreamsHoldNothingUntilTheContextIsInitialisedAndThenFollowChanges) {
    Fixture f;
    f.scripted->snapshot.push_back(entry("lo", 0x7F000001, interface_kind::loopback));
    f.scripted->snapshot.push_back(entry("eth0", 0xC0A80002, interface_kind::cable, false));
    f.scripted->snapshot.push_back(entry("wlan0", 0xC0A80103, interface_kind::wifi));
    // Index 2 is wlan0, which makes the type Wifi. eth0 sits before it with its up flag clear.
    f.scripted->route = 2;
    std::vector<Type> types;
    std::vector<std::vector<std::uint32_t>> addresses;
    const krel::handle2 a =
        f.service->getNetworkTypeOnBelt().subscribe([&](const Type& t) { types.push_back(t); });
    const krel::handle2 b = f.service->getLocalIpAddressesOnBelt().subscribe(
        [&](const krel::array<krel::network::address>& list) {
            std::vector<std::uint32_t> v;
            for (const auto& x : list)
                v.push_back(x.ipv4);
            addresses.push_back(v);
        });
    f.listen();
    EXPECT_TRUE(types.empty());
    EXPECT_TRUE(addresses.empty());

    // The initialised context publishes what it finds without the available listeners and without a
    // change line; the stored type from the start was already Wifi.
    f.context->onSoftphoneContextInitialized();
    EXPECT_EQ(f.heard, (std::vector<std::string>{"type:Wifi"}));
    EXPECT_EQ(types, (std::vector<Type>{Type::Wifi}));
    // One address per entry, in order, loopback and the interface that is down included.
    EXPECT_EQ(addresses, (std::vector<std::vector<std::uint32_t>>{{0x7F000001, 0xC0A80002, 0xC0A80103}}));
    // Publishing on initialisation does not go through the logged change decision, so no decision
    // line may exist yet.
    EXPECT_TRUE(changeLines(f).empty());

    // A dispatch that finds nothing new keeps the streams as they are.
    f.service->dispatchNetworkParametersChanged();
    EXPECT_EQ(types.size(), 1u);
    EXPECT_EQ(addresses.size(), 1u);

    // A late subscriber gets the latest value at once.
    std::vector<Type> late;
    const krel::handle2 c =
        f.service->getNetworkTypeOnBelt().subscribe([&](const Type& t) { late.push_back(t); });
    EXPECT_EQ(late, (std::vector<Type>{Type::Wifi}));
}

TEST(NetworkStatus, TheSnapshotFilterShapesEveryListTheServiceTakes) {
    Fixture f;
    f.listen();
    f.scripted->snapshot.push_back(entry("lo", 0x7F000001, interface_kind::loopback));
    f.scripted->snapshot.push_back(entry("eth0", 0xC0A80002, interface_kind::cable));
    // The index refers to the detector's own list, which the filter does not alter. eth0 therefore
    // stays the default route although it moves to position 0 in the service's filtered list.
    f.scripted->route = 1;
    EXPECT_FALSE(f.service->getInterfaceSnapshotFilter());
    f.service->setInterfaceSnapshotFilter([](interface_snapshot& s) {
        // Walks from the end so that an erase does not shift entries still to be visited. With lo
        // at 0 and eth0 at 1, i = 1 is kept, i = 0 is erased, and eth0 alone remains.
        for (std::int32_t i = s.size() - 1; i >= 0; --i)
            if (s[i].kind == interface_kind::loopback)
                s.erase(i, 1);
    });
    ASSERT_TRUE(f.service->getInterfaceSnapshotFilter());
    f.service->dispatchNetworkParametersChanged();
    ASSERT_EQ(f.service->getInterfaceSnapshot().size(), 1);
    EXPECT_EQ(sdk_test::text(f.service->getInterfaceSnapshot()[0].name.view()), "eth0");
    // The copy handed out filters as the installed one does.
    interface_snapshot copy = f.scripted->snapshot;
    f.service->getInterfaceSnapshotFilter()(copy);
    EXPECT_EQ(copy.size(), 1);

    // Without the filter the same interfaces are a change: the list grew.
    f.service->setInterfaceSnapshotFilter({});
    EXPECT_FALSE(f.service->getInterfaceSnapshotFilter());
    f.heard.clear();
    f.service->dispatchNetworkParametersChanged();
    EXPECT_EQ(f.service->getInterfaceSnapshot().size(), 2);
    // The list grew from one entry to two while the type stayed Wifi, so the type listener is
    // called and the available listener is not.
    EXPECT_EQ(f.heard, (std::vector<std::string>{"type:Wifi"}));
}

TEST(NetworkStatus, AReleasedListenerIsNotCalledAndTheLogSaysNotArmed) {
    Fixture f;
    f.listen();
    f.scripted->snapshot.push_back(entry("eth0", 0xC0A80002, interface_kind::cable));
    f.scripted->route = 0;
    f.service->dispatchNetworkParametersChanged();
    f.typeHandle.reset();
    f.availableHandle.reset();
    f.heard.clear();
    // Losing the route turns Wifi into None, a change a registered type listener would hear. The
    // empty `heard` below therefore comes from the released handles and not from a dispatch that
    // found nothing.
    f.scripted->route = -1;
    f.service->dispatchNetworkParametersChanged();
    EXPECT_TRUE(f.heard.empty());
    EXPECT_EQ(f.service->getNetworkType(), Type::None);
    std::vector<std::string> armed;
    for (const auto& e : f.log.withMessage("Rurezizer::Context::dispatchNetworkParametersChanged"))
        armed.push_back(prefs_test::KeptEntries::field(*e, "Network Change Detected Callback"));
    // The first dispatch ran with the listeners registered, the second after both handles were
    // reset.
    EXPECT_EQ(armed, (std::vector<std::string>{"Armed", "Not armed."}));
}

TEST(NetworkStatus, TheCommunicatorsNoticesArriveOnlyWhileCommunicationIsDesired) {
    Fixture f(false);
    // Set before start(), so the service meets this state when it is made and not as a later
    // change.
    f.comm->set_communication_desired(false);
    f.start();
    f.listen();
    f.scripted->snapshot.push_back(entry("eth0", 0xC0A80002, interface_kind::cable));
    f.scripted->route = 0;
    // Started while communication is not wanted: no parameters message is installed.
    f.comm->notify_comm_observers(&krel::network::comm_observer::parameters_changed);
    f.loop.run_until_idle();
    EXPECT_TRUE(f.heard.empty());

    f.comm->set_communication_desired(true);
    // Two entries are awaited because the first, "No", was already logged for the state at start.
    // Going on before the second would send a notice with no message installed to receive it.
    ASSERT_TRUE(f.loop.run_until(
        [&] {
            return f.log.withMessage("Rurezizer::Context::onNetworkCommunicationDesiredChanged").size() == 2;
        },
        5000));
    // Every notice is handled once, and each handler installs its message again for the next one.
    for (int round = 0; round < 2; ++round) {
        f.comm->notify_comm_observers(&krel::network::comm_observer::parameters_changed);
        // The notice is handled on the loop, so the test pumps until the handler has logged.
        // Waiting here also keeps the second notice from being sent before the message is
        // installed again.
        ASSERT_TRUE(f.loop.run_until(
            [&] {
                return f.log.withMessage("Rurezizer::Context::onNetworkParametersChangedMain").size() ==
                       static_cast<std::size_t>(round + 1);
            },
            5000));
    }
    EXPECT_EQ(f.heard, (std::vector<std::string>{"available", "type:Wifi"}));
    // Both notices lead to a dispatch, but the interfaces do not change between them, so only the
    // first one finds a change.
    EXPECT_EQ(changeLines(f),
              (std::vector<std::string>{"Yes, notifying agents.", "No, not notifying agents."}));
    std::vector<std::string> desired;
    for (const auto& e : f.log.withMessage("Rurezizer::Context::onNetworkCommunicationDesiredChanged"))
        desired.push_back(prefs_test::KeptEntries::field(*e, "Is Communication Desired"));
    EXPECT_EQ(desired, (std::vector<std::string>{"No", "Yes"}));
}

TEST(NetworkStatus, WithoutACommunicatorNothingIsKnownAndTheBssidIsNeverKnown) {
    Rurezizer::ContextCallbacksServiceImpl* contextRaw = nullptr;
    krel::service_collection bundle;
    NetworkStatusServiceImpl::registerService(bundle);
    auto context = krel::make_shared<Rurezizer::ContextCallbacksServiceImpl>();
    context->setResolverSource([]() -> const krel::service_resolver* { return nullptr; });
    contextRaw = context.get();
    add<Rurezizer::ContextCallbacksServiceImpl, Rurezizer::ContextCallbacksService>(bundle, context);
    // This network service takes the place of the one the fixture registers, so the locator is put
    // together by hand here.
    Rurezizer::Net::NetworkServiceImpl_Empty::registerService(bundle);
    prefs_test::KeptEntries log;
    auto locator = krel::service_locator::create(std::move(bundle), {});
    locator->acquire_dependencies();
    auto service = locator->resolve<NetworkStatusService>().lock();
    ASSERT_TRUE(service);
    int calls = 0;
    const krel::handle2 h = service->addNetworkTypeListener([&](Type) { ++calls; });
    service->dispatchNetworkParametersChanged();
    contextRaw->onSoftphoneContextInitialized();
    EXPECT_EQ(calls, 0);
    EXPECT_EQ(service->getNetworkType(), Type::None);
    // With no communicator the dispatch ends before it reaches a decision, so not even a "No" line
    // is logged.
    EXPECT_TRUE(log.withMessage("Rurezizer::Context::dispatchNetworkParametersChanged").empty());
    for (int i = 0; i < 2; ++i)
        EXPECT_FALSE(service->getBSSID().has_value());
    // One entry per call: the notice is repeated and not limited to the first request.
    EXPECT_EQ(log.withMessage("NetworkStatusServiceImpl::getBSSID() not implemented").size(), 2u);
}

TEST(NetworkStatus, TypeTexts) {
    EXPECT_EQ(sdk_test::text(Rurezizer::Network::typeText(Type::None)), "None");
    EXPECT_EQ(sdk_test::text(Rurezizer::Network::typeText(Type::Cellular)), "Cellular");
    EXPECT_EQ(sdk_test::text(Rurezizer::Network::typeText(Type::Wifi)), "Wifi");
    // A value outside the enumerators still gets a printable text.
    EXPECT_EQ(sdk_test::text(Rurezizer::Network::typeText(static_cast<Type>(7))), "<invalid>");
}

// ---- the Linux detector in a network namespace of the test's own: a veth pair whose one end
// carries the default route.

bool run(const std::string& command) {
    // True only when the shell reports exit status 0. The redirection is appended to the text, so
    // in a chain joined with && it would cover just the last command.
    return std::system((command + " >/dev/null 2>&1").c_str()) == 0;
}

TEST(NetworkStatusNamespace, LinkDownOrNoRouteIsNoneAndEachChangeReachesTheListenersOnce) {
    // Probed in a child first, so that a machine without namespaces skips instead of failing.
    if (sdk_test::exitStatusOfFreshProcess([] { _exit(::unshare(CLONE_NEWNET) == 0 ? 0 : 1); }) != 0)
        GTEST_SKIP() << "no network namespace can be made here";
    // unshare moves the calling process into the new namespace, so the body runs in a process of
    // its own and the test runner keeps its network.
    sdk_test::inFreshProcess([] {
        ASSERT_EQ(::unshare(CLONE_NEWNET), 0);
        ASSERT_TRUE(run("ip link set lo up"));
        // Failing to make the pair ends the body early without a failure, since some machines
        // allow the namespace but not this device type.
        if (!run("ip link add nsv0 type veth peer name nsv1")) {
            std::fprintf(stderr, "no veth pair can be made; nothing to check\n");
            return;
        }
        ASSERT_TRUE(run("ip addr add 10.77.0.1/24 dev nsv0"));
        // A veth end has carrier only while its peer is up too. With nsv1 raised once here, the
        // steps below control the link through nsv0 alone.
        ASSERT_TRUE(run("ip link set nsv1 up"));

        // Built after unshare, so that the platform detector opens its view of the network inside
        // the new namespace. The interfaces already exist, with nsv0 still down.
        Fixture f(true, true);
        // Each call with the type and the list it was told about: a change is told once, so no two
        // calls in a row may carry the same pair.
        std::vector<std::pair<Type, std::string>> told;
        const krel::handle2 h = f.service->addNetworkTypeListener([&](Type t) {
            krel::string text;
            krel::network::append_snapshot_text(f.service->getInterfaceSnapshot(), text);
            told.emplace_back(t, sdk_test::text(text));
        });
        f.context->onSoftphoneContextInitialized();
        ASSERT_EQ(f.service->getNetworkType(), Type::None) << "the veth end is still down";
        // Pumps the loop until the service reports the type, and gives false if the wait runs out.
        // The detector reports on its own, so nothing here calls dispatch.
        const auto settlesAt = [&](Type expected) {
            return f.loop.run_until([&] { return f.service->getNetworkType() == expected; }, 10000);
        };
        struct Step {
            const char* what;
            const char* commands;
            Type expected;
        } steps[] = {
            {"link up with a default route",
             "ip link set nsv0 up && ip route add default via 10.77.0.2 dev nsv0", Type::Wifi},
            {"link down", "ip link set nsv0 down", Type::None},
            {"link up again, the route back",
             "ip link set nsv0 up && ip route add default via 10.77.0.2 dev nsv0", Type::Wifi},
            {"the route withdrawn, the link still up", "ip route del default", Type::None},
        };
        for (const Step& step : steps) {
            SCOPED_TRACE(step.what);
            // The inner shell makes the redirection in run() cover both commands of a chain. The
            // commands are wrapped in single quotes and so must not contain any.
            ASSERT_TRUE(run(std::string("sh -c '") + step.commands + "'"));
            EXPECT_TRUE(settlesAt(step.expected));
        }
        // One call from the initialised context plus at least one for each of the four steps. More
        // are allowed, since raising the link and adding the route may be seen as separate
        // changes.
        ASSERT_GE(told.size(), 5u);
        // Compares neighbours only. The same type twice in a row is fine when the list text
        // differs, and an earlier pair may come back later.
        for (std::size_t i = 1; i < told.size(); ++i)
            EXPECT_FALSE(told[i] == told[i - 1]) << "told twice: " << told[i].second;
    });
}

} // namespace
