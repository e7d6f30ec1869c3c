#include "krel_net_low_latency_socket.h"

#include "Posix/krel_net_low_latency_socket_platform.h"
#include "krel_formatter.h"
#include "krel_incident.h"
#include "krel_net_low_latency_sniffing_socket.h"
#include "krel_thread.h"

namespace krel::network::low_latency {

namespace {

struct flag_name {
    std::uint32_t bit;
    const char* name;
    bool datagram;
};

constexpr flag_name flag_names[] = {
    {socket_flags::read_would_block, "read_would_block", true},
    {socket_flags::write_would_block, "write_would_block", true},
    {socket_flags::read_finished, "read_finished", false},
    {socket_flags::write_finished, "write_finished", false},
    {socket_flags::finishing_write, "finishing_write", false},
    {socket_flags::posted_flags_changed, "posted_flags_changed", true},
    {socket_flags::error, "error", true},
    {socket_flags::custom_flags, "custom_flags", true},
};

string flags_to_string(std::uint32_t flags, bool datagram) {
    string out;
    format(out, "0x%{08X}", flags);
    bool first = true;
    for (const flag_name& f : flag_names) {
        if ((flags & f.bit) == 0 || (datagram && !f.datagram))
            continue;
        out.push_back(first ? ':' : ',');
        out.append(f.name);
        first = false;
    }
    return out;
}

void push_null_usage(error_stack& out, const char* note) {
    out.push(generic_error::make(generic_error::precondition_violation), KREL_LOCATION, note);
}

} // namespace

string datagram_flags_to_string(datagram_socket_flags flags) {
    return flags_to_string(flags, true);
}

string stream_flags_to_string(stream_socket_flags flags) {
    return flags_to_string(flags, false);
}

array_const_ref<char> status_text(datagram_write_status status) noexcept {
    static constexpr const char* texts[] = {
        "no_error", "general", "would_block", "message_too_long", "network_unreachable", "host_unreachable"};
    const auto i = static_cast<std::int32_t>(status);
    return i >= 0 && i < 6 ? texts[i] : "!!!";
}

array_const_ref<char> status_text(datagram_read_status status) noexcept {
    const auto i = static_cast<std::int32_t>(status);
    return i >= 0 && i < 4 ? status_text(static_cast<datagram_write_status>(i)) : "!!!";
}

array_const_ref<char> status_text(endpoints_status status) noexcept {
    switch (status) {
    case endpoints_status::no_error:
        return "no_error";
    case endpoints_status::general:
        return "general";
    }
    return "!!!";
}

// ---- value types

datagram_socket::abstract_concept::~abstract_concept() = default;
stream_socket::abstract_concept::~abstract_concept() = default;
stream_socket::listener::abstract_concept::~abstract_concept() = default;

void datagram_socket::get_errors(error_stack& out) {
    if (_impl == nullptr) {
        push_null_usage(out, "Usage of null datagram socket object.");
        return;
    }
    _impl->get_errors(out);
}

void stream_socket::get_errors(error_stack& out) {
    if (_impl == nullptr) {
        push_null_usage(out, "Usage of null stream socket object.");
        return;
    }
    _impl->get_errors(out);
}

void stream_socket::listener::get_errors(error_stack& out) {
    if (_impl == nullptr) {
        push_null_usage(out, "Usage of null stream socket object.");
        return;
    }
    _impl->get_errors(out);
}

// ---- background objects

background_object::holder::~holder() = default;

void background_object::hidden::log_step(const char* text) noexcept {
    try {
        if (auto s = incident::log_debug(KREL_LOCATION)) {
            s.message("krel::network::low_latency::background_object");
            s.message(text);
            s.add_field("Thread Id", thread::current_id());
        }
    } catch (...) {
        // A log line that cannot be built must not break the hand-off, which is waited on.
    }
}

// ---- notification on a message loop

namespace simple_flags_changed::hidden {

bool wrapper_traits::close(wrapper* w) noexcept {
    w->info->cancelled.store(true, std::memory_order_release);
    delete w;
    return true;
}

namespace {

void post_notification(const shared_ptr<shared_info>& info) {
    info->context->post(make_message([info] {
        if (!info->cancelled.load(std::memory_order_acquire))
            info->handler();
    }));
}

} // namespace

handle notify_flags_changed(void* socket,
                            std::uint32_t (*install)(void* socket, flags_changed_callback&& callback),
                            shared_ptr<message::dispatcher> dispatcher, callback<void()> handler) {
    auto info = make_shared<shared_info>();
    info->handler = std::move(handler);
    info->context = message::source(std::move(dispatcher)).owner_context();
    const std::uint32_t flags = install(
        socket, flags_changed_callback([info](const flags_changed_parameters&) { post_notification(info); }));
    // Already readable, writable, finished or failed: the owner must look now, since no change may
    // ever come to tell it.
    if ((flags & 0x7F) != (socket_flags::read_would_block | socket_flags::write_would_block))
        post_notification(info);
    return handle(new wrapper{std::move(info)});
}

handle notify_flags_changed(datagram_socket& socket, shared_ptr<message::dispatcher> dispatcher,
                            callback<void()> handler) {
    return notify_flags_changed(
        &socket,
        [](void* s, flags_changed_callback&& c) {
            return static_cast<datagram_socket*>(s)->set_flags_changed_callback(std::move(c));
        },
        std::move(dispatcher), std::move(handler));
}

handle notify_flags_changed(stream_socket& socket, shared_ptr<message::dispatcher> dispatcher,
                            callback<void()> handler) {
    return notify_flags_changed(
        &socket,
        [](void* s, flags_changed_callback&& c) {
            return static_cast<stream_socket*>(s)->set_flags_changed_callback(std::move(c));
        },
        std::move(dispatcher), std::move(handler));
}

} // namespace simple_flags_changed::hidden

// ---- communicator

communicator::~communicator() = default;

void communicator::set_network_parameters(const network_parameters& parameters) {
    network_parameters copy = parameters;
    std::lock_guard guard(_lock);
    std::swap(_settings, copy);
}

network_parameters communicator::get_network_parameters() const {
    std::lock_guard guard(_lock);
    return _settings;
}

void communicator::set_sniffer(shared_ptr<low_latency::sniffer> s) {
    std::lock_guard guard(_lock);
    std::swap(_sniffer, s);
}

shared_ptr<sniffer> communicator::get_sniffer() const {
    std::lock_guard guard(_lock);
    return _sniffer;
}

communicator::creation_settings communicator::settings_for(std::int32_t traffic_class) const {
    std::lock_guard guard(_lock);
    creation_settings out;
    if (const std::int32_t* tos = _settings.ip_options.find(traffic_class))
        out.tos = *tos;
    out.use_dual_stack = _settings.use_dual_stack_sockets;
    return out;
}

shared_ptr<communicator> make_communicator() {
    return posix::network::low_latency::make_platform_communicator();
}

} // namespace krel::network::low_latency
