/*
 * Sends DNS queries to ranked nameservers and matches what comes back to the transactions that
 * asked. start() puts a transaction in a slot and adds one entry for it to the queue of each
 * endpoint; tick() then expires entries, sends, reads the sockets and moves the TCP exchanges on.
 * Slots own the sockets and the stream, while queue entries only point at slots, and a count in
 * the slot tells how many still do. At a count of zero with no TCP exchange the transaction ends
 * as a time-out. finish_transaction posts the completion instead of calling it, so the slot list
 * cannot grow while a loop walks it.
 */
#include "krel_net_dns_transport2.h"

#include <algorithm>
#include <cstring>
#include <utility>

#include "Posix/krel_net_dns_socket_Posix.h"
#include "krel_incident.h"
#include "krel_time.h"

namespace krel::network::dns {

client::transport::~transport() = default;

namespace {

// One nameserver endpoint: its IP address (exactly one family) and its port. Answers are accepted
// only from the port asked, so two servers on one address are two nameservers.
bool same_endpoint(const address& x, const address& y) noexcept {
    if (x.port != y.port)
        return false;
    if (x.ipv4 != 0 && x.ipv4 == y.ipv4)
        return true;
    return x.has_ipv6() && x.ipv6 == y.ipv6;
}

// Carries a finished transaction to the message loop. run() moves the transaction out into the
// callback, so the message is good for one run.
class completion_message final : public krel::message {
public:
    completion_message(client::transport::completion done, auto_ptr<client::transport::transaction> t)
        : _done(std::move(done)), _transaction(std::move(t)) {}
    void run() override { _done(std::move(_transaction)); }

private:
    client::transport::completion _done;
    auto_ptr<client::transport::transaction> _transaction;
};

// Reads the identifier in network byte order: bytes 0x12 0x34 give 0x1234. The query must hold at
// least two bytes; start() refuses shorter ones and draw_packet_id() checks the size itself.
std::uint16_t packet_id_of(const bytes& query) noexcept {
    return static_cast<std::uint16_t>((query[0] << 8) | query[1]);
}

} // namespace

bool answer_matches_query(array_const_ref<std::uint8_t> query, array_const_ref<std::uint8_t> response) {
    // Twelve bytes is the fixed DNS header. The fixed offsets read below all lie inside it, so
    // this test has to come first.
    if (query.size() < 12 || response.size() < 12)
        return false;
    if (query[0] != response[0] || query[1] != response[1])
        return false;
    // A query sent back (a reflector, or our own datagram looped) is no answer.
    if ((response[2] & 0x80) == 0 || (response[2] & 0x78) != (query[2] & 0x78))
        return false;
    // Bytes 4 and 5 are the question count, high byte first; only a count of exactly one passes.
    if (response[4] != 0 || response[5] != 1)
        return false;
    // Both names start right after the header, and read_name moves each position past the name it
    // read. For example.com the name takes 13 bytes, so pq goes from 12 to 25 and the type and
    // class are at 25 to 28. The positions are kept apart because the two messages are parsed
    // independently.
    string asked, answered;
    std::int32_t pq = 12, pr = 12;
    if (!read_name(asked, query, pq) || !read_name(answered, response, pr))
        return false;
    // The four bytes compared below are type and class; a message that ends before them must be
    // refused here, or memcmp would read past its end.
    if (query.size() - pq < 4 || response.size() - pr < 4)
        return false;
    return names_equal(asked.view(), answered.view()) && std::memcmp(query.data() + pq, response.data() + pr, 4) == 0;
}

// One TCP retry of a query. While a slot holds one, tick() does not end the transaction for having
// no queue entries; process_streams() ends it by answer, failure or deadline.
struct client::transport2::stream_exchange {
    posix::dns_stream_socket socket;
    address server;
    // The length prefix and the query, and how much of it the connection took.
    bytes out;
    std::int32_t written = 0;
    // The length prefix and the answer as far as they came.
    bytes in;
    // Set once when the exchange starts and not moved by progress, so a server that trickles bytes
    // cannot stretch it.
    std::int64_t deadline = 0;
};

// The place of one transaction in flight; it is free when `t` is null and is then used again by
// start(). Queue entries keep raw pointers to it, so it is held by unique_ptr and its address
// stays the same when the slot list grows.
struct client::transport2::transaction_slot {
    auto_ptr<transaction> t;
    completion done;
    // How many queue entries, over all nameservers, point at this slot. start() raises it and
    // remove_entry() lowers it; a wrong count would end the transaction early or keep it from
    // timing out.
    std::int32_t queued = 0;
    // A performance counter reading, not milliseconds; only the entropy event in
    // finish_transaction uses it.
    std::int64_t started = 0;
    // Opened at the first write of each family; closed when the transaction leaves.
    posix::dns_socket ipv4_socket;
    posix::dns_socket ipv6_socket;
    // The TCP exchange after a truncated answer; the UDP queue entries are gone by then.
    std::unique_ptr<stream_exchange> stream;
};

// The queue of one endpoint has two parts. Entries before `sent` wait for their next_due time,
// entries from `sent` on are new and go out in order of arrival. One state serves all transactions
// that ask this endpoint.
struct client::transport2::nameserver_state {
    address endpoint;
    std::vector<queue_entry> queue;
    std::int32_t sent = 0;
    // Where the search for a due retransmission goes on, so that entries take turns. It stays
    // below `sent`, or is 0 when `sent` is 0.
    std::int32_t cursor = 0;
};

client::transport2::transport2(shared_ptr<krel::message::dispatcher> dispatcher)
    : _ticker(ticker::acquire_shared()), _receive_buffer(receive_buffer_size), _source(std::move(dispatcher)) {}

// The tick callback holds a plain `this`, so the subscription goes before the data it works on.
// _priorities points into the nameserver states and is cleared ahead of them.
client::transport2::~transport2() {
    _source.cancel_all();
    _ticker_subscription = nullptr;
    std::fill(_receive_buffer.begin(), _receive_buffer.end(), std::uint8_t{0});
    _slots.clear();
    _priorities.clear();
    _nameserver_states.clear();
    ticker::release_shared(std::move(_ticker));
}

std::int32_t client::transport2::busy_count() const noexcept {
    KREL_ASSERT_SEQUENCE(_sequence);
    std::int32_t n = 0;
    for (const auto& s : _slots)
        n += s->t ? 1 : 0;
    return n;
}

// Draws two random bytes until they give an identifier that is neither zero nor in use. start()
// calls this before it stores the new transaction in its slot, so whatever the caller left in the
// new query's first two bytes is not taken for an identifier in flight.
std::uint16_t client::transport2::draw_packet_id() const {
    for (;;) {
        std::uint8_t b[2];
        random::fortuna::instance::process().secure_bytes(b, sizeof b);
        const auto id = static_cast<std::uint16_t>((b[0] << 8) | b[1]);
        if (id == 0)
            continue;
        // Identifiers of the transactions in flight stay distinct, so an answer names one slot.
        bool taken = false;
        for (const auto& s : _slots)
            taken = taken || (s->t && s->t->query.size() >= 2 && packet_id_of(s->t->query) == id);
        if (!taken)
            return id;
    }
}

// Finds the state of an endpoint or makes it. States stay until the destructor and are held by
// unique_ptr, so the reference outlives later growth of the list. The pointer can therefore stand
// for the endpoint, as the duplicate check in start() does.
client::transport2::nameserver_state& client::transport2::state_for(const address& endpoint) {
    for (auto& s : _nameserver_states)
        if (same_endpoint(s->endpoint, endpoint))
            return *s;
    auto s = std::make_unique<nameserver_state>();
    s->endpoint = endpoint;
    _nameserver_states.push_back(std::move(s));
    return *_nameserver_states.back();
}

// Queues a transaction; nothing is sent here, the first datagram goes out in the next tick() or
// kick(). A null transaction, or one without a completion, is dropped without a report, because
// nobody could be told.
void client::transport2::start(auto_ptr<transaction> t, completion done) {
    KREL_ASSERT_SEQUENCE(_sequence);
    if (!t)
        return;
    // draw_packet_id's result overwrites the first two bytes of the query, so they must exist.
    // Such a request is answered with logic_error through the message source, like any other
    // result, and not from inside this call.
    if (t->query.size() < 2 || t->nameservers.empty()) {
        if (!done)
            return;
        t->response.clear();
        t->result = result::logic_error;
        _source.post(auto_ptr<krel::message>(new completion_message(std::move(done), std::move(t))));
        return;
    }
    if (!done)
        return;

    // A slot whose transaction has left is taken before a new one is made, so the list is no
    // longer than the largest number of transactions that were in flight together.
    transaction_slot* slot = nullptr;
    for (auto& s : _slots)
        if (!s->t) {
            slot = s.get();
            break;
        }
    if (!slot) {
        _slots.push_back(std::make_unique<transaction_slot>());
        slot = _slots.back().get();
    }

    // Rank the endpoints: the first nameserver 1.0, the last 0.8, evenly between.
    _priorities.clear();
    const std::int32_t n = t->nameservers.size();
    for (std::int32_t index = n - 1; index >= 0; --index) {
        const address& ns = t->nameservers[index];
        const float m = n >= 2 ? static_cast<float>(n - 1) : 1.0f;
        // With three nameservers m is 2 and the ranks are 1.0, 0.9 and 0.8. With a single one m is
        // set to 1, which avoids a division by zero and gives 1.0.
        const float priority = (m - static_cast<float>(index)) / m * (1.0f - 0.8f) + 0.8f;
        auto add = [&](address endpoint) {
            // Port 0 stands for 53. It is filled in before the state is looked up, so a nameserver
            // given with 0 and one given with 53 share a queue.
            if (endpoint.port == 0)
                endpoint.port = 53;
            _priorities.push_back({&state_for(endpoint), priority});
        };
        // An address with both families becomes two endpoints of equal rank, each with the other
        // family cleared, since a state is treated as IPv4 or IPv6 by its ipv4 field alone. If no
        // nameserver has an address, nothing is queued and the next tick ends the transaction as a
        // time-out.
        if (ns.ipv4 != 0) {
            address v4 = ns;
            v4.ipv6 = {};
            add(std::move(v4));
        }
        if (ns.has_ipv6()) {
            address v6 = ns;
            v6.ipv4 = 0;
            add(std::move(v6));
        }
    }
    // One entry per nameserver, at its best rank.
    std::vector<priority_entry> unique;
    // Two entries for one slot in the same queue would break remove_entries_of, which stops at the
    // first match in each queue.
    for (const auto& e : _priorities) {
        auto it = std::find_if(unique.begin(), unique.end(), [&](const priority_entry& u) { return u.state == e.state; });
        if (it == unique.end())
            unique.push_back(e);
        else if (e.priority > it->priority)
            it->priority = e.priority;
    }
    // Higher rank first; at equal rank IPv4 goes ahead of IPv6.
    std::stable_sort(unique.begin(), unique.end(), [](const priority_entry& x, const priority_entry& y) {
        if (x.priority != y.priority)
            return x.priority > y.priority;
        return x.state->endpoint.ipv4 != 0 && y.state->endpoint.ipv4 == 0;
    });
    _priorities = std::move(unique);

    if (auto s = incident::log_debug(KREL_LOCATION)) {
        s.message("krel::network::dns::client::transport2::start");
        s.add_field("Query Name", t->name.view());
        s.add_field("Query Type", type_name(t->type));
        string table("      Priority = Index Pr.   Nameserver\n");
        for (std::size_t i = 0; i < _priorities.size(); ++i) {
            if (i)
                table.push_back('\n');
            format(table, "[%{3d}] %{8.3f} = %{9.3f}   %{}", static_cast<std::int32_t>(i), _priorities[i].priority,
                   _priorities[i].priority, _priorities[i].state->endpoint);
        }
        s.add_field("Nameservers", table.view());
    }

    const std::uint16_t id = draw_packet_id();
    // The identifier goes in high byte first, replacing whatever the caller put there.
    t->query[0] = static_cast<std::uint8_t>(id >> 8);
    t->query[1] = static_cast<std::uint8_t>(id);
    t->responding_nameserver = address();
    slot->t = std::move(t);
    slot->done = std::move(done);
    slot->started = time::performance_counter();
    // A fresh source port for every query.
    slot->ipv4_socket.close();
    slot->ipv6_socket.close();

    // The first nameserver is asked at once, the next ones 500, 1000 and 1500 ms later unless an
    // answer came first.
    const std::int64_t now = now_ms();
    for (std::size_t i = 0; i < _priorities.size(); ++i) {
        nameserver_state& s = *_priorities[i].state;
        // With five endpoints the due times are 0, 500, 1000, 1500 and 1500 ms from now, as the
        // index is capped at 3. queued_at is the same for all, so the later ones get less time
        // before they expire.
        queue_entry e{slot, now, now + std::int64_t{retransmit_ms} * static_cast<std::int64_t>(std::min<std::size_t>(i, 3)), 0};
        if (i == 0) {
            s.queue.push_back(e);
        } else {
            // The later nameservers go into the waiting part although they have had no copy yet:
            // only entries there are held back until next_due. An entry in the new part would be
            // sent without a look at the time.
            s.queue.insert(s.queue.begin() + s.sent, e);
            ++s.sent;
        }
        ++slot->queued;
    }

    if (!_ticker_subscription)
        _ticker_subscription = ticker::subscribe(KREL_LOCATION, callback<void(std::uint32_t)>([this](std::uint32_t) { tick(); }),
                                                 ticker::interval());
}

// Runs a round now instead of at the next ticker call. Without a subscription there is no
// transaction in flight and so nothing to do.
void client::transport2::kick() {
    KREL_ASSERT_SEQUENCE(_sequence);
    if (_ticker_subscription)
        tick();
}

// Takes out entry k and keeps `sent` and `cursor` on the entries they meant. With sent 3 and
// cursor 2, removing entry 0 gives 2 and 1; removing entry 2 leaves both at 2, which is past the
// waiting part, so the cursor goes back to 0.
void client::transport2::remove_entry(nameserver_state& s, std::int32_t k) {
    if (k < s.sent)
        --s.sent;
    if (k < s.cursor)
        --s.cursor;
    if (s.sent == s.cursor)
        s.cursor = 0;
    // The slot is reached through the entry, so its count must be lowered before the erase.
    --s.queue[static_cast<std::size_t>(k)].slot->queued;
    s.queue.erase(s.queue.begin() + k);
}

// One round, in an order that matters: expire, send, read, move the streams on, and only then end
// what has nothing left. Each nameserver is sent at most one datagram per round, which spreads out
// a burst of queries.
void client::transport2::tick() {
    KREL_ASSERT_SEQUENCE(_sequence);
    const std::int64_t now = now_ms();
    bool ipv4_failed = false, ipv6_failed = false;
    string sent, unreachable;
    for (auto& state_ptr : _nameserver_states) {
        nameserver_state& s = *state_ptr;
        // Runs from the back because remove_entry shifts the entries behind k.
        for (std::int32_t k = static_cast<std::int32_t>(s.queue.size()); k-- > 0;)
            if (now - s.queue[static_cast<std::size_t>(k)].queued_at >= expiry_ms)
                remove_entry(s, k);
        if (s.queue.empty())
            continue;
        const bool is_ipv4 = s.endpoint.ipv4 != 0;
        const bool reachable = is_ipv4 ? (!ipv4_failed && (s.endpoint.ipv4 >> 24) != 0) : !ipv6_failed;
        bool give_up = !reachable;
        if (!give_up) {
            queue_entry* chosen = nullptr;
            // First transmissions go ahead of retransmissions. Raising `sent` moves the border
            // over the entry, which from then on waits for next_due.
            if (s.sent < static_cast<std::int32_t>(s.queue.size())) {
                chosen = &s.queue[static_cast<std::size_t>(s.sent)];
                ++s.sent;
            } else {
                // Here the queue is not empty and all of it is in the waiting part, so `sent` is
                // above zero and the modulo is defined. Each entry is looked at once at most, and
                // the cursor is left behind the chosen one.
                for (std::int32_t looked = 0; looked < s.sent; ++looked) {
                    queue_entry& e = s.queue[static_cast<std::size_t>(s.cursor)];
                    s.cursor = (s.cursor + 1) % s.sent;
                    if (now >= e.next_due) {
                        chosen = &e;
                        break;
                    }
                }
            }
            if (chosen) {
                // A server that does not answer is not pressed harder: each pause is longer than the
                // last (RFC 1536 section 1).
                ++chosen->sends;
                // A lone nameserver gets copies at about 0, 500, 1500, 3500 and 7500 ms; the sixth
                // would be due at 11500 ms, after the entry has expired.
                chosen->next_due = now + retransmit_interval(chosen->sends);
                transaction_slot& slot = *chosen->slot;
                {
                    if (!sent.empty())
                        sent.push_back('\n');
                    format(sent, "%{} (%{} active transaction(s)) [%{d}] %{} %{}", s.endpoint,
                           static_cast<std::int32_t>(s.queue.size()), std::int32_t{packet_id_of(slot.t->query)},
                           type_name(slot.t->type), slot.t->name.view());
                }
                posix::dns_socket& socket = is_ipv4 ? slot.ipv4_socket : slot.ipv6_socket;
                // A socket that cannot be opened counts as other_error. Nothing is given up then:
                // the entry stays and is tried again when next due.
                auto status = posix::dns_socket::write_status::other_error;
                if (socket.is_open() || socket.open(!is_ipv4))
                    status = socket.write(slot.t->query.view(), s.endpoint);
                // An unreachable host gives up this nameserver only; an unreachable network also
                // rules out its address family for the rest of the round.
                if (status == posix::dns_socket::write_status::host_unreachable) {
                    give_up = true;
                } else if (status == posix::dns_socket::write_status::network_unreachable) {
                    (is_ipv4 ? ipv4_failed : ipv6_failed) = true;
                    give_up = true;
                }
            }
        }
        if (give_up && !s.queue.empty()) {
            {
                if (!unreachable.empty())
                    unreachable.push_back('\n');
                format(unreachable, "%{}", s.endpoint);
            }
            // All transactions lose this nameserver, not just the one whose datagram failed. Those
            // with entries at other nameservers go on.
            for (std::int32_t k = static_cast<std::int32_t>(s.queue.size()); k-- > 0;)
                remove_entry(s, k);
        }
    }
    if (!sent.empty() || !unreachable.empty()) {
        if (auto log = incident::log_debug(KREL_LOCATION)) {
            log.message("krel::network::dns::client::transport2::tick");
            if (!sent.empty())
                log.add_field("Sent Packets", sent.view());
            if (!unreachable.empty())
                log.add_field("Unreachable Nameservers", unreachable.view());
        }
    }

    // Reading comes before the check for finished slots, so an answer already waiting can still
    // count for a transaction whose last entry went in this round.
    process_incoming_messages();
    process_streams(now);
    for (auto& slot : _slots)
        if (slot->t && slot->queued == 0 && !slot->stream)
            finish_transaction(*slot, {});
    // With no transaction left a tick has nothing to send, read or time out: the subscription goes
    // until the next query makes it again (completions are posted, so none can add one under this
    // tick), and a process that once looked a name up is not woken ten times a second for as long
    // as it runs.
    if (busy_count() == 0)
        _ticker_subscription = nullptr;
}

void client::transport2::process_incoming_messages() {
    const std::int64_t began = time::performance_counter();
    array_ref<std::uint8_t> buffer(_receive_buffer.data(), static_cast<std::int32_t>(_receive_buffer.size()));
    // Each slot reads only its own sockets. The loop condition is tested again after each datagram
    // because handling one may end the transaction or close both sockets.
    for (auto& slot_ptr : _slots) {
        transaction_slot& slot = *slot_ptr;
        for (posix::dns_socket* socket : {&slot.ipv4_socket, &slot.ipv6_socket}) {
            while (slot.t && socket->is_open()) {
                address sender;
                const std::int32_t whole = socket->read(buffer, sender);
                if (whole <= 0)
                    break;
                // A datagram longer than the buffer was cut by the read: never an answer as it stands.
                const bool cut = whole > buffer.size();
                // The read can report more bytes than the buffer holds, so the view is limited to
                // what was stored.
                const std::int32_t n = cut ? buffer.size() : whole;
                const array_const_ref<std::uint8_t> datagram(buffer.data(), n);
                // The tests run from cheap to costly, and the length test must be first as the
                // others index into the datagram. A rejected datagram is logged and skipped; the
                // transaction keeps waiting, so a stray packet cannot end it.
                const char* reason = nullptr;
                if (n < 12) {
                    reason = "Malformed packet.";
                } else if (datagram[0] != slot.t->query[0] || datagram[1] != slot.t->query[1]) {
                    reason = "Matching transaction not found.";
                } else if (std::none_of(slot.t->nameservers.begin(), slot.t->nameservers.end(), [&](const address& ns) {
                               // The same default port as in start(), without which no answer
                               // would match a nameserver given with port 0.
                               address endpoint = ns;
                               if (endpoint.port == 0)
                                   endpoint.port = 53;
                               return same_endpoint(endpoint, sender);
                           })) {
                    reason = "Unexpected remote address.";
                } else if (!answer_matches_query(slot.t->query.view(), datagram)) {
                    reason = "Question not echoed.";
                }
                if (reason) {
                    if (auto s = incident::log_debug(KREL_LOCATION)) {
                        s.message("krel::network::dns::client::transport2::process_incoming_messages\nIgnoring incoming packet.");
                        s.add_field("Remote Address", sender);
                        if (n >= 2)
                            s.add_field("Packet Id", static_cast<std::int32_t>((datagram[0] << 8) | datagram[1]));
                        s.add_field("Reason", reason);
                    }
                } else {
                    // `answered` lists each endpoint once, however many answers it sends.
                    auto known = std::find_if(slot.t->answered.begin(), slot.t->answered.end(),
                                              [&](const address& a) { return same_endpoint(a, sender); });
                    address endpoint;
                    endpoint.ipv4 = sender.ipv4;
                    endpoint.ipv6 = sender.ipv6;
                    endpoint.port = sender.port;
                    if (known == slot.t->answered.end())
                        slot.t->answered.push_back(endpoint);
                    slot.t->responding_nameserver.ipv4 = sender.ipv4;
                    slot.t->responding_nameserver.ipv6 = sender.ipv6;
                    slot.t->responding_nameserver.port = sender.port;
                    // A truncated answer still names the server, which is why the endpoint is
                    // recorded first: the TCP retry goes to it.
                    if (cut || (datagram[2] & 0x02) != 0)
                        start_stream(slot, endpoint);
                    else
                        finish_transaction(slot, datagram);
                }
                // Tested after each datagram, so every call handles at least one if any is there.
                // What is left stays in the sockets for the next round.
                if (time::counter_elapsed_ms(began, time::performance_counter()) >= 50)
                    return;
            }
        }
    }
}

// Removes the slot from every queue. The inner loop stops after a removal, since a queue holds at
// most one entry per slot.
void client::transport2::remove_entries_of(transaction_slot& slot) {
    if (slot.queued == 0)
        return;
    for (auto& s : _nameserver_states)
        for (std::size_t k = 0; k < s->queue.size(); ++k)
            if (s->queue[k].slot == &slot) {
                remove_entry(*s, static_cast<std::int32_t>(k));
                break;
            }
}

// Changes a transaction from UDP to TCP. Its entries and sockets go first, so no more copies are
// sent and no late datagram is read; from here only the stream decides how it ends.
void client::transport2::start_stream(transaction_slot& slot, const address& server) {
    remove_entries_of(slot);
    slot.ipv4_socket.close();
    slot.ipv6_socket.close();
    auto x = std::make_unique<stream_exchange>();
    x->server = server;
    x->deadline = now_ms() + stream_timeout_ms;
    const std::int32_t size = slot.t->query.size();
    // The length goes out high byte first: a query of 300 bytes is preceded by 0x01 0x2C.
    x->out.push_back(static_cast<std::uint8_t>(size >> 8));
    x->out.push_back(static_cast<std::uint8_t>(size));
    x->out.append(slot.t->query.view());
    const bool opened = x->socket.open(server);
    if (auto s = incident::log_debug(KREL_LOCATION)) {
        s.message("krel::network::dns::client::transport2::start_stream\nThe answer did not fit a datagram; asking "
                  "over TCP.");
        s.add_field("Query Name", slot.t->name.view());
        s.add_field("Query Type", type_name(slot.t->type));
        s.add_field("Nameserver", server);
        s.add_field("Connection", opened ? "Started" : "Refused");
    }
    if (!opened) {
        finish_transaction(slot, {});
        return;
    }
    slot.stream = std::move(x);
}

// Moves each TCP exchange as far as it goes without waiting: write what is left of the query, read
// what has come, then judge a whole answer or a failure.
void client::transport2::process_streams(std::int64_t now) {
    for (auto& slot_ptr : _slots) {
        transaction_slot& slot = *slot_ptr;
        if (!slot.t || !slot.stream)
            continue;
        stream_exchange& x = *slot.stream;
        const char* failure = nullptr;
        bool complete = false;
        const posix::dns_stream_socket::state state = x.socket.poll_state();
        if (state == posix::dns_stream_socket::state::failed) {
            failure = "Connection failed.";
        } else if (state == posix::dns_stream_socket::state::connected) {
            if (x.written < x.out.size()) {
                // The connection may take only part of the query; `written` remembers where the
                // next round goes on.
                const std::int32_t n = x.socket.write(x.out.view().sub(x.written));
                if (n < 0)
                    failure = "Write failed.";
                else
                    x.written += n;
            }
            // Exactly the length prefix, then exactly the answer it announces, however the bytes
            // arrive; nothing beyond the answer is read.
            while (!failure && x.written == x.out.size()) {
                const std::int32_t announced = x.in.size() >= 2 ? ((x.in[0] << 8) | x.in[1]) : 0;
                // With nothing read, 2 bytes are needed, with one byte 1. After a prefix of 300
                // the need is 300, and once 100 of those are in, 200. A prefix of 0 is complete at
                // once and its empty answer is refused below.
                const std::int32_t need = x.in.size() < 2 ? 2 - x.in.size() : 2 + announced - x.in.size();
                if (x.in.size() >= 2 && need == 0) {
                    complete = true;
                    break;
                }
                const std::int32_t had = x.in.size();
                // The buffer is grown for the read and then cut back to what arrived. A negative
                // result counts as zero bytes.
                x.in.resize(had + need);
                const std::int32_t n = x.socket.read(array_ref<std::uint8_t>(x.in.data() + had, need));
                x.in.resize(had + std::max(n, 0));
                if (n == posix::dns_stream_socket::end_of_stream)
                    failure = "Connection closed before the whole answer.";
                else if (n < 0)
                    failure = "Read failed.";
                else if (n == 0)
                    break;
            }
        }
        if (complete) {
            // A view into the stream's own buffer, which finish_transaction must use up before it
            // drops the stream.
            const array_const_ref<std::uint8_t> answer = x.in.view().sub(2);
            // An answer still marked truncated over TCP is refused as well, which ends the
            // transaction instead of asking a second time.
            if (answer.size() >= 12 && (answer[2] & 0x02) == 0 && answer_matches_query(slot.t->query.view(), answer)) {
                finish_transaction(slot, answer);
                continue;
            }
            failure = "Answer not acceptable.";
        }
        // Tested after the reading, so an answer that became whole in this round is taken even if
        // the deadline has just passed.
        if (!failure && now >= x.deadline)
            failure = "Time-out.";
        if (failure) {
            if (auto s = incident::log_debug(KREL_LOCATION)) {
                s.message("krel::network::dns::client::transport2::process_streams\nTCP exchange failed.");
                s.add_field("Query Name", slot.t->name.view());
                s.add_field("Nameserver", x.server);
                s.add_field("Reason", failure);
            }
            finish_transaction(slot, {});
        }
    }
}

// The common end for answers and time-outs: an empty response means time-out. It empties the slot,
// which start() may then use again.
void client::transport2::finish_transaction(transaction_slot& slot, array_const_ref<std::uint8_t> response) {
    remove_entries_of(slot);
    slot.t->response.clear();
    slot.t->response.append(response);
    slot.t->result = response.empty() ? result::timeout : result::success;
    if (auto s = incident::log_debug(KREL_LOCATION)) {
        s.message("krel::network::dns::client::transport2::finish_transaction");
        s.add_field("Query Name", slot.t->name.view());
        s.add_field("Query Type", type_name(slot.t->type));
        s.add_field("Result", result_name(slot.t->result));
    }
    slot.ipv4_socket.close();
    slot.ipv6_socket.close();
    // Only now, because the response may be a view into this stream's buffer.
    slot.stream = nullptr;
    _source.post(auto_ptr<krel::message>(new completion_message(std::move(slot.done), std::move(slot.t))));
    slot.done = completion();

    // The time each transaction took is a little entropy for the process's generator.
    const std::uint64_t elapsed = static_cast<std::uint64_t>(time::performance_counter() - slot.started);
    // The low 24 bits of the elapsed count, lowest byte first: 0x23ABCD gives 0xCD, 0xAB, 0x23.
    // The generator returns the pool number to pass with the next event.
    const unsigned char event[3] = {static_cast<unsigned char>(elapsed), static_cast<unsigned char>(elapsed >> 8),
                                    static_cast<unsigned char>(elapsed >> 16)};
    _entropy_pool = random::fortuna::instance::process().add_random_event(2, _entropy_pool, event, sizeof event);
}

} // namespace krel::network::dns
