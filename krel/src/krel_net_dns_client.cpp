/*
 * Resolves DNS names for five record types, each with its own cache, list of waiting requests and
 * map from names to running transactions. add_query() answers from the loopback rule or the cache,
 * joins a running transaction or starts one. The transport hands a transaction back to
 * transaction_complete(), which tries other servers, follows referrals and CNAMEs, and at last
 * lets finish() fill the cache and answer the waiting requests. A transaction that needs a
 * nameserver's address waits in _held while inner A and AAAA queries go through the same client.
 * Results reach callers as posted messages, with null records for a failure.
 */
#include "krel_net_dns_client.h"

#include <algorithm>
#include <utility>
#include <vector>

#include "krel_incident.h"
#include "krel_net_dns_transport2.h"

namespace krel::network::dns {

namespace {

array_const_ref<char> loopback_name() noexcept {
    return array_const_ref<char>("localhost", 9);
}
array_const_ref<char> ipv4_only_name() noexcept {
    return array_const_ref<char>("ipv4only.arpa", 13);
}

// Sorted by name without regard to ASCII case; one entry per name.
template <class V> struct name_map {
    // An insertion or erasure moves the elements of this sorted vector, so what find() and
    // get_or_insert() return holds only until the map next changes.
    std::vector<std::pair<string, V>> items;

    typename std::vector<std::pair<string, V>>::iterator lower(array_const_ref<char> name) {
        return std::lower_bound(items.begin(), items.end(), name,
                                [](const std::pair<string, V>& e, array_const_ref<char> n) {
                                    return compare_names(e.first.view(), n) < 0;
                                });
    }
    V* find(array_const_ref<char> name) {
        auto it = lower(name);
        return (it != items.end() && names_equal(it->first.view(), name)) ? &it->second : nullptr;
    }
    // An existing value wins and `initial` is dropped, which is why callers that want to overwrite
    // assign to the returned reference, as in get_or_insert(name, id) = id.
    V& get_or_insert(array_const_ref<char> name, V initial) {
        auto it = lower(name);
        if (it != items.end() && names_equal(it->first.view(), name))
            return it->second;
        return items.insert(it, {string(name), std::move(initial)})->second;
    }
};

// An entry is in one of three conditions: expiry -1 means not filled yet, null records with an
// expiry are a remembered failure, and non-null records are an answer. A negative expiry thus
// means "not usable" here, though is_expired() reads it as never expiring, so lookups must test
// expiry >= 0 as well.
template <class R> struct cache_entry {
    std::int64_t expiry = -1;
    shared_ptr<array<R>> records;
};

} // namespace

template <class R> struct pending_request;

namespace {

// `requests` holds plain pointers: the caller's handle owns the request, whose destructor takes it
// off the list. `in_progress` gives each name being resolved the id of its transaction; several
// names share one id once a CNAME has been followed.
template <class R> struct pending_list {
    std::vector<pending_request<R>*> requests;
    name_map<std::uint32_t> in_progress;
};

// One common address is enough for a match, but the ports must agree. The test for zero keeps two
// entries without IPv4 from matching on 0 == 0.
bool same_nameserver(const address& x, const address& y) noexcept {
    if (x.port != y.port)
        return false;
    if (x.ipv4 != 0 && x.ipv4 == y.ipv4)
        return true;
    return x.has_ipv6() && x.ipv6 == y.ipv6;
}

bool has_ip(const address& a) noexcept {
    return a.ipv4 != 0 || a.has_ipv6();
}

// Whether `name` is `zone` or lies below it (the root zone holds every name).
bool within_zone(array_const_ref<char> name, array_const_ref<char> zone) noexcept {
    if (zone.empty())
        return true;
    if (names_equal(name, zone))
        return true;
    return name.size() > zone.size() && name[name.size() - zone.size() - 1] == '.' &&
           names_equal(name.sub(name.size() - zone.size()), zone);
}

} // namespace

struct client::state {
    name_map<cache_entry<a::record>> cache_a;
    name_map<cache_entry<aaaa::record>> cache_aaaa;
    name_map<cache_entry<srv::record>> cache_srv;
    name_map<cache_entry<mx::record>> cache_mx;
    name_map<cache_entry<naptr::record>> cache_naptr;
    pending_list<a::record> pending_a;
    pending_list<aaaa::record> pending_aaaa;
    pending_list<srv::record> pending_srv;
    pending_list<mx::record> pending_mx;
    pending_list<naptr::record> pending_naptr;
};

namespace {

// Carries one result to its callback on the dispatcher. run() moves the request and the records
// out, so it is good for a single run.
template <class R> class result_message final : public krel::message {
public:
    result_message(client::result_callback<R> done, auto_ptr<request> r, auto_ptr<array<R>> records)
        : _done(std::move(done)), _request(std::move(r)), _records(std::move(records)) {}
    void run() override { _done(std::move(_request), std::move(_records)); }

private:
    client::result_callback<R> _done;
    auto_ptr<request> _request;
    auto_ptr<array<R>> _records;
};

// Each caller gets an array of its own, since the cached one serves later requests too. Null stays
// null and means failure.
template <class R> auto_ptr<array<R>> copy_of(const shared_ptr<array<R>>& records) {
    return records ? auto_ptr<array<R>>(new array<R>(*records)) : auto_ptr<array<R>>();
}

} // namespace

// Per record type: where its cache and pending list live, its type code and how its records decode.
template <class R> struct typed;

// One caller's question. `req` is non-null while the question is unanswered, because complete()
// moves it into the result message; `owner` is null once the request is off the client's list.
// After an ordinary answer the request stays listed until its handle goes, so code that walks the
// list has to test `req`.
template <class R> struct pending_request {
    client* owner = nullptr;
    auto_ptr<request> req;
    client::result_callback<R> done;
    krel::message::source source;

    pending_request(client* c, auto_ptr<request> r, client::result_callback<R> cb, shared_ptr<krel::message::dispatcher> d)
        : owner(c), req(std::move(r)), done(std::move(cb)), source(std::move(d)) {}
    ~pending_request() {
        if (owner)
            detach_from(*owner);
        // Destroying `source` cancels an undelivered result and the time-out.
    }

    void detach_from(client& c);
    // The result is posted even without a delay, so that the callback does not run inside the
    // query call, before the caller has its handle.
    void complete(auto_ptr<array<R>> records, std::int32_t delay) {
        auto_ptr<krel::message> m(new result_message<R>(done, std::move(req), std::move(records)));
        if (delay > 0)
            source.post_delayed(std::move(m), delay);
        else
            source.post(std::move(m));
    }
    // Ends this caller's wait only. The transaction goes on, and its answer may still fill the
    // cache and serve other requests for the name.
    void timeout() {
        if (!req)
            return;
        if (owner) {
            detach_from(*owner);
            owner = nullptr;
        }
        complete(nullptr, 0);
    }
};

// The file-local templates below reach the client's members through this struct.
struct client_access {
    static client::state& state_of(client& c) { return *c._state; }
    static random::uniform::generator& generator(client& c) { return *c._generator; }
    static const client::options& options(client& c) { return c._options; }
    static auto_ptr<client::transport::transaction> create(client& c, array_const_ref<char> name, std::int32_t type) {
        return c.create_transaction(name, type);
    }
    static void submit(client& c, auto_ptr<client::transport::transaction> t) { c.submit(std::move(t)); }
    static void set_initial_nameservers(client& c, client::transport::transaction& t) { c.set_initial_nameservers(t); }
    static client::transport& transport(client& c) { return *c._transport; }
    static shared_ptr<krel::message::dispatcher> dispatcher(client& c) { return c._dispatcher; }
};

// A further record type needs more than a line here: a cache and a pending list in client::state,
// a case in transaction_complete() and in cache_size(), and a line in the destructor and in both
// flush methods.
#define KREL_DNS_TYPED(R, CACHE, PENDING, CODE)                                                                   \
    template <> struct typed<R> {                                                                                 \
        static constexpr std::int32_t code = CODE;                                                                \
        static name_map<cache_entry<R>>& cache(client& c) { return client_access::state_of(c).CACHE; }            \
        static pending_list<R>& pending(client& c) { return client_access::state_of(c).PENDING; }                 \
    };
KREL_DNS_TYPED(a::record, cache_a, pending_a, type::a)
KREL_DNS_TYPED(aaaa::record, cache_aaaa, pending_aaaa, type::aaaa)
KREL_DNS_TYPED(srv::record, cache_srv, pending_srv, type::srv)
KREL_DNS_TYPED(mx::record, cache_mx, pending_mx, type::mx)
KREL_DNS_TYPED(naptr::record, cache_naptr, pending_naptr, type::naptr)
#undef KREL_DNS_TYPED

template <class R> void pending_request<R>::detach_from(client& c) {
    // Removing a pointer that is not in the list does nothing, so detaching twice does no damage.
    auto& list = typed<R>::pending(c).requests;
    list.erase(std::remove(list.begin(), list.end(), this), list.end());
}

namespace {

// In an answer the two address types refuse the unspecified address; addresses from additional
// records are decoded with false instead. As plain overloads these two win over the template
// below.
bool decode_answer(a::record& r, const message::resource_record& rr, const message&, std::int64_t now) {
    return decode(r, rr, now, true);
}
bool decode_answer(aaaa::record& r, const message::resource_record& rr, const message&, std::int64_t now) {
    return decode(r, rr, now, true);
}
template <class R> bool decode_answer(R& r, const message::resource_record& rr, const message& m, std::int64_t now) {
    return decode(r, rr, m, now);
}

template <class R> void log_request(const char* text, const request& r, array_const_ref<char> extra_key = {},
                                    std::int32_t extra = 0) {
    if (auto s = incident::log_debug(KREL_LOCATION)) {
        s.message("krel::network::dns::client::add");
        s.message(text);
        s.add_field("Query Name", r.name.view());
        s.add_field("Query Type", type_name(typed<R>::code));
        s.add_field("Context", r.context);
        if (!extra_key.empty())
            s.add_field(extra_key, extra);
    }
}

// Answers the loopback name at once (A and AAAA only).
bool answer_loopback(pending_request<a::record>& p) {
    if (!names_equal(p.req->name.view(), loopback_name()))
        return false;
    auto records = make_auto<array<a::record>>();
    // 604800000 ms are 7 days. The record goes straight to the request and is not put in the
    // cache, so the next query for the name comes through here again.
    records->push_back({now_ms() + 604800000, 0x7F000001});
    p.complete(std::move(records), 0);
    return true;
}
bool answer_loopback(pending_request<aaaa::record>& p) {
    if (!names_equal(p.req->name.view(), loopback_name()))
        return false;
    auto records = make_auto<array<aaaa::record>>();
    records->push_back({now_ms() + 604800000, {0, 0, 0, 0, 0, 0, 0, 1}});
    p.complete(std::move(records), 0);
    return true;
}
template <class R> bool answer_loopback(pending_request<R>&) {
    return false;
}

} // namespace

// ---- the per-type operations ----------------------------------------------------------------------------

namespace {

template <class R> struct ops {
    static void finish(client& c, client::transport::transaction& x, shared_ptr<array<R>> records);
    // False means that x has become a query for a CNAME target and the caller has to send it
    // again. True means that x is done with: either finished, or its names now belong to another
    // transaction.
    static bool process_answer(client& c, client::transport::transaction& x, auto_ptr<message> m);
};

// 0: go on; 1: the transaction now resolves the CNAME target; 2: handed to another transaction.
std::int32_t process_cname(client& c, name_map<std::uint32_t>& map, client::transport::transaction& x,
                           array_const_ref<char> cname) {
    if (cname.empty())
        return 0;
    // The target may already be in the works. If a.example (transaction 5) points to b.example
    // (transaction 7), the entries with id 5 are changed to 7: transaction 5 can be dropped, and
    // finish() for 7 also answers those who wait for a.example.
    if (std::uint32_t* other = map.find(cname)) {
        if (*other != x.id) {
            const std::uint32_t target = *other;
            for (auto& e : map.items)
                if (e.second == x.id)
                    e.second = target;
            if (auto s = incident::log_debug(KREL_LOCATION)) {
                s.message("krel::network::dns::client::process_cname\nQuery name maps to a cname for which a transaction is already in progress.");
                s.add_field("Query Name", x.name.view());
                s.add_field("Cname", cname);
            }
            return 2;
        }
        // The target carries this transaction's own id, so the chain has come back to a name it
        // already passed. With 0 the caller finishes with what it has.
        if (auto s = incident::log_debug(KREL_LOCATION)) {
            s.message("krel::network::dns::client::process_cname\nCNAME loop detected.");
            s.add_field("Query Name", x.name.view());
            s.add_field("Cname", cname);
        }
        return 0;
    }
    if (auto s = incident::log_debug(KREL_LOCATION)) {
        s.message("krel::network::dns::client::process_cname\nQuery name maps to a CNAME.");
        s.add_field("Query Name", x.name.view());
        s.add_field("Cname", cname);
    }
    // The transaction is reused for the target and keeps its id. If no packet can be built for the
    // new name, x.result holds the error and 0 leads on to finish().
    x.name = string(cname);
    x.result = build_query_packet(x.query, x.name.view(), x.type, client_access::options(c).dnssec_ok != 0);
    if (x.result != result::success)
        return 0;
    // The target joins the earlier names and does not replace them. finish() thus caches the
    // answer under all of them, and a later CNAME back to one of them is seen as a loop.
    map.get_or_insert(cname, x.id) = x.id;
    // The search starts afresh, since the target may lie in quite another zone: the first servers
    // again, an empty zone, and no server counted as having answered, because the question is new.
    client_access::set_initial_nameservers(c, x);
    x.nameserver_names.clear();
    x.answered.clear();
    return 1;
}

template <class R>
bool ops<R>::process_answer(client& c, client::transport::transaction& x, auto_ptr<message> m) {
    if (x.result != result::success || !m) {
        finish(c, x, nullptr);
        return true;
    }
    const std::int64_t now = now_ms();
    array<string> names;
    // `names` is the CNAME chain so far, and its last entry is the name now sought. Records may
    // come in any order, so a new target restarts the scan. With the answers [www CNAME web, web
    // A], index 1 does not match www, index 0 appends web, and i = 2 restarts at index 1, where
    // the A record now matches. A target already in the chain is skipped, so the restarts come to
    // an end.
    names.push_back(x.name);
    auto records = make_shared<array<R>>();
    for (std::int32_t i = m->answers.size(); i-- > 0;) {
        const auto& rr = m->answers[i];
        if (!names_equal(rr.name.view(), names.back().view()))
            continue;
        if (rr.type == typed<R>::code) {
            R r;
            if (decode_answer(r, rr, *m, now))
                records->push_back(std::move(r));
        } else if (rr.type == type::cname && records->empty()) {
            string target;
            if (!decode_cname(target, rr, *m))
                continue;
            if (std::any_of(names.begin(), names.end(), [&](const string& n) { return names_equal(n.view(), target.view()); }))
                continue;
            names.push_back(std::move(target));
            i = m->answers.size(); // scan again for the new name
        }
    }

    if constexpr (std::is_same_v<R, srv::record>) {
        if (!records->empty()) {
            // Addresses of the targets carried in the same answer.
            for (std::int32_t i = m->additionals.size(); i-- > 0;) {
                // Several SRV records may name one target with different ports, so an address goes
                // to each record whose target matches and not just to the first.
                const auto& rr = m->additionals[i];
                for (auto& s : *records) {
                    if (!names_equal(rr.name.view(), s.target.view()))
                        continue;
                    if (rr.type == type::a) {
                        a::record ar;
                        if (decode(ar, rr, now, false))
                            s.a_records.push_back(ar);
                    } else if (rr.type == type::aaaa) {
                        aaaa::record ar;
                        if (decode(ar, rr, now, false))
                            s.aaaa_records.push_back(ar);
                    }
                }
            }
        }
    }
    if constexpr (std::is_same_v<R, mx::record>) {
        // Lower preference first. The scan above ran backwards, so records of equal preference
        // stand in the reverse of their order in the answer.
        std::stable_sort(records->begin(), records->end(),
                         [](const mx::record& p, const mx::record& q) { return p.preference < q.preference; });
    }
    if constexpr (std::is_same_v<R, naptr::record>) {
        // `order` decides and `preference` only breaks ties: order 10 with preference 50 comes
        // before order 20 with preference 5.
        std::stable_sort(records->begin(), records->end(), [](const naptr::record& p, const naptr::record& q) {
            if (p.order != q.order)
                return p.order < q.order;
            return p.preference < q.preference;
        });
    }

    const bool is_mx = std::is_same_v<R, mx::record>;
    if (is_mx || records->empty()) {
        // finish() takes null for a failure and any non-null array for an answer, so an empty
        // result has to become null here. MX keeps its array, because an empty one gets a
        // synthesised record below.
        if (!is_mx)
            records = nullptr;
        // A chain of one name holds no CNAME; process_cname() then gets an empty target and
        // returns 0.
        const array_const_ref<char> target = names.size() > 1 ? names.back().view() : array_const_ref<char>();
        const std::int32_t r = process_cname(c, typed<R>::pending(c).in_progress, x, target);
        if (r == 1)
            return false;
        if (r == 2)
            return true;
        if constexpr (std::is_same_v<R, mx::record>) {
            if (records->empty()) {
                // A domain without MX records is its own mail host, the implicit MX of RFC 5321.
                // The record keeps its expiry of -1, which finish() turns into a cache lifetime of
                // 120000 ms.
                mx::record synthesised;
                synthesised.exchange = x.name;
                records->push_back(std::move(synthesised));
            }
        }
    }
    finish(c, x, std::move(records));
    return true;
}

// Stores one result under each name that carries x.id and answers the open requests for those
// names. The names are erased only after the loop, because the loop walks the same vector.
template <class R> void ops<R>::finish(client& c, client::transport::transaction& x, shared_ptr<array<R>> records) {
    auto& cache = typed<R>::cache(c);
    auto& pending = typed<R>::pending(c);
    const std::int64_t now = now_ms();
    string names_text;
    std::int32_t count = 0;
    std::int32_t delay = 0;
    for (auto& e : pending.in_progress.items) {
        if (e.second != x.id)
            continue;
        const string& name = e.first;
        if (!names_text.empty())
            names_text.push_back('\n');
        names_text.append(name.view());
        cache_entry<R>& entry = cache.get_or_insert(name.view(), cache_entry<R>{});
        const bool usable = entry.expiry >= 0 && !is_expired(entry.expiry, now);
        if (records) {
            entry.records = records;
            // The first record's expiry stands for the whole set; without one the set is kept for
            // 120000 ms.
            entry.expiry = records->empty() || (*records)[0].expiry < 0 ? now + 120000 : (*records)[0].expiry;
        } else if (!usable) {
            // A failure does not displace an entry that is still valid; the requests then get what
            // that entry holds. Otherwise the failure itself is remembered, 2000 ms after a
            // timeout and 30000 ms after anything else, and queries within that time get null
            // without a new transaction.
            entry.records = nullptr;
            entry.expiry = now + (x.result == result::timeout ? 2000 : 30000);
        }
        for (pending_request<R>* p : std::vector<pending_request<R>*>(pending.requests)) {
            if (!p->req || !names_equal(p->req->name.view(), name.view()))
                continue;
            // Spreads the callbacks out: the first request has no delay, and each later one adds
            // 30 ms and a random draw to the running sum. Draws of 5 and 20 give delays of 0, 35
            // and 85 ms. The sum runs on from one name to the next.
            if (count++ > 0)
                delay += 30 + static_cast<std::int32_t>(client_access::generator(c)(40));
            p->complete(copy_of(entry.records), delay);
        }
    }
    auto& items = pending.in_progress.items;
    items.erase(std::remove_if(items.begin(), items.end(), [&](const auto& e) { return e.second == x.id; }), items.end());
    if (auto s = incident::log_debug(KREL_LOCATION)) {
        s.message("krel::network::dns::client::finish_transaction\nTransaction finished.");
        s.add_field("Query Type", type_name(x.type));
        s.add_field("Result", result_name(x.result));
        if (client_access::options(c).min_ttl != 0)
            s.add_field("Local Min. TTL", client_access::options(c).min_ttl);
        s.add_field("Response", dump_records(records, now).view());
        s.add_field("Finished Names", names_text.view());
        s.add_field("Finished Request Count", count);
        s.add_field("Max Delay", delay);
    }
}

// The returned handle owns the request. Once `p` is released, `raw` stays valid because `h` is
// alive, and a caller who drops the handle withdraws the request.
template <class R> handle2 add_query(client& c, auto_ptr<request> r, client::result_callback<R> done) {
    auto p = make_shared<pending_request<R>>(&c, std::move(r), std::move(done),
                                             client_access::transport(c).message_source().get_dispatcher());
    handle2 h(p);
    pending_request<R>* raw = p.get();
    p = nullptr;
    auto& pending = typed<R>::pending(c);
    pending.requests.push_back(raw);
    if (raw->req && !answer_loopback(*raw)) {
        const request& q = *raw->req;
        // RFC 7050 uses this name to find the NAT64 prefix of the network in use: its AAAA answer
        // differs between networks, so one from the cache could belong to an earlier network.
        const bool skip_cache = std::is_same_v<R, aaaa::record> && names_equal(q.name.view(), ipv4_only_name());
        cache_entry<R>* entry = skip_cache ? nullptr : typed<R>::cache(c).find(q.name.view());
        const std::int64_t now = now_ms();
        // Remembered failures are served here too; copy_of() passes their null on.
        if (entry && entry->expiry >= 0 && !is_expired(entry->expiry, now)) {
            log_request<R>("\nUsing cached response.", q, "Expires In",
                           static_cast<std::int32_t>(remaining_seconds(entry->expiry, now)));
            raw->complete(copy_of(entry->records), 0);
        } else if (pending.in_progress.find(q.name.view())) {
            // Nothing needs to be sent: finish() finds requests by name, so being on the list is
            // enough to share the running transaction's result.
            log_request<R>("\nA query for the same name is already in progress.", q);
        } else {
            auto t = client_access::create(c, q.name.view(), typed<R>::code);
            if (t->result != result::success) {
                log_request<R>("\nFailed to create DNS query packet.", q);
                raw->complete(nullptr, 0);
            } else {
                // The id has to be in the map for finish() to find the name, and it must be read
                // before submit() takes the transaction away.
                pending.in_progress.get_or_insert(t->name.view(), t->id) = t->id;
                client_access::submit(c, std::move(t));
            }
        }
    }
    client_access::transport(c).kick();
    // Posted for each request, also one already answered above; timeout() returns at once when
    // `req` is gone.
    raw->source.post_delayed(krel::make_message([raw] { raw->timeout(); }), client::query_timeout_ms);
    return h;
}

} // namespace

// ---- the client ---------------------------------------------------------------------------------------

client::client(shared_ptr<krel::message::dispatcher> dispatcher, auto_ptr<transport> t)
    : _dispatcher(dispatcher), _transport(std::move(t)), _state(make_auto<state>()) {
    // `_dispatcher` was filled from a copy, so the parameter can still be moved into the default
    // transport.
    if (!_transport)
        _transport = auto_ptr<transport>(new transport2(std::move(dispatcher)));
    append_root_nameservers(_roots);
}

client::~client() {
    auto spread = [this](auto& list) {
        std::int32_t delay = 0;
        bool first = true;
        for (auto* p : std::vector(list.requests)) {
            // The request can outlive the client, and its destructor and time-out would otherwise
            // reach back into it through `owner`. The null result travels through the request's
            // own message source. Delays are staggered as in finish(), starting from 0 for each
            // record type.
            p->owner = nullptr;
            if (!p->req)
                continue;
            if (!first)
                delay += 30 + static_cast<std::int32_t>((*_generator)(40));
            first = false;
            p->complete(nullptr, delay);
        }
        list.requests.clear();
    };
    spread(_state->pending_a);
    spread(_state->pending_aaaa);
    spread(_state->pending_srv);
    spread(_state->pending_mx);
    spread(_state->pending_naptr);
    _options.nameservers.clear();
    // Held transactions own the handles of their inner nameserver queries. Destroying them cancels
    // the results that spread() has just posted to those queries, whose callbacks would call
    // nameserver_resolved() on this object.
    _held.clear();
    _transport = nullptr;
    _state = nullptr;
}

// The list is put in order once, here, so that later code finds an IP address and a port in each
// configured entry: an entry with a host name alone is left out, and port 0 becomes 53. Running
// transactions keep the list they copied earlier.
void client::set_options(const options& value) {
    KREL_ASSERT_SEQUENCE(_sequence);
    _options = value;
    string removed;
    array<address> kept;
    for (const auto& ns : _options.nameservers) {
        if (!has_ip(ns)) {
            removed.push_back('\n');
            ns.append_to(removed);
            continue;
        }
        address a = ns;
        if (a.port == 0)
            a.port = 53;
        kept.push_back(std::move(a));
    }
    _options.nameservers = std::move(kept);
    if (!removed.empty()) {
        if (auto s = incident::log_error(KREL_LOCATION)) {
            s.message("krel::network::dns::client::ensure_valid_options\nRemoved the following invalid nameserver entries "
                      "without an IP address:");
            s.message(removed.view());
        }
    }
}

void client::set_root_nameservers(array<address> roots) {
    KREL_ASSERT_SEQUENCE(_sequence);
    // Used only while no nameservers are configured. Transactions copy the list when they start or
    // turn to a CNAME target, so a change does not reach the servers they already have.
    _roots = std::move(roots);
}

// The query methods differ in the record type alone. The caller must keep the handle for as long
// as it wants the callback; a null array in the callback means a failure or a time-out.
handle2 client::query_a(auto_ptr<request> r, result_callback<a::record> done) {
    KREL_ASSERT_SEQUENCE(_sequence);
    return add_query<a::record>(*this, std::move(r), std::move(done));
}
handle2 client::query_aaaa(auto_ptr<request> r, result_callback<aaaa::record> done) {
    KREL_ASSERT_SEQUENCE(_sequence);
    return add_query<aaaa::record>(*this, std::move(r), std::move(done));
}
handle2 client::query_naptr(auto_ptr<request> r, result_callback<naptr::record> done) {
    KREL_ASSERT_SEQUENCE(_sequence);
    return add_query<naptr::record>(*this, std::move(r), std::move(done));
}
handle2 client::query_srv(auto_ptr<request> r, result_callback<srv::record> done) {
    KREL_ASSERT_SEQUENCE(_sequence);
    return add_query<srv::record>(*this, std::move(r), std::move(done));
}

// Counts entries, not usable answers: expired entries and remembered failures stay in until they
// are overwritten or flushed.
std::int32_t client::cache_size(std::int32_t record_type) const noexcept {
    KREL_ASSERT_SEQUENCE(_sequence);
    switch (record_type) {
    case type::a: return static_cast<std::int32_t>(_state->cache_a.items.size());
    case type::aaaa: return static_cast<std::int32_t>(_state->cache_aaaa.items.size());
    case type::srv: return static_cast<std::int32_t>(_state->cache_srv.items.size());
    case type::mx: return static_cast<std::int32_t>(_state->cache_mx.items.size());
    case type::naptr: return static_cast<std::int32_t>(_state->cache_naptr.items.size());
    default: return 0;
    }
}

auto_ptr<client::transport::transaction> client::create_transaction(array_const_ref<char> name, std::int32_t record_type) {
    auto t = make_auto<transport::transaction>();
    t->type = record_type;
    t->name = string(name);
    t->result = build_query_packet(t->query, name, record_type, _options.dnssec_ok != 0);
    if (t->result == result::success) {
        // Only a transaction with a valid packet takes an id. A failed one returns to add_query()
        // with its error in `result` and is not submitted.
        t->id = _transaction_counter++;
        set_initial_nameservers(*t);
    }
    return t;
}

void client::set_initial_nameservers(transport::transaction& t) {
    t.nameservers.clear();
    // An empty zone stands for the root, so in recurse() a delegation of any zone above the query
    // name counts as progress.
    t.zone.clear();
    if (!_options.nameservers.empty()) {
        t.nameservers = _options.nameservers;
        return;
    }
    const std::int32_t n = _roots.size();
    if (n == 0)
        return;
    // The id shifts the starting point, so that successive transactions begin with different
    // roots. With 13 roots and id 15 the list starts at index 2, runs to 12 and ends with 0 and 1.
    const std::int32_t first = static_cast<std::int32_t>(t.id % static_cast<std::uint32_t>(n));
    for (std::int32_t i = 0; i < n; ++i)
        t.nameservers.push_back(_roots[(first + i) % n]);
}

void client::submit(auto_ptr<transport::transaction> t) {
    if (auto s = incident::log_debug(KREL_LOCATION)) {
        s.message("krel::network::dns::client::add\nSubmitting transaction.");
        s.add_field("Query Name", t->name.view());
        s.add_field("Query Type", type_name(t->type));
    }
    // Ownership goes to the transport and comes back with the completion. Meanwhile the client
    // knows the transaction only by the id in its `in_progress` map.
    _transport->start(std::move(t), transport::completion([this](auto_ptr<transport::transaction> x) {
        transaction_complete(std::move(x));
    }));
}

// Decides the next step of a returned transaction. The order matters: other servers after an error
// code, unresolved nameserver names after a timeout, then referrals, and only then the answer
// itself. Past the parsing below, `m` is non-null exactly while the result is success.
void client::transaction_complete(auto_ptr<transport::transaction> t) {
    auto_ptr<message> m;
    if (t->result == result::success) {
        m = parse_response(t->response.view(), _options.min_ttl);
        if (!m || m->is_query) {
            m = nullptr;
            t->result = result::invalid_answer;
        } else if (m->truncated) {
            // The transport asks again over TCP; a truncated answer that still arrives (another
            // transport) is part of an answer, never one to use or cache.
            m = nullptr;
            t->response.clear();
            t->result = result::timeout;
        }
    }
    if (auto s = incident::log_debug(KREL_LOCATION)) {
        s.message("krel::network::dns::client::transaction_complete");
        s.add_field("Query Name", t->name.view());
        s.add_field("Query Type", type_name(t->type));
        s.add_field("Responding Nameserver", t->responding_nameserver);
        s.add_field("Result", result_name(t->result));
        if (m) {
            s.add_field("Id", m->id);
            s.add_field("Response Code", m->response_code);
            s.add_field("Answer Count", m->answers.size());
            s.add_field("Authority Count", m->authorities.size());
            s.add_field("Additional Count", m->additionals.size());
        }
    }
    // An error reply with no other server left falls through to the steps below. For an A query,
    // one without answers and authorities then ends in finish() with null records.
    if (t->result == result::success && is_nameserver_error(*t, *m))
        return continue_transaction(std::move(t));
    if (t->result == result::timeout && !t->nameserver_names.empty())
        return continue_transaction(std::move(t));
    if (t->result == result::success) {
        switch (recurse(*t, *m)) {
        case referral::followed: return continue_transaction(std::move(t));
        case referral::refused:
            // Nothing of a refused referral is used or cached; the other servers of the zone may
            // still answer.
            if (drop_responding_nameserver(*t))
                return continue_transaction(std::move(t));
            t->result = result::invalid_answer;
            m = nullptr;
            break;
        case referral::none: break;
        }
    }
    bool done = true;
    switch (t->type) {
    case type::a: done = ops<a::record>::process_answer(*this, *t, std::move(m)); break;
    case type::aaaa: done = ops<aaaa::record>::process_answer(*this, *t, std::move(m)); break;
    case type::srv: done = ops<srv::record>::process_answer(*this, *t, std::move(m)); break;
    case type::mx: done = ops<mx::record>::process_answer(*this, *t, std::move(m)); break;
    case type::naptr: done = ops<naptr::record>::process_answer(*this, *t, std::move(m)); break;
    default: break;
    }
    if (!done)
        continue_transaction(std::move(t));
}

// Sends the transaction to the servers it still has, else puts it on hold to resolve the next
// nameserver name, else ends it. After a timeout the listed servers have had their turn, so the
// list is emptied and the result set back to success before the names are tried.
void client::continue_transaction(auto_ptr<transport::transaction> t) {
    if (t->result == result::timeout) {
        t->nameservers.clear();
        t->result = result::success;
    }
    if (!t->nameservers.empty()) {
        if (auto s = incident::log_debug(KREL_LOCATION)) {
            s.message("krel::network::dns::client::transaction_complete\nResubmitting modified transaction.");
            s.add_field("Query Name", t->name.view());
            s.add_field("Query Type", type_name(t->type));
        }
        submit(std::move(t));
        return;
    }
    if (!t->nameserver_names.empty()) {
        const string name = t->nameserver_names[0];
        // The transaction's address is its key in nameserver_resolved(); it stays the same when
        // ownership moves into _held.
        const auto context = static_cast<std::uint64_t>(reinterpret_cast<std::uintptr_t>(t.get()));
        auto ra = make_auto<request>();
        ra->name = name;
        ra->context = context;
        auto raaaa = make_auto<request>();
        raaaa->name = name;
        raaaa->context = context;
        // Results arrive as posted messages, so neither callback runs before the transaction has
        // been placed in _held below. These inner queries use the ordinary cache and may
        // themselves follow referrals.
        t->pending_a_lookup = query_a(std::move(ra), result_callback<a::record>([this](auto_ptr<request> r, auto_ptr<array<a::record>> found) {
            array<address> addresses;
            if (found)
                for (const auto& x : *found) {
                    address a;
                    a.ipv4 = x.address;
                    addresses.push_back(std::move(a));
                }
            nameserver_resolved(r->context, r->name, addresses, false);
        }));
        t->pending_aaaa_lookup =
            query_aaaa(std::move(raaaa), result_callback<aaaa::record>([this](auto_ptr<request> r, auto_ptr<array<aaaa::record>> found) {
                array<address> addresses;
                if (found)
                    for (const auto& x : *found) {
                        address a;
                        a.ipv6 = x.address;
                        addresses.push_back(std::move(a));
                    }
                nameserver_resolved(r->context, r->name, addresses, true);
            }));
        if (t->pending_a_lookup || t->pending_aaaa_lookup) {
            if (auto s = incident::log_debug(KREL_LOCATION)) {
                s.message("krel::network::dns::client::transaction_complete\nPutting transaction on hold while resolving a "
                          "nameserver's name.");
                s.add_field("Query Name", t->name.view());
                s.add_field("Query Type", type_name(t->type));
                s.add_field("Nameserver Name", name.view());
            }
            // Taken off the list before the wait, so that the name is tried once. If it gives no
            // usable address, the next name has its turn.
            t->nameserver_names.erase(0, 1);
            _held.push_back(std::move(t));
            return;
        }
    }
    // No server and no name is left. With the names gone and the result set to timeout,
    // transaction_complete() goes straight on to finishing, so the two methods do not call each
    // other again.
    t->response.clear();
    t->nameserver_names.clear();
    t->result = result::timeout;
    transaction_complete(std::move(t));
}

void client::nameserver_resolved(std::uint64_t context, const string& name, const array<address>& found, bool ipv6) {
    std::int32_t index = -1;
    for (std::int32_t i = 0; i < _held.size(); ++i)
        if (static_cast<std::uint64_t>(reinterpret_cast<std::uintptr_t>(_held[i])) == context)
            index = i;
    // A result whose transaction is not on hold has nowhere to go and is dropped.
    if (index < 0)
        return;
    transport::transaction& t = *_held[index];
    (ipv6 ? t.pending_aaaa_lookup : t.pending_a_lookup) = nullptr;
    // The first A and the first AAAA address share entry 0, the second ones entry 1, and so on.
    for (std::int32_t i = 0; i < found.size(); ++i) {
        // The server list was empty when the transaction went on hold, so each entry here belongs
        // to `name`. Two A and three AAAA records make three entries, the last with IPv6 alone,
        // whichever lookup comes back first.
        if (t.nameservers.size() < i + 1) {
            address a;
            a.host = name;
            a.port = _referral_port;
            t.nameservers.push_back(std::move(a));
        }
        if (ipv6)
            t.nameservers[i].ipv6 = found[i].ipv6;
        else
            t.nameservers[i].ipv4 = found[i].ipv4;
    }
    nameserver_query_complete(index);
}

void client::nameserver_query_complete(std::int32_t index) {
    transport::transaction& held = *_held[index];
    // Runs after each of the two lookups; only the later one finds both handles cleared and goes
    // on.
    if (held.pending_a_lookup || held.pending_aaaa_lookup)
        return;
    auto t = _held.release(index);
    array<address> kept;
    for (auto& ns : t->nameservers) {
        address a = ns;
        // Servers that have already answered this question are not asked again. The families are
        // struck out one by one: an entry whose IPv4 address has answered stays in the list if its
        // IPv6 address has not.
        for (const auto& done : t->answered) {
            if (a.ipv4 != 0 && a.ipv4 == done.ipv4 && a.port == done.port)
                a.ipv4 = 0;
            if (a.has_ipv6() && a.ipv6 == done.ipv6 && a.port == done.port)
                a.ipv6 = {};
        }
        if (has_ip(a))
            kept.push_back(std::move(a));
    }
    t->nameservers = std::move(kept);
    if (!t->nameservers.empty()) {
        if (auto s = incident::log_debug(KREL_LOCATION)) {
            s.message("krel::network::dns::client::nameserver_query_complete\nResubmitting modified transaction.");
            s.add_field("Query Name", t->name.view());
            s.add_field("Query Type", type_name(t->type));
        }
        submit(std::move(t));
        return;
    }
    // With no address left to ask, the timeout makes transaction_complete() go on to the next
    // nameserver name, or fail when there is none.
    t->result = result::timeout;
    transaction_complete(std::move(t));
}

// True only when the responder was in the list and a server or a name is left to try. A responder
// that is not in the list gives false, so a retry always follows a shorter list. One matching
// family removes the whole entry, and port 0 is compared as 53.
bool client::drop_responding_nameserver(transport::transaction& t) {
    const std::int32_t before = t.nameservers.size();
    array<address> kept;
    for (const auto& ns : t.nameservers) {
        address endpoint = ns;
        if (endpoint.port == 0)
            endpoint.port = 53;
        const bool same = (endpoint.ipv4 != 0 && endpoint.ipv4 == t.responding_nameserver.ipv4 &&
                           endpoint.port == t.responding_nameserver.port) ||
                          (endpoint.has_ipv6() && endpoint.ipv6 == t.responding_nameserver.ipv6 &&
                           endpoint.port == t.responding_nameserver.port);
        if (!same)
            kept.push_back(ns);
    }
    t.nameservers = std::move(kept);
    return t.nameservers.size() < before && (!t.nameservers.empty() || !t.nameserver_names.empty());
}

bool client::is_nameserver_error(transport::transaction& t, const message& m) {
    // Any code but 0 counts, the name error 3 included, so the remaining servers are asked before
    // such a reply is accepted.
    if (m.response_code == 0)
        return false;
    const bool alternatives = drop_responding_nameserver(t);
    if (auto s = incident::log_debug(KREL_LOCATION)) {
        s.message("krel::network::dns::client::is_nameserver_error\nNameserver reported error condition.");
        s.add_field("Alternative Nameservers Available", alternatives ? "Yes" : "No");
    }
    return alternatives;
}

client::referral client::recurse(transport::transaction& t, const message& m) {
    // Only a reply without answers can be a referral; one with answers goes to process_answer()
    // untouched.
    if (!m.answers.empty() || m.authorities.empty())
        return referral::none;
    struct delegation {
        string name;
        string zone;
    };
    std::vector<delegation> delegations;
    bool refused = false;
    for (const auto& rr : m.authorities) {
        if (rr.klass != 1 || rr.type != type::ns)
            continue;
        // RFC 1034 section 4.3.2: a referral leads closer to the name asked, to a zone below the one
        // the referring server was asked for. Any other delegation is lame or forged, and following
        // it would let that server answer for names outside its own zone.
        if (!within_zone(t.name.view(), rr.name.view()) || !within_zone(rr.name.view(), t.zone.view()) ||
            names_equal(rr.name.view(), t.zone.view())) {
            refused = true;
            if (auto s = incident::log_debug(KREL_LOCATION)) {
                s.message("krel::network::dns::client::recurse\nIgnoring a delegation that does not lead towards the "
                          "query name.");
                s.add_field("Query Name", t.name.view());
                s.add_field("Referring Zone", t.zone.view());
                s.add_field("Delegated Zone", rr.name.view());
            }
            continue;
        }
        string name;
        if (!decode_name(name, rr, m))
            continue;
        delegations.push_back({std::move(name), rr.name});
    }
    if (delegations.empty())
        return refused ? referral::refused : referral::none;
    // The closest zone is followed, when one answer delegates several.
    const string zone = std::max_element(delegations.begin(), delegations.end(), [](const delegation& x, const delegation& y) {
                            return x.zone.size() < y.zone.size();
                        })->zone;
    // `zone` is a copy on purpose: this erase moves or destroys the element it was taken from.
    delegations.erase(std::remove_if(delegations.begin(), delegations.end(),
                                     [&](const delegation& d) { return !names_equal(d.zone.view(), zone.view()); }),
                      delegations.end());
    array<address> found;
    for (const auto& rr : m.additionals) {
        if (rr.type != type::a && rr.type != type::aaaa)
            continue;
        // Glue counts only for a nameserver whose name lies inside the zone it serves; any other
        // address is the referring server's say-so about a name it has no authority over.
        const bool named = std::any_of(delegations.begin(), delegations.end(), [&](const delegation& d) {
            return names_equal(d.name.view(), rr.name.view());
        });
        if (!named)
            continue;
        const bool in_zone = std::any_of(delegations.begin(), delegations.end(), [&](const delegation& d) {
            return names_equal(d.name.view(), rr.name.view()) && within_zone(d.name.view(), d.zone.view());
        });
        if (!in_zone) {
            if (auto s = incident::log_debug(KREL_LOCATION)) {
                s.message("krel::network::dns::client::recurse\nIgnoring glue outside the delegated zone.");
                s.add_field("Name", rr.name.view());
                s.add_field("Type", type_name(rr.type));
            }
            continue;
        }
        address glue;
        if (rr.type == type::a) {
            a::record r;
            // The record's expiry is not used, as glue is not cached, hence a `now` of 0. Zero
            // addresses pass the decoder and are sorted out below, where they are logged.
            if (!decode(r, rr, 0, false))
                continue;
            glue.ipv4 = r.address;
        } else {
            aaaa::record r;
            if (!decode(r, rr, 0, false))
                continue;
            glue.ipv6 = r.address;
        }
        glue.port = _referral_port;
        // If all the glue of a nameserver drops out here, its name ends up in nameserver_names and
        // is looked up later.
        if (std::any_of(t.answered.begin(), t.answered.end(), [&](const address& a) { return same_nameserver(a, glue); }))
            continue;
        if (!has_ip(glue)) {
            if (auto s = incident::log_debug(KREL_LOCATION)) {
                s.message("krel::network::dns::client::recurse\nThe additional section of the answer contains invalid "
                          "address for a nameserver.");
                s.add_field("Name", rr.name.view());
                s.add_field("Type", type_name(rr.type));
            }
            continue;
        }
        // One entry per nameserver name, holding the first address of each family. For ns1 with
        // two A records and one AAAA record the entry gets the first A and the AAAA address; the
        // second A address is dropped.
        auto entry = std::find_if(found.begin(), found.end(), [&](const address& a) { return names_equal(a.host.view(), rr.name.view()); });
        if (entry != found.end()) {
            if (glue.ipv4 != 0 && entry->ipv4 == 0)
                entry->ipv4 = glue.ipv4;
            if (glue.has_ipv6() && !entry->has_ipv6())
                entry->ipv6 = glue.ipv6;
        } else {
            glue.host = rr.name;
            found.push_back(std::move(glue));
        }
    }
    t.nameservers = std::move(found);
    t.nameserver_names.clear();
    // Names without an address are the reserve: continue_transaction() resolves them one at a
    // time, once the servers with addresses are used up.
    for (const auto& d : delegations) {
        const bool has_address = std::any_of(t.nameservers.begin(), t.nameservers.end(),
                                             [&](const address& a) { return names_equal(a.host.view(), d.name.view()); });
        if (!has_address)
            t.nameserver_names.push_back(d.name);
    }
    if (auto s = incident::log_debug(KREL_LOCATION)) {
        s.message("krel::network::dns::client::recurse\nRecursing.");
        s.add_field("Query Name", t.name.view());
        s.add_field("Query Type", type_name(t.type));
        string text;
        for (const auto& a : t.nameservers) {
            if (!text.empty())
                text.push_back('\n');
            a.append_to(text);
        }
        for (const auto& n : t.nameserver_names) {
            if (!text.empty())
                text.push_back('\n');
            text.append(n.view());
        }
        s.add_field("Nameservers", text.view());
    }
    // Set last, since the checks above need the old zone. Each referral followed makes the zone
    // longer while it still has to contain the query name, so a chain of referrals comes to an
    // end.
    t.zone = zone;
    return referral::followed;
}

void client::network_parameters_changed() {
    KREL_ASSERT_SEQUENCE(_sequence);
    if (auto s = incident::log_debug(KREL_LOCATION))
        s.message("krel::network::dns::client::network_parameters_changed");
    // Only failures go, as they may be due to the former network; cached answers keep their
    // lifetimes.
    flush_cached_failures();
}

void client::flush_cache() {
    KREL_ASSERT_SEQUENCE(_sequence);
    if (auto s = incident::log_debug(KREL_LOCATION))
        s.message("krel::network::dns::client::flush_cache");
    // Running transactions and waiting requests are not touched, so an answer still under way
    // fills the cache again.
    _state->cache_a.items.clear();
    _state->cache_aaaa.items.clear();
    _state->cache_srv.items.clear();
    _state->cache_mx.items.clear();
    _state->cache_naptr.items.clear();
}

void client::flush_cached_failures() {
    KREL_ASSERT_SEQUENCE(_sequence);
    if (auto s = incident::log_debug(KREL_LOCATION))
        s.message("krel::network::dns::client::flush_cached_failures");
    auto drop = [](auto& map) {
        auto& items = map.items;
        // Null records mark a failure, whatever the expiry; expired answers stay in the map.
        items.erase(std::remove_if(items.begin(), items.end(), [](const auto& e) { return !e.second.records; }), items.end());
    };
    drop(_state->cache_a);
    drop(_state->cache_aaaa);
    drop(_state->cache_srv);
    drop(_state->cache_mx);
    drop(_state->cache_naptr);
}

// ---- nameserver lists -------------------------------------------------------------------------------------

void append_root_nameservers(array<address>& out) {
    struct root {
        const char* name;
        const char* ipv4;
        const char* ipv6;
    };
    // The order matters only as the base of the rotation in set_initial_nameservers(). A null
    // `ipv6` leaves the entry with its IPv4 address alone.
    static constexpr root roots[] = {
        {"a.root-servers.net", "198.41.0.4", "2001:503:ba3e::2:30"},
        {"b.root-servers.net", "170.247.170.2", "2801:1b8:10::b"},
        {"c.root-servers.net", "192.33.4.12", "2001:500:2::c"},
        {"d.root-servers.net", "199.7.91.13", "2001:500:2d::d"},
        {"e.root-servers.net", "192.203.230.10", nullptr},
        {"f.root-servers.net", "192.5.5.241", "2001:500:2f::f"},
        {"g.root-servers.net", "192.112.36.4", nullptr},
        {"h.root-servers.net", "198.97.190.53", "2001:500:1::53"},
        {"i.root-servers.net", "192.36.148.17", "2001:7fe::53"},
        {"j.root-servers.net", "192.58.128.30", "2001:503:c27::2:30"},
        {"k.root-servers.net", "193.0.14.129", "2001:7fd::1"},
        {"l.root-servers.net", "199.7.83.42", "2001:500:9f::42"},
        {"m.root-servers.net", "202.12.27.33", "2001:dc3::35"},
    };
    for (const auto& r : roots) {
        address a;
        a.host = r.name;
        (void)address::parse_ipv4(a.ipv4, r.ipv4, true);
        if (r.ipv6)
            (void)address::parse_ipv6(a.ipv6, r.ipv6);
        // Set here because set_options() fills in the default port for configured nameservers
        // only.
        a.port = 53;
        out.push_back(std::move(a));
    }
}

} // namespace krel::network::dns
