#include "krel_net_low_latency_tls_client_socket.h"

#include "krel_certificate_store.h"
#include "krel_exception.h"
#include "krel_incident.h"
#include "krel_integer_text.h"
#include "krel_protocol_tls_alert.h"
#include "krel_scoped_lock.h"

#include <algorithm>
#include <condition_variable>
#include <cstring>
#include <memory>
#include <mutex>
#include <thread>
#include <utility>

namespace krel::network::low_latency::tls {

namespace {

namespace sf = low_latency::socket_flags;
namespace ptls = protocol::tls;
using engine_state = ptls::client2::state;

// Reads go in steps of at least this much free room, and reading stops while this much decrypted data
// waits for the owner.
constexpr std::int32_t read_step = 2048;
// The smallest write buffer; the owner sees write_would_block once it is full.
constexpr std::int32_t write_buffer_size = 2048;
// Protected bytes that may wait for the network before the owner's next bytes are taken: without a
// bound a peer that stops reading would make every write succeed into memory.
constexpr std::int32_t max_waiting_records = 0x4000 + 0x800;

// No buffer, or one buffer that holds nothing.
bool is_empty(const ptls::chunk_pipe& q) noexcept {
    return q.entries.empty() || (q.entries.size() == 1 && q.entries.front().empty());
}

// Joins every buffer onto the first, so that one send or one hand-over takes all; the joined size.
std::int32_t coalesce(ptls::chunk_pipe& q) {
    if (q.entries.empty())
        return 0;
    string& head = q.entries.front();
    if (q.entries.size() > 1) {
        std::int64_t total = 0;
        for (const string& s : q.entries)
            total += s.size();
        head.reserve(static_cast<std::int32_t>(std::min<std::int64_t>(total, 0x7FFFFFFF)));
        for (std::size_t i = 1; i < q.entries.size(); ++i)
            head.append(q.entries[i].view());
        q.entries.erase(q.entries.begin() + 1, q.entries.end());
    }
    return head.size();
}

constexpr std::uint32_t public_flags = 0x7F;

// The construction runs through the lower socket, so a null one is a caller's mistake to report rather
// than a null call.
stream_socket& required(stream_socket& lower) {
    if (lower.is_null())
        throw_general_exception("!lower.is_null()", KREL_LOCATION);
    return lower;
}

} // namespace

class client_stream_socket::background {
public:
    background(stream_socket&& lower_socket, ptls::client2::options engine_options, const options& o,
               const shared_ptr<message::dispatcher>& dispatcher);
    ~background();
    background(const background&) = delete;
    background& operator=(const background&) = delete;

    // ---- owner's thread
    stream_socket_flags get_flags();
    stream_read_result read(array_ref<std::uint8_t> buffer);
    stream_write_result write(array_const_ref<std::uint8_t> data);
    stream_socket_flags finish_write();
    stream_socket_flags set_callback(flags_changed_callback&& callback);
    void set_would_block(std::uint32_t mask);
    void post_flags_changed();

    // ---- socket-group thread
    void pump();
    void send_records();
    void receive_records();
    bool update_flags(std::uint32_t lower_flags);
    void tls_state_changed();
    void start_certificate_verification(shared_ptr<const array<string>> chain);
    void certificate_complete(shared_ptr<certificate_async_operation::info> record);
    // The name the server is known by: the host name dialled, else empty.
    string server_name(const certificate_async_operation::info& record) const;

    // Fields in dependency order: the engine writes into the two queues, the lower socket's callback
    // and the queues' notifications reach the engine and the queues; destruction runs backwards.
    std::mutex lock;
    std::uint32_t flags = sf::read_would_block | sf::write_would_block; // guarded by lock
    string read_buffer;                                                  // guarded by lock
    string write_buffer;                                                 // guarded by lock
    ptls::chunk_pipe received_data;
    ptls::chunk_pipe outgoing_records;
    ptls::client2 engine;
    stream_socket lower;
    std::shared_ptr<flags_changed_callback> owner_callback; // guarded by lock
    // The thread running the owner's callback now, if any (guarded by lock); replacing the callback
    // from another thread waits until that call is over.
    std::thread::id calling_thread;                         // guarded by lock
    std::condition_variable call_done;
    options socket_options;
    shared_ptr<message::dispatcher> dispatcher;
    pending_certificate_operation certificate_operation;
    string instance_name;
    // The engine had the peer's close_notify before the network stream ended (socket thread).
    bool peer_close_notify = false;
};

client_stream_socket::background::background(stream_socket&& lower_socket, ptls::client2::options engine_options,
                                             const options& o, const shared_ptr<message::dispatcher>& d)
    : engine(ptls::transport_type::tls, d), lower(std::move(lower_socket)), socket_options(o), dispatcher(d) {
    append_instance_tag(instance_name, "TlsClientSocket", reinterpret_cast<std::uintptr_t>(this));
    engine.upper_output = &received_data;
    engine.lower_output = &outgoing_records;
    // Every append by the engine runs the pump again soon after, on this thread.
    received_data.on_data = callback<void()>([this] { lower.post_flags_changed(); });
    outgoing_records.on_data = callback<void()>([this] { lower.post_flags_changed(); });
    const std::uint32_t lower_flags =
        lower.set_flags_changed_callback(flags_changed_callback([this](const flags_changed_parameters&) { pump(); }));

    const low_latency::endpoints ends = lower.endpoints();
    if (ends.remote.has_value()) {
        const address& remote = *ends.remote;
        if (!remote.host.empty()) {
            ptls::handshake::server_name name;
            name.name_type = 0;
            name.host_name = remote.host;
            engine_options.server_names.clear();
            engine_options.server_names.push_back(std::move(name));
        }
        // The chain must name what was dialled: the host name, or the address when only an address was
        // dialled (never the address a name happened to resolve to).
        engine_options.peer_identity = remote;
    }

    if (lower_flags & sf::error) {
        std::lock_guard guard(lock);
        flags |= sf::error;
        return;
    }
    engine.start(std::move(engine_options));
    tls_state_changed();
}

client_stream_socket::background::~background() {
    if (auto s = incident::log_debug(KREL_LOCATION, instance_name))
        s.message("krel::network::low_latency::tls::client_stream_socket::background::~background");
    certificate_operation.release();
    engine.state_message.reset();
    received_data.on_data = callback<void()>();
    outgoing_records.on_data = callback<void()>();
    // The lower socket goes first (members destroyed backwards), so its callback cannot run into a
    // half-destroyed engine.
}

// ---- owner's thread

stream_socket_flags client_stream_socket::background::get_flags() {
    std::lock_guard guard(lock);
    return flags;
}

stream_read_result client_stream_socket::background::read(array_ref<std::uint8_t> buffer) {
    {
        std::lock_guard guard(lock);
        if (!read_buffer.empty()) {
            const std::int32_t n = std::min<std::int32_t>(buffer.size(), read_buffer.size());
            if (n > 0)
                std::memcpy(buffer.data(), read_buffer.data(), static_cast<std::size_t>(n));
            read_buffer.erase(0, n);
            return {static_cast<std::uint32_t>(n), stream_read_status::no_error};
        }
        if (flags & (socket_flags::end_of_stream_pending | sf::read_finished)) {
            flags &= ~socket_flags::end_of_stream_pending;
            flags |= sf::read_finished;
            return {0, stream_read_status::finished};
        }
        flags |= sf::read_would_block;
    }
    lower.set_would_block(sf::read_would_block);
    // Decrypted data may already wait behind the read buffer while the network is quiet; only a pump
    // moves it up, and a lower socket that already waits for input would not run one.
    lower.post_flags_changed();
    return {0, stream_read_status::would_block};
}

stream_write_result client_stream_socket::background::write(array_const_ref<std::uint8_t> data) {
    bool was_empty = false;
    std::int32_t n = 0;
    {
        std::lock_guard guard(lock);
        if (flags & (sf::write_finished | sf::finishing_write))
            return {0, stream_write_status::finished};
        if (flags & sf::write_would_block)
            return {0, stream_write_status::would_block};
        if (write_buffer.capacity() < write_buffer_size)
            write_buffer.reserve(write_buffer_size);
        if (write_buffer.size() >= write_buffer.capacity()) {
            flags |= sf::write_would_block;
            return {0, stream_write_status::would_block};
        }
        was_empty = write_buffer.empty();
        n = std::min<std::int32_t>(data.size(), write_buffer.capacity() - write_buffer.size());
        write_buffer.append(array_const_ref<char>(reinterpret_cast<const char*>(data.data()), n));
    }
    if (was_empty)
        lower.post_flags_changed();
    return {static_cast<std::uint32_t>(n), stream_write_status::no_error};
}

stream_socket_flags client_stream_socket::background::finish_write() {
    std::uint32_t now = 0;
    {
        std::lock_guard guard(lock);
        if (flags & (sf::write_finished | sf::finishing_write))
            return flags;
        flags |= sf::finishing_write;
        now = flags;
    }
    lower.post_flags_changed();
    return now;
}

stream_socket_flags client_stream_socket::background::set_callback(flags_changed_callback&& callback) {
    std::shared_ptr<flags_changed_callback> old;
    std::unique_lock guard(lock);
    old = std::move(owner_callback);
    owner_callback = callback ? std::make_shared<flags_changed_callback>(std::move(callback))
                              : std::shared_ptr<flags_changed_callback>();
    const std::uint32_t now = flags;
    // The owner may let go of what the old callback touches once this returns, unless it is that call
    // itself that replaces it.
    call_done.wait(guard, [&] {
        return calling_thread == std::thread::id() || calling_thread == std::this_thread::get_id();
    });
    guard.unlock();
    old.reset(); // the old callback goes with no lock held
    return now;
}

void client_stream_socket::background::set_would_block(std::uint32_t mask) {
    {
        std::lock_guard guard(lock);
        flags |= mask & (sf::read_would_block | sf::write_would_block);
    }
    lower.post_flags_changed();
}

void client_stream_socket::background::post_flags_changed() {
    {
        std::lock_guard guard(lock);
        flags |= sf::posted_flags_changed;
    }
    lower.post_flags_changed();
}

// ---- socket-group thread

void client_stream_socket::background::pump() {
    coalesce(outgoing_records);
    send_records();
    receive_records();
    coalesce(received_data);

    const bool finish_was_set = engine.upper_input.ended;
    const std::uint32_t lower_flags = lower.flags();
    bool tell = false;
    std::shared_ptr<flags_changed_callback> to_call;
    {
        std::lock_guard guard(lock);
        tell = update_flags(lower_flags);
        if (tell) {
            to_call = owner_callback;
            if (to_call)
                calling_thread = std::this_thread::get_id();
        }
    }
    if (!finish_was_set && (!is_empty(engine.upper_input) || engine.upper_input.ended))
        engine.upper_input.notify();

    const bool want_write = !is_empty(outgoing_records);
    const bool want_read = !engine.lower_input.ended && coalesce(received_data) < read_step;
    const std::uint32_t mask = (want_read ? sf::read_would_block : 0u) | (want_write ? sf::write_would_block : 0u);
    if (mask != 0)
        lower.set_would_block(mask);

    if (to_call) {
        (*to_call)(flags_changed_parameters{});
        {
            std::lock_guard guard(lock);
            calling_thread = std::thread::id();
        }
        call_done.notify_all();
    }
}

void client_stream_socket::background::send_records() {
    const std::uint32_t lower_flags = lower.flags();
    if (lower_flags & (sf::write_finished | sf::finishing_write | sf::write_would_block))
        return;
    while (!is_empty(outgoing_records)) {
        string& head = outgoing_records.entries.front();
        const stream_write_result r =
            lower.write(array_const_ref<std::uint8_t>(reinterpret_cast<const std::uint8_t*>(head.data()), head.size()));
        if (r.count == 0)
            break;
        if (static_cast<std::int32_t>(r.count) < head.size()) {
            head.erase(0, static_cast<std::int32_t>(r.count));
            break;
        }
        outgoing_records.entries.pop_front();
    }
    if (outgoing_records.ended && is_empty(outgoing_records))
        lower.finish_write();
}

void client_stream_socket::background::receive_records() {
    if (lower.flags() & sf::read_would_block)
        return;
    ptls::chunk_pipe& input = engine.lower_input;
    while (!input.ended && coalesce(received_data) < read_step) {
        if (input.entries.empty())
            input.entries.emplace_back();
        string& head = input.entries.front();
        const std::int32_t old_size = head.size();
        head.resize(old_size + std::max<std::int32_t>(read_step, head.capacity() - old_size));
        const stream_read_result r = lower.read(
            array_ref<std::uint8_t>(reinterpret_cast<std::uint8_t*>(head.data()) + old_size, head.size() - old_size));
        head.resize(old_size + static_cast<std::int32_t>(r.count));
        if (r.status == stream_read_status::finished) {
            // The engine takes the last bytes first, so it has seen any close_notify among them when
            // the end is told apart from a tolerated end without one.
            if (r.count > 0)
                input.notify();
            peer_close_notify =
                engine.last_alert_received() == ptls::alert::warning(ptls::alert_description::close_notify);
            input.ended = true;
        }
        if (r.count > 0 || input.ended)
            input.notify();
        if (r.status == stream_read_status::would_block || r.status == stream_read_status::general || r.count == 0)
            break;
    }
}

bool client_stream_socket::background::update_flags(std::uint32_t lower_flags) {
    const std::uint32_t old = flags;
    flags &= ~sf::posted_flags_changed;
    if (lower_flags & sf::error) {
        flags |= sf::error;
    } else {
        if (engine.current_state() == engine_state::connected) {
            if (!engine.upper_input.ended) {
                if (is_empty(engine.upper_input) && !write_buffer.empty() &&
                    coalesce(outgoing_records) < max_waiting_records) {
                    // The written bytes move to the engine without copying.
                    engine.upper_input.entries.clear();
                    engine.upper_input.entries.push_back(std::move(write_buffer));
                    write_buffer = string();
                }
                engine.upper_input.ended = (flags & sf::finishing_write) && write_buffer.empty();
            }
            if (write_buffer.capacity() != write_buffer.size() || write_buffer.capacity() < write_buffer_size)
                flags &= ~sf::write_would_block;
        }
        if (!(flags & (socket_flags::end_of_stream_pending | sf::read_finished))) {
            if (read_buffer.empty() && !is_empty(received_data)) {
                read_buffer = std::move(received_data.entries.front());
                received_data.entries.pop_front();
            }
            if (received_data.ended && is_empty(received_data))
                flags |= socket_flags::end_of_stream_pending |
                         (peer_close_notify ? socket_flags::close_notify_received : 0);
        }
        if (!read_buffer.empty() || (flags & (socket_flags::end_of_stream_pending | sf::read_finished)))
            flags &= ~sf::read_would_block;
        if ((lower_flags & sf::write_finished) && (flags & sf::finishing_write) && outgoing_records.ended &&
            is_empty(outgoing_records)) {
            flags &= ~sf::finishing_write;
            flags |= sf::write_finished;
        }
    }
    return owner_callback && ((old ^ flags) & public_flags) != 0;
}

void client_stream_socket::background::tls_state_changed() {
    const engine_state state = engine.current_state();
    if (auto s = incident::log_debug(KREL_LOCATION, instance_name)) {
        s.message("krel::network::low_latency::tls::client_stream_socket::background::tls_state_changed");
        s.add_field("TLS State", ptls::client2::state_name(state));
    }
    // A change while no message is installed is reported by the next delivery, which reads the state.
    engine.state_message = make_message([this] { tls_state_changed(); });

    switch (state) {
    case engine_state::received_server_hello_done:
        if (certificate_operation.empty())
            start_certificate_verification(make_shared<const array<string>>(engine.peer_certificates()));
        break;
    case engine_state::connected:
        lower.post_flags_changed();
        break;
    case engine_state::error: {
        // The alert the engine queued goes out before the failure stops the lower socket's traffic.
        send_records();
        error_stack errors;
        engine.append_errors(errors);
        lower.fail(std::move(errors));
        break;
    }
    default:
        break;
    }
}

string client_stream_socket::background::server_name(const certificate_async_operation::info& record) const {
    if (record.endpoints.remote.has_value())
        return record.endpoints.remote->host;
    return string();
}

void client_stream_socket::background::start_certificate_verification(shared_ptr<const array<string>> chain) {
    auto record = make_shared<certificate_async_operation::info>();
    record->endpoints = lower.endpoints();
    record->chain = std::move(chain);
    record->client_certificate_requested = engine.certificate_request() != nullptr;

    if (socket_options.certificate_verifier) {
        record->completion_dispatcher = dispatcher;
        record->completion_context = dispatcher ? dispatcher->owner_context()
                                                : shared_ptr<message::dispatcher::multi_thread_context>();
        record->completion = callback<void(shared_ptr<certificate_async_operation::info>)>(
            [this](shared_ptr<certificate_async_operation::info> r) { certificate_complete(std::move(r)); });
        certificate_operation.assign(record);
        if (!socket_options.verifier_dispatcher) {
            socket_options.certificate_verifier(certificate_async_operation(record));
            return;
        }
        shared_ptr<message::dispatcher::multi_thread_context> target =
            socket_options.verifier_dispatcher->owner_context();
        // The message owns the operation: run, it hands it to the verifier; destroyed unrun (a
        // dispatcher that is gone or cannot take posts from here), it rejects the server.
        auto_ptr<message> m = make_message(
            [verifier = socket_options.certificate_verifier,
             operation = std::make_shared<certificate_async_operation>(record)] {
                verifier(std::move(*operation));
            });
        if (target)
            target->post(std::move(m));
        return;
    }

    if (engine.server_certificate_check() == ptls::client2::certificate_check::none) {
        // Checking was switched off explicitly; the engine logged that when it started.
        record->trusted = true;
    } else if (socket_options.certificate_store) {
        const public_key_cryptography::x509::peer_chain_verdict verdict = check_server_chain(
            *record, socket_options.certificate_store.get(), socket_options.certificate_check_flags);
        record->trusted = verdict.trusted();
        record->failure = verdict.failure;
    } else {
        // No store of our own: the system's CA bundle decides (never trust blindly).
        record->trusted = engine.verify_server_chain();
        if (!record->trusted)
            record->failure = engine.server_chain_refusal();
    }
    if (record->trusted && record->client_certificate_requested && !socket_options.client_certificate &&
        socket_options.certificate_store) {
        const string host = server_name(*record);
        scoped_lock guard(socket_options.certificate_store->lock);
        record->client_certificate =
            public_key_cryptography::choose_client_certificate(&socket_options.certificate_store->store, host.view());
    }
    certificate_complete(std::move(record));
}

void client_stream_socket::background::certificate_complete(shared_ptr<certificate_async_operation::info> record) {
    if (!record->trusted) {
        // The same alert and text as the engine's own chain check gives for the cause; a verifier that
        // refused without one gets bad_certificate.
        namespace x509 = public_key_cryptography::x509;
        const x509::certificate_failure cause = record->failure;
        engine.fail_with_alert(ptls::alert::fatal(ptls::certificate_refusal_alert(cause)), KREL_LOCATION,
                               string_ref(cause == x509::certificate_failure::none
                                              ? "The certificate is not trusted"
                                              : x509::failure_text(cause)));
        return;
    }
    if (engine.certificate_request()) {
        shared_ptr<const ptls::private_certificate> chosen;
        if (record->client_certificate) {
            auto loaded = make_shared<ptls::private_certificate>();
            loaded->load(record->client_certificate);
            if (loaded->is_usable())
                chosen = std::move(loaded);
        }
        if (!chosen && socket_options.client_certificate && socket_options.client_certificate->is_usable())
            chosen = socket_options.client_certificate;
        if (chosen) {
            engine.set_client_certificate(std::move(chosen));
        } else if (auto s = incident::log_debug(KREL_LOCATION, instance_name)) {
            s.message("krel::network::low_latency::tls::client_stream_socket::background::tls_certificate_async_"
                      "operation_complete\nA TLS server did ask for a client certificate, but no appropriate one "
                      "was found.");
            if (record->endpoints.local.has_value())
                s.add_field("Local Address", *record->endpoints.local);
            if (record->endpoints.remote.has_value())
                s.add_field("Remote Address", *record->endpoints.remote);
            s.add_field("TLS Server Name", server_name(*record).view());
        }
    }
    engine.mark_peer_verified();
    engine.continue_handshake();
}

// ---- the owner's object

client_stream_socket::client_stream_socket(stream_socket lower, const ptls::client2::options& engine_options,
                                           const options& socket_options)
    : _background(required(lower), background_object::owner<background>::construct_fn(
                             [&lower, &engine_options, &socket_options](
                                 void* storage, const shared_ptr<message::dispatcher>& dispatcher) -> background* {
                                 return ::new (storage)
                                     background(std::move(lower), engine_options, socket_options, dispatcher);
                             })) {
    if (_background.get() == nullptr)
        throw_general_exception("_background.is_null()", KREL_LOCATION);
}

client_stream_socket::~client_stream_socket() {
    if (_background.get() != nullptr) {
        if (auto s = incident::log_debug(KREL_LOCATION))
            s.message("krel::network::low_latency::tls::client_stream_socket::~client_stream_socket");
    }
}

client_stream_socket::background& client_stream_socket::bg() const noexcept {
    return *_background.get();
}

void* client_stream_socket::query(const guid& id) {
    if (id == type_id)
        return this;
    return bg().lower.query(id);
}

stream_socket_flags client_stream_socket::flags() {
    return bg().get_flags();
}

stream_read_result client_stream_socket::read(array_ref<std::uint8_t> buffer) {
    return bg().read(buffer);
}

stream_write_result client_stream_socket::write(array_const_ref<std::uint8_t> data) {
    return bg().write(data);
}

stream_socket_flags client_stream_socket::finish_write() {
    return bg().finish_write();
}

stream_socket_flags client_stream_socket::set_flags_changed_callback(flags_changed_callback&& callback) {
    return bg().set_callback(std::move(callback));
}

void client_stream_socket::set_would_block(std::uint32_t mask) {
    bg().set_would_block(mask);
}

low_latency::endpoints client_stream_socket::endpoints() {
    return bg().lower.endpoints();
}

void client_stream_socket::get_errors(error_stack& out) {
    bg().lower.get_errors(out);
}

void client_stream_socket::fail(error_stack&& errors) {
    bg().lower.fail(std::move(errors));
}

void client_stream_socket::post_flags_changed() {
    bg().post_flags_changed();
}

void client_stream_socket::construct_object(background_object::holder& holder) {
    bg().lower.construct_object(holder);
}

void client_stream_socket::add_traffic_meter(const weak_ptr<traffic_meter>& meter) {
    bg().lower.add_traffic_meter(meter);
}

void client_stream_socket::remove_traffic_meter(const weak_ptr<traffic_meter>& meter) {
    bg().lower.remove_traffic_meter(meter);
}

stream_socket make_client_stream_socket(stream_socket lower, const ptls::client2::options& engine_options,
                                        const client_stream_socket::options& socket_options) {
    return stream_socket(std::make_unique<stream_socket::model<client_stream_socket>>(
        std::in_place, std::move(lower), engine_options, socket_options));
}

} // namespace krel::network::low_latency::tls
