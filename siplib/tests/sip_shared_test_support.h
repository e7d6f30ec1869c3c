#pragma once

// Helpers of the engine tests: a transport that keeps what the engine sends (on a fake clock), the
// engine held through its counted reference, and responses built from sent requests.

#include <string>
#include <utility>
#include <vector>

#include "Sip_Shared.h"
#include "krel_shared_ptr.h"
#include "sip/sip_builders.h"
#include "sip/sip_transport.h"
#include "sip/sip_writer.h"
#include "sip/sip_message.h"
#include "virtual_clock_dispatcher.h"

namespace Sip {

// The engine's parts, for the tests that drive one step as the transaction layer or another part
// would.
struct SharedTestAccess {
    static auto& credentials(Shared& e) noexcept { return e._credentials; }
    static auto& requests(Shared& e) noexcept { return e._requests; }
    static auto& dialogs(Shared& e) noexcept { return e._dialogs; }
    static auto& dispatch(Shared& e) noexcept { return e._dispatch; }
    static bool matchesRemoteAgent(text_ref pattern, text_ref value) noexcept {
        return Shared::Dispatch::matchesRemoteAgent(pattern, value);
    }
};

} // namespace Sip

namespace Sip::test {

// Keeps every message handed to it, with its wire text.
class recording_transport final : public abstract_transport {
public:
    explicit recording_transport(krel::shared_ptr<krel::message::dispatcher> d) : _dispatcher(std::move(d)) {}

    krel::shared_ptr<krel::message::dispatcher> dispatcher() override { return _dispatcher; }
    void do_send(krel::auto_ptr<tree> message) override {
        if (pre_send)
            complete_and_pre_send(*message);
        krel::string text;
        write_message(text, *message, false);
        texts.emplace_back(text.data(), static_cast<std::size_t>(text.size()));
        sent.push_back(std::move(message));
    }
    void do_network_parameters_changed() override { ++network_changes; }
    void enable_keep_alive(bool enable, std::int32_t interval_ms) override { keep_alive = {enable, interval_ms}; }
    bool communication_desired() const noexcept override { return desired; }

    std::vector<krel::auto_ptr<tree>> sent;
    std::vector<std::string> texts;
    int network_changes = 0;
    std::pair<bool, std::int32_t> keep_alive{false, -1};
    bool desired = true;
    // Off: messages go out as handed over. On: as a channel does, fills the Contact's missing scheme,
    // host and port from 127.0.0.1:5060 and runs the pre-send hook (the REGISTER observers).
    bool pre_send = false;

private:
    void complete_and_pre_send(tree& message) {
        if (tree* list = message.find_node("Headers", "Contact-List"))
            for (tree& contact : list->nodes) {
                tree& uri = child_add(contact, "Uri");
                for (const auto& [name, value] : {std::pair<text_ref, text_ref>{"scheme", "sip"},
                                                  {"host", "127.0.0.1"}, {"port", "5060"}})
                    if (!has_attribute(uri, name))
                        set_attribute(uri, name, value);
            }
        if (on_pre_send)
            on_pre_send(message);
    }

    krel::shared_ptr<krel::message::dispatcher> _dispatcher;
};

// The engine with one counted reference, released at the end of the test.
class engine_ref {
public:
    explicit engine_ref(Shared* engine) : _engine(engine) { _engine->addRef(); }
    ~engine_ref() { _engine->release(); }
    engine_ref(const engine_ref&) = delete;
    engine_ref& operator=(const engine_ref&) = delete;
    Shared* operator->() const { return _engine; }
    Shared& operator*() const { return *_engine; }

private:
    Shared* _engine;
};

inline Settings account_settings() {
    Settings s;
    s.AccountId = "account-1";
    s.UserName = "alice";
    s.Domain = "example.com";
    s.ProxyUserName = "alice";
    s.ProxyPassword = "secret";
    return s;
}

// An engine of its own transport and fake clock for each `make`.
struct engine_harness {
    Shared* make(Settings s) {
        clock = krel::make_shared<virtual_clock_dispatcher>();
        transport = krel::make_shared<recording_transport>(clock);
        return new Shared(nullptr, global, transport, krel::auto_ptr<Settings>(new Settings(std::move(s))), "Test");
    }

    global_info global;
    krel::shared_ptr<virtual_clock_dispatcher> clock;
    krel::shared_ptr<recording_transport> transport;
};

// A route with the given next hop (loose routing unless told otherwise).
inline void add_route(tree& routes, const std::string& host, const std::string& port, const std::string& transport,
                      const std::string& role = "", bool lr = true) {
    tree& route = routes.add_node(shared_name("Route"));
    if (!role.empty())
        set_attribute(route, "role", text_ref(role.data(), static_cast<std::int32_t>(role.size())));
    tree& uri = route.add_node(shared_name("Uri"));
    set_attribute(uri, "scheme", "sip");
    set_attribute(uri, "host", text_ref(host.data(), static_cast<std::int32_t>(host.size())));
    if (!port.empty())
        set_attribute(uri, "port", text_ref(port.data(), static_cast<std::int32_t>(port.size())));
    if (!transport.empty())
        set_attribute(uri, "transport", text_ref(transport.data(), static_cast<std::int32_t>(transport.size())));
    if (lr)
        child_add(uri, "Params").attributes.set(shared_name("lr"), krel::stable_array<char>());
}

// An out-of-dialog request of the method to sip:bob@example.com, sent through the engine's route set with
// CSeq 1 and no handlers.
inline krel::auto_ptr<Shared::ClientRequestId> send_to_bob(Shared& e, text_ref method) {
    krel::auto_ptr<tree> request = e.newRequest(method);
    set_attribute(*request, "uri", "sip:bob@example.com");
    tree& headers = child_add(*request, "Headers");
    Uri bob;
    bob.user = "bob";
    bob.host = "example.com";
    bob.writeNameAddr(child_add(headers, "To"), "sip");
    child_add(headers, "Call-ID").data = krel::stable_array<char>(e.newCallId().view());
    return e.writeClientRequest(e.currentRouteSet(), std::move(request), [] { return 1u; }, {}, {});
}

// A response to a request the engine sent, with extra header lines ("Name: value") parsed in.
inline krel::auto_ptr<tree> response_to(const tree& request, const std::string& code,
                                        const std::vector<std::pair<std::string, std::string>>& headers = {}) {
    krel::auto_ptr<tree> out;
    make_response(out, text_ref(code.data(), static_cast<std::int32_t>(code.size())), "Answer", request);
    tree& h = child_add(*out, "Headers");
    for (const auto& [name, value] : headers) {
        const text_ref n(name.data(), static_cast<std::int32_t>(name.size()));
        find_header(n).parser(h, n, text_ref(value.data(), static_cast<std::int32_t>(value.size())));
    }
    set_attribute(child_add(child_add(h, "To"), "Params"), "tag", "uas");
    return out;
}

} // namespace Sip::test
