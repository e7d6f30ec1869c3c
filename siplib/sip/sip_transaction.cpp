/*
 * Runs the SIP transaction state machines between a transaction user and a transport. A request
 * from the user gets a client record with timers, and responses matched by top Via branch and CSeq
 * method move it on; a received request gets a server record, against which retransmissions are
 * answered or absorbed. Reports to the user are posted through `_source` and not called directly.
 * `_clients` and `_servers` own the records while the key indexes hold plain pointers to them, so
 * a record must be ended through client_terminate() or server_terminate(), which clear both.
 */
#include "sip/sip_transaction.h"

#include <malloc.h>

#include <algorithm>
#include <string>

#include "krel_exception.h"
#include "krel_random_fortuna.h"
#include "krel_scoped_lock.h"
#include "krel_net_socket_error.h"
#include "krel_network_address.h"
#include "sip/sip_builders.h"
#include "sip/sip_error.h"

namespace Sip {

transaction_transport::~transaction_transport() = default;
// Doing nothing is enough for a transport that keeps no reference to the layer.
void transaction_transport::attach(transaction&) {}
void transaction_transport::detach(transaction&) {}

namespace {

// The RFC 3261 branch prefix.
constexpr char cookie[] = "z9hG4bK";
// Seven characters: sizeof also counts the terminating zero, which is taken off.
constexpr std::int32_t cookie_size = sizeof cookie - 1;

// Only the exact text "udp" counts. A request whose transport is still empty is thus treated as
// reliable, which keeps client_send() from arming a retransmission before the lookup has named a
// transport.
bool is_unreliable(const tree& message) noexcept { return attribute(message, "transport") == text_ref("udp"); }

// The first digit of the code, so "180" gives '1' and "486" gives '4'. A response without a code
// gives a zero character, which is neither '1' nor '2' and so is handled like a final failure by
// the state machines.
char response_class(const tree& response) noexcept {
    const text_ref code = attribute(response, "code");
    return code.empty() ? '\0' : code[0];
}

// The result refers into `message` and must not outlive it. Without a Via it is the shared null
// tree, which callers may read but not change.
const tree& top_via(const tree& message) noexcept {
    const tree& list = child(child(message, "Headers"), "Via-List");
    const std::int32_t i = list.find_node_index("Via");
    return i >= 0 ? list.nodes[i] : tree::null_tree();
}

text_ref branch_of(const tree& message) noexcept { return attribute(child(top_via(message), "Params"), "branch"); }

text_ref cseq_method(const tree& message) noexcept {
    return attribute(child(child(message, "Headers"), "CSeq"), "method");
}

text_ref header_param(const tree& message, text_ref header, text_ref name) noexcept {
    return attribute(child(child(child(message, "Headers"), header), "Params"), name);
}

const tree& header(const tree& message, text_ref name) noexcept { return child(child(message, "Headers"), name); }

bool is_method(const tree& message, text_ref method) noexcept { return attribute(message, "method") == method; }

// A header the source lacks is skipped without notice; create_cancel_request() relies on this for
// a request that has no routes.
void copy_header(tree& headers, const tree& from, text_ref name) {
    const tree& h = child(from, "Headers");
    const std::int32_t i = h.find_node_index(name);
    if (i >= 0)
        headers.add_node(h.nodes[i]);
}

bool is_sips_uri(const tree& request) noexcept {
    const text_ref uri = attribute(request, "uri");
    // The length is tested first so that the five-character slice stays inside the text. The
    // scheme is compared without regard to case, so "SIPS:bob@host" counts and "sip:bob@host" does
    // not.
    return uri.size() >= 5 && same_nocase(uri.sub(0, 5), "sips:");
}

// Debug and trace lines of the layer; the channels trace what actually went over the wire, these what
// the transaction user handed over or was handed.
inline constexpr krel::incident::scope transaction_scope{"SipTransaction"};

// The Debug line of a transaction step: the handler's name with the transaction's method and id, so a
// transaction can be followed through the log by its id alone.
void log_step(text_ref handler, text_ref method, std::uint32_t id,
              const krel::location& where = krel::location::current()) {
    if (auto s = transaction_scope.log_debug(where)) {
        s.message("krel::network::sip::transaction::%{}", handler);
        s.add_field("Method", method);
        s.add_field("Id", id);
    }
}

// The index keys: fields joined by a line feed, which none of them can hold once parsed.
void append_key_field(std::string& key, text_ref field) {
    key.append(field.data(), static_cast<std::size_t>(field.size()));
    // Ending each field, the last included, keeps different splits apart: "ab" and "c" give
    // "ab\nc\n", while "a" and "bc" give "a\nbc\n".
    key.push_back('\n');
}

// The method is part of the key because a CANCEL carries the branch of the INVITE it cancels, and
// their responses must reach different records. For an INVITE with branch z9hG4bKx the key is
// "INVITE\nz9hG4bKx\n"; the 2 in the reservation is for the two line feeds.
std::string client_key(text_ref branch, text_ref method) {
    std::string key;
    key.reserve(static_cast<std::size_t>(branch.size() + method.size()) + 2);
    append_key_field(key, method);
    append_key_field(key, branch);
    return key;
}

// RFC 3261 section 17.2.3: the branch, the sent-by of the top Via and the method, where an ACK is
// matched to the INVITE it acknowledges.
std::string server_key(text_ref method, text_ref branch, const tree& via) {
    // For example "INVITE\nz9hG4bKx\nhost.example\n5060\n". A Via without a port leaves an empty
    // last field, so it differs from one that spells out 5060.
    std::string key;
    append_key_field(key, method);
    append_key_field(key, branch);
    append_key_field(key, attribute(via, "host"));
    append_key_field(key, attribute(via, "port"));
    return key;
}

// Of an RFC 2543 request's identity, the parts an ACK shares with its INVITE and that set apart the
// requests of one peer: the rest is compared on the few candidates.
std::string legacy_key(const tree& request) {
    std::string key;
    append_key_field(key, header(request, "Call-ID").data.view());
    append_key_field(key, header_param(request, "From", "tag"));
    // Only the number is taken: the method is an attribute of the node, and it differs between an
    // INVITE and its ACK, which must end up under the same key.
    append_key_field(key, header(request, "CSeq").data.view());
    return key;
}

// A copy of the message whose nodes and values are blocks of their own (or of the node pool whose scope
// is open). A parsed message's pieces are carved from blocks the parser shares between messages, and a
// response built from a request shares the request's values: kept as it is, a stored response would
// keep the request's whole block alive until the transaction ends. Names are shared texts of the
// process-wide cache, never carved, and are taken as they are.
krel::auto_ptr<tree> unshared_copy(const tree& from) {
    krel::auto_ptr<tree> to(new tree(from.name));
    to->data = krel::xml::value_text(from.data.view());
    for (const krel::xml::attribute& a : from.attributes)
        to->attributes.append({a.name, krel::xml::value_text(a.value.view())});
    // Each child is copied by the same rule, so no value below the root stays tied to the source's
    // blocks either.
    for (const tree& node : from.nodes)
        to->nodes.append(unshared_copy(node));
    return to;
}

bool has_cookie(text_ref branch) noexcept {
    // The size test comes first because a shorter branch has no seven characters to look at. The
    // comparison is exact in case.
    return branch.size() >= cookie_size && text_ref(branch.data(), cookie_size) == text_ref(cookie);
}

// A fresh branch on the top Via, creating the Via when the message has none.
void set_new_branch(tree& request) {
    // child_add() goes down to the Via that is there or makes one, and the new value replaces a
    // branch left from an earlier use of the message.
    tree& via = child_add(child_add(child_add(request, "Headers"), "Via-List"), "Via");
    set_attribute(child_add(via, "Params"), "branch", transaction::make_branch().view());
}

// Host names are compared as bytes when a lookup target is searched for, so they are lowered
// first; bytes outside A to Z stay as they are.
void lower_ascii(krel::string& s) {
    for (char& c : s.mutable_view())
        if (c >= 'A' && c <= 'Z')
            c = static_cast<char>(c - 'A' + 'a');
}

} // namespace

// The transports a host offers, in the order they are tried. `current` moves forward only, and all
// transactions to the host share it, so a failover also decides where later requests go.
struct transaction::naptr_target {
    struct entry {
        krel::string transport;
        // The replacement name of the NAPTR record, or empty for a best-effort entry, which then
        // carries no SRV name into the request.
        krel::string dns_srv_name;
    };
    krel::string host;
    std::vector<entry> transports;
    std::size_t current = 0;
    // Set while the NAPTR lookup runs. A null handle tells start_client_transaction() that a
    // transport can be chosen at once; otherwise the request waits for dns_naptr_done().
    krel::handle2 query;

    void add_best_effort(text_ref uri) {
        if (uri.size() >= 5 && same_nocase(uri.sub(0, 5), "sips:")) {
            transports.push_back({"tls", {}});
            return;
        }
        // "tls+sip:" is a text of its own and not equal to "tls", so selected() does not take it
        // for a "sips:" request.
        for (const char* t : {"udp", "tcp", "tls+sip:"})
            transports.push_back({t, {}});
    }

    // The entry a request goes by: the current one, except that a "sips:" request skips clear-text
    // entries (RFC 3263 section 4.1: SIPS is resolved to TLS only); `transports.size()` when no TLS
    // entry is left for it.
    std::size_t selected(const tree& request) const noexcept {
        // With udp, tcp and tls entries and `current` at 0, a "sip:" request gets 0 and a "sips:"
        // request gets 2. The scan starts at `current`, so entries already given up are not
        // offered again.
        std::size_t i = current;
        if (is_sips_uri(request))
            while (i < transports.size() && transports[i].transport.view() != text_ref("tls"))
                ++i;
        return i;
    }

    void apply(tree& request) {
        // The list is filled here on first use when DNS gave nothing, with the scheme of that
        // first request deciding which entries the host gets.
        if (transports.empty())
            add_best_effort(attribute(request, "uri"));
        const std::size_t i = selected(request);
        // Reached by a "sips:" request when the list holds no further "tls" entry, for instance
        // one made of best-effort entries for a "sip:" request. It still goes by TLS, without an
        // SRV name.
        if (i == transports.size()) {
            set_attribute(request, "transport", "tls");
            request.attributes.remove(text_ref("dns-srv-name"));
            return;
        }
        set_attribute(request, "transport", transports[i].transport.view());
        // After a failover the request may still carry the SRV name of the entry before, which
        // belongs to another transport, so it is removed when the new entry has none.
        if (transports[i].dns_srv_name.empty())
            request.attributes.remove(text_ref("dns-srv-name"));
        else
            set_attribute(request, "dns-srv-name", transports[i].dns_srv_name.view());
    }
};

// Held through a unique_ptr, so its address stays the same while `_clients` changes, and
// `_client_keys` can point to it until client_terminate() removes both.
struct transaction::client_record {
    client_record(id_type i, const krel::shared_ptr<krel::message::dispatcher>& d)
        : id(i), retransmit_timer(d), timeout_timer(d) {}
    client_state state = client_state::trying;
    id_type id;
    // Kept for the whole transaction: retransmissions, the ACK, a CANCEL and a move to another
    // transport are all made from it.
    tree request;
    // Its entry in the layer's index: the request's CSeq method and top Via branch, which never change
    // once it is stored.
    std::string key;
    // The ACK of a 3xx to 6xx, stored so that a repeated final response can be answered again with
    // the same message.
    krel::auto_ptr<tree> ack;
    naptr_target* target = nullptr; // owned by the layer
    tree_callback on_response;
    krel::auto_ptr<krel::message> error; // posted at most once
    // Points into the message that `error` owns, so it may be written only while `error` is still
    // set, just before posting. Once the message is posted, `error` is empty, and that is how
    // later code sees that the user was already told.
    krel::shared_ptr<const krel::error_stack>* error_slot = nullptr;
    // The current delay of the retransmission timer, from which the next one is worked out.
    std::int32_t interval = 0;
    // Two separate sources, so that retransmission can be stopped while the time limit keeps
    // running, and the other way round.
    krel::message::source retransmit_timer;
    krel::message::source timeout_timer;
};

// What an RFC 2543 request is matched by beyond its index key (RFC 3261 section 17.2.3, last paragraphs).
struct transaction::legacy_identity {
    krel::string uri;
    krel::string from_tag;
    // The To tag the request itself came with. An ACK is compared with the To tag of the stored
    // response instead, as the answering side may have added one.
    krel::string to_tag;
    krel::auto_ptr<tree> call_id;
    krel::auto_ptr<tree> cseq;
    krel::auto_ptr<tree> via;
};

// A server transaction keeps no copy of its request: for the 32 s of Timer J (or H) it only absorbs
// retransmissions, for which its key, where the request came from and its last response suffice.
struct transaction::server_record {
    server_record(id_type i, const krel::shared_ptr<krel::message::dispatcher>& d)
        : id(i), retransmit_timer(d), timeout_timer(d) {}
    server_state state = server_state::trying;
    id_type id;
    // Noted here because the request is not kept. It decides whether a final answer leaves the
    // record waiting for retransmissions or ends it at once.
    bool unreliable = false;
    krel::string method;
    // The request's "transport", "host" and "port": the destination whose failures concern it.
    krel::string transport;
    krel::string host;
    krel::string port;
    // Its entry in `_server_keys` or, with `legacy` set, in `_legacy_server_keys`.
    std::string key;
    std::unique_ptr<legacy_identity> legacy;
    krel::auto_ptr<tree> response;
    krel::auto_ptr<krel::message> error;
    krel::shared_ptr<const krel::error_stack>* error_slot = nullptr;
    std::int32_t interval = 0;
    krel::message::source retransmit_timer;
    krel::message::source timeout_timer;
    // Its links in the layer's list of transactions that only absorb retransmissions.
    bool absorbing = false;
    server_record* absorbing_prev = nullptr;
    server_record* absorbing_next = nullptr;
};

class transaction::timer_message final : public krel::message {
public:
    // Carries an id and not a record: the handler looks the id up and does nothing when the
    // transaction is gone. The layer pointer is plain, so no timer may outlive the layer.
    timer_message(transaction* layer, timer_op op, id_type id) : _layer(layer), _op(op), _id(id) {}
    void run() override { (_layer->*_op)(_id); }

private:
    transaction* _layer;
    timer_op _op;
    id_type _id;
};

class transaction::delivery_message final : public krel::message {
public:
    // Holds its own copy of the callback and owns the message, so a delivery still reaches the
    // user after its transaction has ended, as happens with the final response over a reliable
    // transport.
    delivery_message(tree_callback to, id_type id, krel::auto_ptr<tree> m)
        : _to(std::move(to)), _id(id), _message(std::move(m)) {}
    void run() override { _to(_id, std::move(_message)); }

private:
    tree_callback _to;
    id_type _id;
    krel::auto_ptr<tree> _message;
};

class transaction::error_message final : public krel::message {
public:
    // Made when the transaction starts, with `_error` left empty; whoever reports the failure
    // fills it through `error_slot` and then posts the message.
    error_message(error_callback to, id_type id) : _to(std::move(to)), _id(id) {}
    void run() override { _to(_id, _error); }
    krel::shared_ptr<const krel::error_stack> _error;

private:
    error_callback _to;
    id_type _id;
};

transaction::transaction(krel::shared_ptr<transaction_transport> transport)
    : _transport(std::move(transport)), _source(_transport->dispatcher()) {
    // One stack serves all timeouts: it is built once and shared by the reports, which take it as
    // const.
    auto stack = krel::make_shared<krel::error_stack>();
    stack->push(sip_error::make(sip_error::transaction_timed_out), krel::location::current());
    _timed_out = std::move(stack);
    // Attaching comes last, when the members that an incoming message or error would use are
    // ready.
    _transport->attach(*this);
}

transaction::~transaction() {
    // Detaching comes first, so that the transport has let go of the layer before its records are
    // taken apart.
    _transport->detach(*this);
    // Records first (their timers go with them), then the source cancels every undelivered report.
    while (!_clients.empty())
        client_terminate(*std::prev(_clients.end())->second);
    while (!_servers.empty())
        server_terminate(*std::prev(_servers.end())->second);
    _source.cancel_all();
}

// -- shared helpers ----------------------------------------------------------------------------------

transaction::id_type transaction::next_id(id_type& counter) noexcept {
    // The value before the increment is handed out. When the largest one is given, the increment
    // wraps to 0 and the counter moves on to 1, so a transaction in progress does not get the id
    // that marks a stray ACK.
    const id_type id = counter++;
    // 0 marks an ACK outside any transaction; a wrapped counter skips it.
    if (counter == 0)
        counter = 1;
    return id;
}

transaction::client_record* transaction::find_client(id_type id) const noexcept {
    const auto it = _clients.find(id);
    return it == _clients.end() ? nullptr : it->second.get();
}

transaction::server_record* transaction::find_server(id_type id) const noexcept {
    const auto it = _servers.find(id);
    return it == _servers.end() ? nullptr : it->second.get();
}

transaction::client_record* transaction::find_client_transaction(text_ref branch, text_ref method) const {
    // Several transactions may share a key, for instance two CANCELs made for one INVITE, whose
    // branch and method are the same. The lowest id wins, so the choice does not depend on the
    // order inside the index.
    const auto [first, last] = _client_keys.equal_range(client_key(branch, method));
    client_record* oldest = nullptr;
    for (auto it = first; it != last; ++it)
        if (!oldest || it->second->id < oldest->id)
            oldest = it->second;
    return oldest;
}

transaction::server_record* transaction::find_server_transaction(const tree& request) const {
    const text_ref branch = branch_of(request);
    const bool ack = is_method(request, "ACK");
    const tree& via = top_via(request);
    if (has_cookie(branch)) {
        // An ACK is looked up under "INVITE" because no server record is ever made for an ACK.
        // Branches with the cookie have at most one record per key, so the first hit is the
        // answer.
        const auto it = _server_keys.find(server_key(ack ? text_ref("INVITE") : attribute(request, "method"), branch, via));
        return it == _server_keys.end() ? nullptr : it->second;
    }
    // RFC 2543 peers: the request's identity is its URI, tags, Call-ID, CSeq and top Via.
    const auto [first, last] = _legacy_server_keys.equal_range(legacy_key(request));
    server_record* oldest = nullptr;
    for (auto it = first; it != last; ++it) {
        server_record& s = *it->second;
        const legacy_identity& l = *s.legacy;
        // The cheap comparisons stand first and the whole nodes after them. These parts hold for a
        // retransmission and for an ACK alike; the To tag and the CSeq are judged separately
        // below.
        if (l.uri.view() != attribute(request, "uri") || l.from_tag.view() != header_param(request, "From", "tag") ||
            !(*l.call_id == header(request, "Call-ID")) || !(*l.via == via))
            continue;
        bool matches;
        if (ack) {
            // The ACK carries the To tag of the response it acknowledges, and its own CSeq method; only
            // an INVITE is acknowledged.
            const text_ref to_tag = s.response ? header_param(*s.response, "To", "tag") : text_ref();
            matches = s.method.view() == text_ref("INVITE") && header_param(request, "To", "tag") == to_tag &&
                      l.cseq->data == header(request, "CSeq").data;
        } else {
            // A retransmission repeats the request as it was, so the To tag is the request's own
            // and the whole CSeq, method included, must agree.
            matches = l.to_tag.view() == header_param(request, "To", "tag") && *l.cseq == header(request, "CSeq");
        }
        if (matches && (!oldest || s.id < oldest->id))
            oldest = &s;
    }
    return oldest;
}

// Posting means the user's handler runs after the current step has finished, and it may call back
// into the layer without meeting a half-changed record. Deliveries from one source are also what
// the destructor cancels in one go.
void transaction::deliver(const tree_callback& to, id_type id, krel::auto_ptr<tree> message) {
    _source.post(krel::auto_ptr<krel::message>(new delivery_message(to, id, std::move(message))));
}

// Adds a message to the timer without removing one that is already pending, so callers cancel
// first wherever an older one may still be waiting.
void transaction::arm(krel::message::source& timer, std::int32_t delay_ms, timer_op op, id_type id) {
    timer.post_delayed(krel::auto_ptr<krel::message>(new timer_message(this, op, id)), delay_ms);
}

void transaction::send(krel::auto_ptr<tree> message) { _transport->do_send(std::move(message)); }

// The transport takes ownership of what it sends, so anything that may be sent again goes out as a
// copy.
void transaction::send_copy(const tree& message) { send(krel::auto_ptr<tree>(new tree(message))); }

// The result is 23 characters long: the seven of the cookie, which the initialiser spells out, and
// 16 drawn from letters and digits. The array has no terminating zero, hence the explicit length
// at the end.
krel::stable_array<char> transaction::make_branch() {
    static constexpr char alphabet[] = "abcdefghijklmnopqrstuvwxyzABCDEFGHIJKLMNOPQRSTUVWXYZ0123456789";
    char value[23] = {'z', '9', 'h', 'G', '4', 'b', 'K'};
    {
        // The generator is shared beyond this layer, so its lock is held for the whole draw and
        // released before the text is built.
        auto& shared = krel::random::uniform::shared_generator();
        krel::scoped_lock lock(shared.lock);
        for (std::size_t i = cookie_size; i < sizeof value; ++i)
            value[i] = alphabet[shared.value(61)];
    }
    return krel::stable_array<char>(text_ref(value, static_cast<std::int32_t>(sizeof value)));
}

text_ref transaction::client_state_name(client_state state) noexcept {
    switch (state) {
    case client_state::invite_calling:
        return "CtransInviteCalling";
    case client_state::invite_proceeding:
        return "CtransInviteProceeding";
    case client_state::invite_accepted:
        return "CtransInviteAccepted";
    case client_state::invite_completed:
        return "CtransInviteCompleted";
    case client_state::trying:
        return "CtransTrying";
    case client_state::proceeding:
        return "CtransProceeding";
    case client_state::completed:
        return "CtransCompleted";
    }
    // Reached only for a value outside the enumeration; the switch names every state and has no
    // default, which lets a compiler point out a state added later.
    return {};
}

// -- client transactions -----------------------------------------------------------------------------

transaction::id_type transaction::start_client_transaction(krel::auto_ptr<tree> request, tree_callback on_response,
                                                           error_callback on_error) {
    // Traced before a branch is set or credentials are handled, so the trace shows the request as
    // the user gave it.
    if (request)
        trace_message(trace_direction::sent, *request, transaction_scope);
    // The checks throw before an id is taken or a record stored, so a refused call leaves the
    // layer unchanged.
    if (!on_response || !on_error)
        throw krel::general_exception("sip::layer::transaction::start_client_transaction: Missing callback");
    if (!request)
        throw krel::general_exception("sip::layer::transaction::start_client_transaction: Missing request");
    // A CANCEL keeps the branch of its INVITE, which create_cancel_request() copied along with the
    // Via, since the peer finds the INVITE by it.
    if (!is_method(*request, "CANCEL"))
        set_new_branch(*request);
    message_authenticate(*request);
    id_type id = next_id(_next_client);
    // Past a wrap of the counter, an id still in use is passed over.
    while (_clients.count(id))
        id = next_id(_next_client);
    auto record = std::make_unique<client_record>(id, _source.get_dispatcher());
    record->state = is_method(*request, "INVITE") ? client_state::invite_calling : client_state::trying;
    const text_ref given = attribute(*request, "transport");
    // "auto" is turned into an empty transport, so both ways of leaving the choice open take the
    // path below.
    if (given.size() == 4 && same_nocase(given, "auto"))
        set_attribute(*request, "transport", "");
    if (attribute(*request, "transport").empty()) {
        const krel::network::address host = krel::network::address::parse(attribute(*request, "host"), 0, false);
        if (host.ipv4 != 0 || host.has_ipv6()) {
            if (auto s = transaction_scope.log_debug(KREL_LOCATION)) {
                s.message("krel::network::sip::transaction::start_client_transaction\nUnspecified transport and host "
                          "is an IP address.\nSkipping DNS NAPTR query and using default transport UDP.");
                s.add_field("Method", attribute(*request, "method"));
                s.add_field("Host", attribute(*request, "host"));
            }
            set_attribute(*request, "transport", "udp");
        } else {
            krel::string name(attribute(*request, "host"));
            lower_ascii(name);
            naptr_target* target = nullptr;
            // Requests to the same host share one target, whether its lookup is running or
            // finished, so a host is asked for once and a failover found by one request helps the
            // next.
            for (const auto& t : _naptr_targets)
                if (t->host.view() == name.view()) {
                    target = t.get();
                    break;
                }
            if (!target) {
                // Targets are held through unique_ptr because the DNS request and the client
                // records keep plain pointers to them, which have to survive the growth of the
                // vector.
                _naptr_targets.push_back(std::make_unique<naptr_target>());
                target = _naptr_targets.back().get();
                target->host = name;
                if (krel::network::dns::client* dns = _transport->dns_client()) {
                    krel::auto_ptr<krel::network::dns::request> r(new krel::network::dns::request);
                    r->name = name;
                    r->context = reinterpret_cast<std::uintptr_t>(target);
                    target->query = dns->query_naptr(
                        std::move(r), krel::network::dns::client::result_callback<krel::network::dns::naptr::record>(
                                          [this](auto r, auto records) { dns_naptr_done(std::move(r), std::move(records)); }));
                }
                if (auto s = transaction_scope.log_debug(KREL_LOCATION)) {
                    s.message(target->query ? text_ref("krel::network::sip::transaction::start_client_transaction\n"
                                                       "Querying DNS NAPTR record for '%{}'.")
                                            : text_ref("krel::network::sip::transaction::start_client_transaction\n"
                                                       "Cannot initiate DNS SRV query for '%{}'. Using best effort "
                                                       "transport(s)."),
                              name.view());
                    s.add_field("Method", attribute(*request, "method"));
                }
                // No lookup could be started, so nothing will call dns_naptr_done() for this host
                // and the list must be filled right here.
                if (!target->query)
                    target->add_best_effort(attribute(*request, "uri"));
            }
            record->target = target;
            // With a lookup still running the transport stays empty: client_send() then sends
            // nothing, and dns_naptr_done() finds the record by that empty transport.
            if (!target->query)
                target->apply(*request);
        }
    }
    record->request = *request;
    // Computed from the stored request, after the branch is final, since the same text is needed
    // to find the entry again when the transaction ends.
    record->key = client_key(branch_of(record->request), cseq_method(record->request));
    record->on_response = std::move(on_response);
    // Allocated up front, so that reporting a failure later only has to fill the slot and post.
    auto* error = new error_message(std::move(on_error), id);
    record->error_slot = &error->_error;
    record->error = krel::auto_ptr<krel::message>(error);
    client_record& c = *record;
    // The record is stored and indexed before anything is sent, so a response or a transport error
    // that comes back during the send finds it.
    _clients[id] = std::move(record);
    _client_keys.emplace(c.key, &c);
    client_send(c, std::move(request));
    // Looked up again: a transport that fails at once may already have ended the transaction.
    if (auto s = transaction_scope.log_debug(KREL_LOCATION)) {
        const client_record* at = find_client(id);
        s.message("krel::network::sip::transaction::start_client_transaction");
        s.add_field("Method", at ? attribute(at->request, "method") : text_ref());
        s.add_field("Id", id);
    }
    return id;
}

// Uses the layer's common handlers as they are set at this moment; the record keeps copies, so
// changing them later does not affect this transaction.
transaction::id_type transaction::start_client_transaction(krel::auto_ptr<tree> request) {
    return start_client_transaction(std::move(request), response_handler, response_error);
}

void transaction::client_send(client_record& c, krel::auto_ptr<tree> request) {
    if (is_unreliable(*request)) {
        // Retransmission starts at T1 and is armed only for UDP; a reliable transport repeats lost
        // data itself. An INVITE and other requests get different handlers because their intervals
        // grow differently.
        c.interval = transaction_timers::t1;
        arm(c.retransmit_timer, c.interval,
            c.state == client_state::invite_calling ? &transaction::client_invite_retransmit
                                                    : &transaction::client_retransmit,
            c.id);
    }
    // No transport yet (the destination is still being looked up): nothing to send or time.
    if (attribute(*request, "transport").empty())
        return;
    send(std::move(request));
    arm(c.timeout_timer, transaction_timers::timeout, &transaction::client_timeout, c.id);
}

void transaction::client_acknowledge(client_record& c, const tree& response) {
    // The ACK is stored in the record by make_ack() and a copy is sent, so the stored one can
    // answer each repetition of the final response.
    make_ack(c.ack, c.request, response);
    message_authenticate(*c.ack);
    send_copy(*c.ack);
}

// Moves a client transaction on by its state and the class of the response. For an INVITE, a
// provisional response leads to proceeding, a 2xx to accepted and the rest to completed; other
// requests go through trying and proceeding to completed.
void transaction::client_response(client_record& c, krel::auto_ptr<tree> response) {
    log_step(client_state_name(c.state), attribute(c.request, "method"), c.id);
    const char kind = response_class(*response);
    const bool unreliable = is_unreliable(c.request);
    switch (c.state) {
    case client_state::invite_calling:
    case client_state::invite_proceeding:
        if (c.state == client_state::invite_calling) {
            // The limit applies only until the peer shows a sign of life. After a 1xx an INVITE
            // may ring for as long as the user lets it, so no timer is armed again here.
            c.timeout_timer.cancel_all(); // Timer B
            // After a 3xx to 6xx, Timer A stops once the ACK went out.
            if (kind == '1' || kind == '2')
                c.retransmit_timer.cancel_all(); // Timer A
        }
        if (kind == '1') {
            c.state = client_state::invite_proceeding;
            deliver(c.on_response, c.id, std::move(response));
        } else if (kind == '2') {
            c.state = client_state::invite_accepted;
            deliver(c.on_response, c.id, std::move(response));
            arm(c.timeout_timer, transaction_timers::timeout, &transaction::client_timeout, c.id); // Timer M
        } else {
            // The state changes before the ACK goes out, and the response is handed on after the
            // ACK was made from it, because deliver() takes the response away.
            c.state = client_state::invite_completed;
            client_acknowledge(c, *response);
            deliver(c.on_response, c.id, std::move(response));
            // Over a reliable transport the ACK is not lost on the way, so no repeated response
            // has to be waited for and the record can go.
            if (!unreliable) {
                client_terminate(c);
                return;
            }
            c.retransmit_timer.cancel_all();
            arm(c.timeout_timer, transaction_timers::invite_wait, &transaction::client_end, c.id); // Timer D
        }
        return;
    case client_state::invite_accepted:
        // Every 2xx, retransmitted or from another fork, goes to the user; anything else is stale.
        if (kind == '2')
            deliver(c.on_response, c.id, std::move(response));
        return;
    case client_state::invite_completed:
        // A repeated final response means the peer did not see the ACK, so it is sent again. The
        // user has had this response already and is not told twice.
        if (kind != '1' && kind != '2' && c.ack)
            send_copy(*c.ack);
        return;
    case client_state::trying:
    case client_state::proceeding:
        if (kind == '1') {
            // The overall limit goes on running here, unlike for an INVITE: a provisional response
            // to another request only makes client_retransmit() slow down to T2.
            c.state = client_state::proceeding;
            deliver(c.on_response, c.id, std::move(response));
            return;
        }
        c.state = client_state::completed;
        c.timeout_timer.cancel_all();
        c.retransmit_timer.cancel_all();
        deliver(c.on_response, c.id, std::move(response));
        if (!unreliable) {
            client_terminate(c);
            return;
        }
        // The record stays for T4 to swallow late copies of the response, then client_end()
        // removes it without a report.
        arm(c.timeout_timer, transaction_timers::t4, &transaction::client_end, c.id); // Timer K
        return;
    // A copy of the final response is dropped; the user already has the first one.
    case client_state::completed:
        return;
    }
}

void transaction::client_invite_retransmit(id_type id) {
    client_record* found = find_client(id);
    if (!found)
        return;
    client_record& c = *found;
    log_step("CtransInviteRetransmit", attribute(c.request, "method"), id);
    send_copy(c.request);
    // Doubles without an upper bound: copies go out at T1, 3 T1 and 7 T1 after the first send. The
    // first response or the timeout ends the series.
    c.interval *= 2;
    arm(c.retransmit_timer, c.interval, &transaction::client_invite_retransmit, id);
}

void transaction::client_retransmit(id_type id) {
    client_record* found = find_client(id);
    if (!found)
        return;
    client_record& c = *found;
    log_step("CtransRetransmit", attribute(c.request, "method"), id);
    send_copy(c.request);
    // While no response has come the delay doubles up to T2, and once the state is proceeding it
    // is T2 flat. The new delay applies from this point; a timer that was already running when the
    // 1xx arrived is not shortened or extended.
    c.interval = c.state == client_state::trying ? std::min(c.interval * 2, transaction_timers::t2)
                                                 : transaction_timers::t2;
    arm(c.retransmit_timer, c.interval, &transaction::client_retransmit, id);
}

void transaction::client_report_timeout(client_record& c) {
    // An empty `error` means that the report has been posted and `error_slot` may no longer be
    // used.
    if (!c.error)
        return;
    *c.error_slot = _timed_out;
    _source.post(std::move(c.error));
}

void transaction::client_timeout(id_type id) {
    client_record* found = find_client(id);
    if (!found)
        return;
    client_record& c = *found;
    log_step("CtransTimeout", attribute(c.request, "method"), id);
    // Silence over UDP may only mean that UDP does not get through, so the next transport of the
    // host is tried before the user hears of a timeout. Over a reliable transport the timeout is
    // final.
    if (is_unreliable(c.request) && client_next_target(c))
        return;
    // Timer M ends an accepted INVITE silently: the 2xx already told the user the outcome.
    if (c.state != client_state::invite_accepted)
        client_report_timeout(c);
    client_terminate(c);
}

void transaction::client_end(id_type id) {
    // Ends the waits of Timer D and Timer K. The user already has the final response, so nothing
    // is reported.
    if (client_record* c = find_client(id))
        client_terminate(*c);
}

// Moves a request that got no response yet to another transport of its host and starts it again;
// false means there is nothing left to try. Requests with a given transport or an IP address as
// host have no target and do not move.
bool transaction::client_next_target(client_record& c) {
    if ((c.state != client_state::invite_calling && c.state != client_state::trying) || !c.target)
        return false;
    naptr_target& t = *c.target;
    const std::size_t used = t.selected(c.request);
    // `current` advances only if this request used the selected entry. With udp, tcp and tls+sip:
    // and `current` at 0, a failed udp request moves it to 1 and goes by tcp; a second udp request
    // failing later finds tcp selected and simply follows, without skipping it.
    if (used < t.transports.size() && attribute(c.request, "transport") == t.transports[used].transport.view()) {
        // The next entry this request may use; a "sips:" request passes over clear-text ones.
        std::size_t next = used + 1;
        if (is_sips_uri(c.request))
            while (next < t.transports.size() && t.transports[next].transport.view() != text_ref("tls"))
                ++next;
        if (next >= t.transports.size())
            return false;
        t.current = next;
    } else if (used >= t.transports.size()) {
        return false;
    }
    t.apply(c.request);
    // The timers of the failed attempt are cleared because client_send() arms new ones and starts
    // the interval at T1 again.
    c.retransmit_timer.cancel_all();
    c.timeout_timer.cancel_all();
    client_send(c, krel::auto_ptr<tree>(new tree(c.request)));
    return true;
}

void transaction::dns_naptr_done(krel::auto_ptr<krel::network::dns::request> request,
                                 krel::auto_ptr<krel::array<krel::network::dns::naptr::record>> records) {
    auto* target = reinterpret_cast<naptr_target*>(request->context);
    // Clearing the handle marks the lookup as done, so later requests to this host choose a
    // transport at once.
    target->query = {};
    if (records) {
        if (auto s = transaction_scope.log_debug(KREL_LOCATION)) {
            s.message("krel::network::sip::layer::transaction::DnsNaptrDone\nDNS NAPTR query provided the following "
                      "records:");
            for (const krel::network::dns::naptr::record& r : *records) {
                s.message("\n%{}", r.protocol.view());
                for (const krel::string& service : r.services)
                    s.message("+%{}", service.view());
                s.message(": %{}", r.replacement.view());
            }
        }
    }
    if (records)
        for (const krel::network::dns::naptr::record& r : *records) {
            // Only records with a plain replacement name are used; one that needs a regular
            // expression applied is passed over.
            if (!r.regexp.empty())
                continue;
            const auto has = [&](const char* service) {
                for (const krel::string& s : r.services)
                    if (same_nocase(s.view(), service))
                        return true;
                return false;
            };
            if (r.protocol.size() == 3 && same_nocase(r.protocol.view(), "SIP")) {
                // "SIP+D2U" becomes udp, "SIP+D2T" becomes tcp and "SIPS+D2T" becomes tls. A
                // record that offers both services for SIP counts as udp only, and other protocols
                // add nothing.
                if (has("D2U"))
                    target->transports.push_back({"udp", r.replacement});
                else if (has("D2T"))
                    target->transports.push_back({"tcp", r.replacement});
            } else if (r.protocol.size() == 4 && same_nocase(r.protocol.view(), "SIPS") && has("D2T")) {
                target->transports.push_back({"tls", r.replacement});
            }
        }
    // By id, oldest first: a send may end other transactions under the loop.
    std::vector<id_type> waiting;
    // An empty transport marks a request that was never sent. Those that already have one are left
    // alone, although they may share the target.
    for (const auto& [id, c] : _clients)
        if (c->target == target && attribute(c->request, "transport").empty())
            waiting.push_back(id);
    for (const id_type id : waiting) {
        client_record* found = find_client(id);
        // Checked again for every id, because a send earlier in the loop may have ended this
        // transaction or given it a transport.
        if (!found || !attribute(found->request, "transport").empty())
            continue;
        client_record& c = *found;
        // Said once at most: apply() fills the empty list for the first waiting request, so the
        // test fails for the others.
        if (target->transports.empty())
            if (auto s = transaction_scope.log_debug(KREL_LOCATION))
                s.message("krel::network::sip::layer::transaction::DnsNaptrDone\nDNS NAPTR record for '%{}' is "
                          "unusable or not available.\nUsing best effort transport(s).",
                          target->host.view());
        target->apply(c.request);
        client_send(c, krel::auto_ptr<tree>(new tree(c.request)));
    }
}

void transaction::receive_error(krel::auto_ptr<transport_error_info> info) {
    if (!info)
        return;
    // The three texts must agree with one of the failed destinations, where the host may be given
    // either as the address or as the name it was resolved from.
    const auto concerns = [&](text_ref transport, text_ref host, text_ref port) {
        if (transport != info->transport.view())
            return false;
        for (const name_record& r : info->destinations)
            if ((r.host.view() == host || r.host_name.view() == host) && r.port.view() == port)
                return true;
        return false;
    };
    krel::shared_ptr<const krel::error_stack> shared;
    // Built when the first report needs it and then shared by all of them. Whether it exists is
    // also read further down as the sign that someone was told.
    const auto stack = [&] {
        if (!shared) {
            auto copy = krel::make_shared<krel::error_stack>();
            copy->append(info->errors.entries());
            shared = std::move(copy);
        }
        return shared;
    };
    const auto concerns_request = [&](const tree& request) {
        return concerns(attribute(request, "transport"), attribute(request, "host"), attribute(request, "port"));
    };
    // A server transaction is only told and stays in place, since its own timers end it. One whose
    // error was posted before is skipped.
    for (auto it = _servers.rbegin(); it != _servers.rend(); ++it) {
        server_record& s = *it->second;
        if (!s.error || !concerns(s.transport.view(), s.host.view(), s.port.view()))
            continue;
        *s.error_slot = stack();
        _source.post(std::move(s.error));
    }
    // Read before the clients are handled, so it speaks of server transactions alone. If one of
    // them was told, the clients are failed as well and not moved to another transport.
    const bool told_server = static_cast<bool>(shared);
    // Only a connection that could not be made or a channel known to be dead justifies another
    // transport. Unlike after a timeout, this also holds for requests over a reliable transport.
    const bool may_fail_over = info->errors.contains(sip_error::make(sip_error::transport_dead_channel)) ||
                               info->errors.contains(krel::network::socket_error::make_error_code(
                                   krel::network::socket_error::cannot_connect));
    bool failed_over = false;
    // Newest first, by id: a failover's send may end other transactions under the loop.
    std::vector<id_type> concerned;
    for (auto it = _clients.rbegin(); it != _clients.rend(); ++it)
        if (concerns_request(it->second->request))
            concerned.push_back(it->first);
    for (const id_type id : concerned) {
        client_record* found = find_client(id);
        // The request is compared again because a failover made for an earlier id may have changed
        // or ended it, and the error then no longer concerns it.
        if (!found || !concerns_request(found->request))
            continue;
        client_record& c = *found;
        if (!told_server && may_fail_over && client_next_target(c)) {
            failed_over = true;
            continue;
        }
        if (c.error) {
            *c.error_slot = stack();
            _source.post(std::move(c.error));
        }
        client_terminate(c);
    }
    // The general handler is left out only when every report was avoided by a failover. An error
    // that concerned no transaction at all still reaches it.
    if (transport_error && (shared || !failed_over)) {
        _source.post(make_owned_delivery(transport_error, std::move(info)));
    }
}

void transaction::channel_addresses_changed(krel::auto_ptr<transport_channel_addresses_info> info) {
    if (transport_channel_addresses_changed && info)
        _source.post(make_owned_delivery(transport_channel_addresses_changed, std::move(info)));
}

void transaction::client_terminate(client_record& c) {
    log_step("CtransTerminate", attribute(c.request, "method"), c.id);
    // Other transactions may have the same key, so the entry is found by the record's address and
    // erased alone.
    const auto [first, last] = _client_keys.equal_range(c.key);
    for (auto it = first; it != last; ++it)
        if (it->second == &c) {
            _client_keys.erase(it);
            break;
        }
    const id_type id = c.id; // not a reference into the record the erasure destroys
    _clients.erase(id);
}

void transaction::receive_response(krel::auto_ptr<tree> response) {
    if (!response)
        return;
    trace_message(trace_direction::received, *response, transaction_scope);
    // A response that matches no transaction is traced and then dropped.
    if (client_record* c = find_client_transaction(branch_of(*response), cseq_method(*response)))
        client_response(*c, std::move(response));
}

// -- server transactions -----------------------------------------------------------------------------

krel::auto_ptr<tree> transaction::make_bad_request_response(const tree& request, text_ref phrase) {
    krel::auto_ptr<tree> out(new tree(krel::stable_array<char>("Response")));
    tree& r = *out;
    set_attribute(r, "version", "SIP/2.0");
    set_attribute(r, "code", "400");
    set_attribute(r, "phrase", phrase);
    // The answer goes back to where the request came from, over the same transport.
    set_attribute(r, "host", attribute(request, "host"));
    set_attribute(r, "port", attribute(request, "port"));
    set_attribute(r, "transport", attribute(request, "transport"));
    const text_ref scheme = same_nocase(attribute(request, "transport"), "tls") ? text_ref("sips") : text_ref("sip");
    tree& headers = child_add(r, "Headers");
    const tree& from = child(request, "Headers");
    const auto address = [&](text_ref name) {
        // An address header that exists is copied whole, tags included; the filler below is used
        // only when the node is missing.
        if (from.find_node_index(name) >= 0) {
            copy_header(headers, request, name);
            return;
        }
        tree& h = headers.add_node(krel::stable_array<char>(name));
        set_attribute(h, "display-name", "This field was missing");
        tree& uri = h.add_node(krel::stable_array<char>("Uri"));
        set_attribute(uri, "scheme", scheme);
        set_attribute(uri, "user", "missing");
        set_attribute(uri, "host", "missing");
    };
    address("From");
    if (from.find_node_index("Call-ID") >= 0)
        copy_header(headers, request, "Call-ID");
    else
        headers.add_node(krel::stable_array<char>("Call-ID"), krel::stable_array<char>("ThisFieldWasMissing"));
    if (from.find_node_index("CSeq") >= 0) {
        copy_header(headers, request, "CSeq");
    } else {
        tree& cseq = headers.add_node(krel::stable_array<char>("CSeq"), krel::stable_array<char>("999999999"));
        // The method is taken from the request line, as a CSeq has to name the method it belongs
        // to.
        set_attribute(cseq, "method", attribute(request, "method"));
    }
    if (from.find_node_index("Via-List") >= 0) {
        copy_header(headers, request, "Via-List");
    } else {
        tree& via = headers.add_node(krel::stable_array<char>("Via-List")).add_node(krel::stable_array<char>("Via"));
        set_attribute(via, "protocol", "SIP");
        set_attribute(via, "version", "2.0");
        set_attribute(via, "transport", attribute(request, "transport"));
        set_attribute(via, "host", "missing");
        set_attribute(via, "port", "5060");
        set_attribute(via.add_node(krel::stable_array<char>("Params")), "this-field-was", "missing");
    }
    address("To");
    return out;
}

void transaction::receive_request(krel::auto_ptr<tree> request) {
    if (!request)
        return;
    trace_message(trace_direction::received, *request, transaction_scope);
    const tree& headers = child(*request, "Headers");
    // Matching and answering both depend on these five headers, so a request without one of them
    // is answered statelessly before any lookup.
    if (headers.find_node_index("To") < 0 || headers.find_node_index("From") < 0 ||
        headers.find_node_index("CSeq") < 0 || headers.find_node_index("Call-ID") < 0 ||
        child(headers, "Via-List").find_node_index("Via") < 0) {
        send(make_bad_request_response(*request, "Bad Request"));
        return;
    }
    // Known transactions come before the limit check below, so retransmissions and ACKs are still
    // handled when the layer is full.
    if (server_record* s = find_server_transaction(*request)) {
        server_request(*s, std::move(request));
        return;
    }
    // An ACK that matched no record belongs to a 2xx whose transaction is over. It goes to the
    // user under id 0 and never gets a record, since an ACK is not answered.
    if (is_method(*request, "ACK")) {
        deliver(request_handler, 0, std::move(request));
        return;
    }
    if (server_count() >= _server_limit && !make_server_room()) {
        refuse_request(*request);
        return;
    }
    id_type id = next_id(_next_server);
    while (_servers.count(id))
        id = next_id(_next_server);
    auto record = std::make_unique<server_record>(id, _source.get_dispatcher());
    // An INVITE starts in proceeding because a 100 is sent for it below; other requests wait in
    // trying for the user's first response.
    const bool invite = is_method(*request, "INVITE");
    record->state = invite ? server_state::invite_proceeding : server_state::trying;
    record->unreliable = is_unreliable(*request);
    record->method = krel::string(attribute(*request, "method"));
    record->transport = krel::string(attribute(*request, "transport"));
    record->host = krel::string(attribute(*request, "host"));
    record->port = krel::string(attribute(*request, "port"));
    const text_ref branch = branch_of(*request);
    if (has_cookie(branch)) {
        record->key = server_key(record->method.view(), branch, top_via(*request));
    } else {
        auto l = std::make_unique<legacy_identity>();
        l->uri = krel::string(attribute(*request, "uri"));
        l->from_tag = krel::string(header_param(*request, "From", "tag"));
        l->to_tag = krel::string(header_param(*request, "To", "tag"));
        // Own copies, since the request is handed to the user below and its blocks should not be
        // held for as long as this record lives.
        l->call_id = unshared_copy(header(*request, "Call-ID"));
        l->cseq = unshared_copy(header(*request, "CSeq"));
        l->via = unshared_copy(top_via(*request));
        record->legacy = std::move(l);
        record->key = legacy_key(*request);
    }
    auto* error = new error_message(request_error, id);
    record->error_slot = &error->_error;
    record->error = krel::auto_ptr<krel::message>(error);
    server_record& s = *record;
    _servers[id] = std::move(record);
    // Both marks rise together, but trim_after_drain() lowers only the high water.
    _server_peak = std::max(_server_peak, server_count());
    _server_high_water = std::max(_server_high_water, server_count());
    if (s.legacy)
        _legacy_server_keys.emplace(s.key, &s);
    else
        _server_keys.emplace(s.key, &s);
    // The 100 is made while the request is still here, because deliver() takes it. It is stored
    // before it is sent, so a repeated INVITE can be answered before the user has decided.
    if (invite) {
        krel::auto_ptr<tree> trying;
        make_trying(trying, *request);
        message_authenticate(*trying);
        keep_response(s, *trying);
        send(std::move(trying));
    }
    deliver(request_handler, id, std::move(request));
}

void transaction::keep_response(server_record& s, const tree& response) {
    // The old copy is released first, so `response` must not refer to the record's own stored one.
    s.response = {};
    if (s.method.view() == text_ref("INVITE")) {
        s.response = unshared_copy(response);
        return;
    }
    // The responses of non-INVITE transactions all go within Timer J of each other, so blocks of their
    // own pool are freed soon after they fill, and the pieces of one response lie together.
    const krel::xml::node_pool::scope pooled(_response_pool);
    s.response = unshared_copy(response);
}

void transaction::server_request(server_record& s, krel::auto_ptr<tree> request) {
    const bool ack = is_method(*request, "ACK");
    switch (s.state) {
    // A repeated INVITE gets the latest provisional response again and the user does not see it.
    case server_state::invite_proceeding:
        if (ack)
            deliver(request_handler, 0, std::move(request));
        else if (s.response)
            send_copy(*s.response);
        return;
    case server_state::invite_accepted:
        // The ACK of a 2xx belongs to the dialog, not to this transaction.
        if (ack)
            deliver(request_handler, 0, std::move(request));
        // A repeated INVITE is dropped here, as the user itself repeats the 2xx until its ACK
        // comes.
        return;
    case server_state::invite_completed:
        // The peer repeats its INVITE because the final answer was lost, so that answer is sent
        // once more, independently of Timer G.
        if (!ack) {
            if (s.response)
                send_copy(*s.response);
            return;
        }
        s.state = server_state::invite_confirmed;
        s.retransmit_timer.cancel_all(); // Timer G
        // The ACK answers the final response: Timer H has nothing left to wait for.
        s.timeout_timer.cancel_all();
        // Over a reliable transport no further copies of the ACK are expected, so the record ends
        // at once; over UDP it stays for T4 to absorb them.
        if (!s.unreliable) {
            server_terminate(s);
            return;
        }
        link_absorbing(s);
        arm(s.timeout_timer, transaction_timers::t4, &transaction::server_end, s.id); // Timer I
        return;
    case server_state::invite_confirmed:
    // In trying no response exists yet, so a retransmission has nothing to be answered with and is
    // dropped. In confirmed the exchange is complete and further ACKs are ignored.
    case server_state::trying:
        return;
    case server_state::proceeding:
    case server_state::completed:
        if (s.response)
            send_copy(*s.response);
        return;
    }
}

void transaction::send_server_response(id_type id, krel::auto_ptr<tree> response) {
    if (response)
        trace_message(trace_direction::sent, *response, transaction_scope);
    server_record* found = find_server(id);
    // The transaction may have ended before the user answered, by a timeout or to make room; the
    // response is then dropped without an error.
    if (!found || !response)
        return;
    server_record& s = *found;
    // A final answer can be given once. In the accepted state further calls are allowed, because
    // the user repeats its 2xx through this method.
    if (s.state == server_state::invite_completed || s.state == server_state::invite_confirmed ||
        s.state == server_state::completed)
        throw krel::general_exception("sip::transaction: Unexpected call to send_server_response");
    message_authenticate(*response);
    const char kind = response_class(*response);
    const bool unreliable = s.unreliable;
    switch (s.state) {
    case server_state::invite_proceeding:
        if (kind == '1') {
            keep_response(s, *response);
            send(std::move(response));
        } else if (kind == '2') {
            // The 2xx is not stored: server_request() never repeats it, and the user sends each
            // copy itself.
            send(std::move(response));
            s.state = server_state::invite_accepted;
            // Timer L: the user retransmits its 2xx until then. The 2xx was the outcome, so the end of
            // the wait is not a failure and is not reported (RFC 6026).
            arm(s.timeout_timer, transaction_timers::timeout, &transaction::server_end, s.id);
        } else {
            keep_response(s, *response);
            send(std::move(response));
            s.state = server_state::invite_completed;
            if (unreliable) {
                s.interval = transaction_timers::t1;
                arm(s.retransmit_timer, s.interval, &transaction::server_retransmit, s.id); // Timer G
            }
            // If no ACK comes by then, server_timeout() reports the failure; an ACK cancels this
            // timer in server_request().
            arm(s.timeout_timer, transaction_timers::timeout, &transaction::server_timeout, s.id); // Timer H
        }
        return;
    case server_state::invite_accepted:
        send(std::move(response));
        return;
    case server_state::trying:
    case server_state::proceeding:
        keep_response(s, *response);
        send(std::move(response));
        if (kind == '1') {
            s.state = server_state::proceeding;
            return;
        }
        s.state = server_state::completed;
        // The peer will not repeat the request over a reliable transport, so there is nothing to
        // absorb and the record can go.
        if (!unreliable) {
            server_terminate(s);
            return;
        }
        // From here on the record only answers retransmissions, which makes it a candidate for
        // make_server_room().
        link_absorbing(s);
        arm(s.timeout_timer, transaction_timers::timeout, &transaction::server_end, s.id); // Timer J
        return;
    case server_state::invite_completed:
    case server_state::invite_confirmed:
    case server_state::completed:
        return;
    }
}

void transaction::server_retransmit(id_type id) {
    server_record* found = find_server(id);
    if (!found)
        return;
    server_record& s = *found;
    if (s.response)
        send_copy(*s.response);
    // The wait doubles from T1 up to T2 and then stays there. Leaving the completed state by an
    // ACK cancels the timer, so this does not run on after it.
    s.interval = std::min(s.interval * 2, transaction_timers::t2);
    arm(s.retransmit_timer, s.interval, &transaction::server_retransmit, id);
}

void transaction::server_timeout(id_type id) {
    server_record* found = find_server(id);
    if (!found)
        return;
    server_record& s = *found;
    // Empty when a transport error was reported earlier, in which case the user does not hear of
    // the timeout as well.
    if (s.error) {
        *s.error_slot = _timed_out;
        _source.post(std::move(s.error));
    }
    server_terminate(s);
}

void transaction::server_end(id_type id) {
    if (server_record* s = find_server(id))
        server_terminate(*s);
}

void transaction::server_terminate(server_record& s) {
    log_step("StransTerminate", s.method.view(), s.id);
    // `legacy` tells which index holds the entry. Keys there can be shared, so the entry is found
    // by address, while `_server_keys` has one record per key and can be erased by key alone.
    // Either way it goes before the record it points to.
    if (s.legacy) {
        const auto [first, last] = _legacy_server_keys.equal_range(s.key);
        for (auto it = first; it != last; ++it)
            if (it->second == &s) {
                _legacy_server_keys.erase(it);
                break;
            }
    } else {
        _server_keys.erase(s.key);
    }
    unlink_absorbing(s);
    const id_type id = s.id; // not a reference into the record the erasure destroys
    _servers.erase(id);
    // Trimming waits until the layer has been large and has drained to a thirty-second of that.
    // With a high water of 6400, if that reaches trim_after, it happens when 200 transactions are
    // left.
    if (_server_high_water >= transaction_limits::trim_after && server_count() <= _server_high_water / 32)
        trim_after_drain();
}

void transaction::link_absorbing(server_record& s) {
    if (s.absorbing)
        return;
    s.absorbing = true;
    // Appended at the newest end. The statement below sets either the former newest record's link
    // or, in an empty list, the oldest end, so the oldest end always holds the record that began
    // waiting first.
    s.absorbing_prev = _absorbing_newest;
    s.absorbing_next = nullptr;
    (_absorbing_newest ? _absorbing_newest->absorbing_next : _absorbing_oldest) = &s;
    _absorbing_newest = &s;
}

void transaction::unlink_absorbing(server_record& s) noexcept {
    if (!s.absorbing)
        return;
    (s.absorbing_prev ? s.absorbing_prev->absorbing_next : _absorbing_oldest) = s.absorbing_next;
    (s.absorbing_next ? s.absorbing_next->absorbing_prev : _absorbing_newest) = s.absorbing_prev;
    // Both neighbours, or the list's ends where there is none, have been joined above. Clearing
    // the record's own fields makes a second call harmless.
    s.absorbing = false;
    s.absorbing_prev = s.absorbing_next = nullptr;
}

bool transaction::make_server_room() {
    // A transaction that has given its final answer only waits for retransmissions, which a peer stops
    // sending once the answer reaches it; ending it early costs at most a repeated request later, where
    // refusing the new one costs its answer now.
    while (server_count() >= _server_limit && _absorbing_oldest) {
        ++_servers_ended_early;
        server_terminate(*_absorbing_oldest);
    }
    return server_count() < _server_limit;
}

void transaction::refuse_request(const tree& request) {
    // Logged at the first refusal and then at every doubling, so that a flood does not flood the log.
    const std::uint64_t refused = ++_requests_refused;
    // The test is true for powers of two: 4 & 3 is 0 and logs, while 6 & 5 is 4 and does not.
    // Refusals 1, 2, 4, 8 and so on are therefore written.
    if ((refused & (refused - 1)) == 0)
        if (auto s = transaction_scope.log_warning(krel::location::current())) {
            s.message("krel::network::sip::transaction::receive_request\n"
                      "Too many server transactions; refusing requests with 503.");
            s.add_field("Limit", _server_limit);
            s.add_field("Refused", static_cast<std::int64_t>(refused));
        }
    krel::auto_ptr<tree> response;
    make_response(response, "503", "Service Unavailable", request);
    tree& headers = child_add(*response, "Headers");
    const std::string retry = std::to_string(transaction_limits::refusal_retry_after_s);
    set_attribute(child_add(headers, "Retry-After"), "seconds",
                  text_ref(retry.data(), static_cast<std::int32_t>(retry.size())));
    // No state is kept, so the To tag is derived from the request (RFC 3261 section 8.2.7): a
    // retransmission is refused with the same one.
    tree& to_params = child_add(child_add(headers, "To"), "Params");
    // A request inside a dialog already has a To tag, and that one is kept.
    if (attribute(to_params, "tag").empty()) {
        // Each byte is mixed in by an exclusive or and a multiplication that wraps at 64 bits. The
        // inputs are the same in every copy of the request, and so is the tag.
        std::uint64_t hash = 14695981039346656037ull;
        for (const text_ref part : {branch_of(request), header(request, "Call-ID").data.view(),
                                    header_param(request, "From", "tag")})
            for (const char c : part)
                hash = (hash ^ static_cast<unsigned char>(c)) * 1099511628211ull;
        char tag[17];
        // Written from the last digit backwards, four bits at a time, which gives 16 hexadecimal
        // digits with leading zeros kept.
        for (int i = 15; i >= 0; --i, hash >>= 4)
            tag[i] = "0123456789abcdef"[hash & 15];
        tag[16] = 0;
        set_attribute(to_params, "tag", text_ref(tag, 16));
    }
    message_authenticate(*response);
    send(std::move(response));
}

void transaction::trim_after_drain() {
    // Starting again from the present count keeps the next endings from trimming over and over;
    // the layer has to grow large once more first.
    _server_high_water = server_count();
    // The indexes keep the buckets of their largest size, and the allocator keeps the freed blocks of
    // the transactions in its arenas: both go back now that the transactions are gone.
    _server_keys.rehash(0);
    _legacy_server_keys.rehash(0);
#if defined(__GLIBC__)
    ::malloc_trim(0);
#endif
}

// -- outside any transaction ------------------------------------------------------------------------

void transaction::send_stateless(krel::auto_ptr<tree> message) {
    // Nothing is recorded for the message, so it is not repeated and its failure is not reported
    // to one transaction.
    if (!message)
        return;
    trace_message(trace_direction::sent, *message, transaction_scope);
    // An ACK for a 2xx is a transaction of its own and needs a branch of its own; a CANCEL must keep
    // its INVITE's so the peer can find what it cancels. Responses keep the Via they answer.
    if (message->name == text_ref("Request") && !is_method(*message, "CANCEL"))
        set_new_branch(*message);
    message_authenticate(*message);
    send(std::move(message));
}

// -- CANCEL and ending by id -------------------------------------------------------------------------

krel::auto_ptr<tree> transaction::create_cancel_request(id_type id) const {
    // The CANCEL is built from the stored request and returned unsent, for the caller to pass to
    // start_client_transaction(). An id that is no longer known gives an empty pointer.
    const client_record* c = find_client(id);
    if (!c)
        return {};
    const tree& r = c->request;
    krel::auto_ptr<tree> out(new tree(krel::stable_array<char>("Request")));
    tree& cancel = *out;
    set_attribute(cancel, "method", "CANCEL");
    for (const char* name : {"host", "port", "transport", "uri"})
        set_attribute(cancel, name, attribute(r, name));
    tree& headers = child_add(cancel, "Headers");
    copy_header(headers, r, "Call-ID");
    copy_header(headers, r, "To");
    copy_header(headers, r, "From");
    copy_header(headers, r, "CSeq");
    // The CSeq was copied with its number, which has to equal the INVITE's; only the method is
    // replaced.
    set_attribute(child_add(headers, "CSeq"), "method", "CANCEL");
    // Brings the INVITE's branch along, which is what the peer matches a CANCEL by.
    copy_header(headers, r, "Via-List");
    copy_header(headers, r, "Route-List");
    return out;
}

void transaction::terminate_client_transaction(id_type id) {
    // Ends the transaction without telling the user; an id that has already ended is ignored.
    // Deliveries posted earlier are not withdrawn.
    if (client_record* c = find_client(id))
        client_terminate(*c);
}

void transaction::terminate_server_transaction(id_type id) {
    // As for a client: no report is made, and later copies of the request would be taken for a new
    // one.
    if (server_record* s = find_server(id))
        server_terminate(*s);
}

} // namespace Sip
