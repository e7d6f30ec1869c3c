#include "Posix/krel_net_communicator2_platform.h"

#include <arpa/inet.h>
#include <cstring>
#include <deque>
#include <map>
#include <mutex>
#include <netdb.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <system_error>
#include <thread>
#include <utility>

#include "krel_file_contents.h"
#include "krel_sequence_checker.h"

namespace krel::posix {

namespace {

using network::address;
using network::ipv6_address;

bool is_space(char c) noexcept {
    return c == ' ' || c == '\t' || c == '\r' || c == '\v' || c == '\f';
}

bool is_site_local_default(const ipv6_address& a) noexcept {
    return a[0] == 0xFEC0 && a[1] == 0 && a[2] == 0 && a[3] == 0xFFFF && a[4] == 0 && a[5] == 0 && a[6] == 0 &&
           a[7] >= 1 && a[7] <= 3;
}

// The literal of the wanted family in `name` (brackets allowed). Absent when the name is no such
// literal; an empty list for the unspecified address.
template <bool v6> bool literal_of(array_const_ref<char> name, std::uint32_t& v4, ipv6_address& v6_out) {
    if (name.size() >= 2 && name[0] == '[' && name[name.size() - 1] == ']')
        name = array_const_ref<char>(name.data() + 1, name.size() - 2);
    if constexpr (v6)
        return address::parse_ipv6(v6_out, name);
    else
        return address::parse_ipv4(v4, name, true);
}

} // namespace

void parse_resolv_conf(array_const_ref<char> text, array<address>& out) {
    array<address> v4;
    array<ipv6_address> v6;
    std::int32_t i = 0;
    const std::int32_t n = text.size();
    while (i < n) {
        std::int32_t end = i;
        while (end < n && text[end] != '\n')
            ++end;
        std::int32_t p = i;
        i = end + 1;
        while (p < end && is_space(text[p]))
            ++p;
        constexpr char keyword[] = "nameserver";
        constexpr std::int32_t keyword_size = sizeof(keyword) - 1;
        if (end - p <= keyword_size || std::memcmp(text.data() + p, keyword, keyword_size) != 0 ||
            !is_space(text[p + keyword_size]))
            continue;
        p += keyword_size;
        while (p < end && is_space(text[p]))
            ++p;
        std::int32_t q = p;
        while (q < end && !is_space(text[q]) && text[q] != '#' && text[q] != ';')
            ++q;
        const array_const_ref<char> value(text.data() + p, q - p);
        address a;
        if (address::parse_ipv4(a.ipv4, value, true)) {
            if (a.ipv4 != 0)
                v4.push_back(std::move(a));
        } else {
            ipv6_address six{};
            if (address::parse_ipv6(six, value) && six != ipv6_address{})
                v6.push_back(six);
        }
    }
    for (const address& a : v4)
        out.push_back(a);
    for (int pass = 0; pass < 2; ++pass) {
        for (const ipv6_address& six : v6) {
            if (pass == 0 && is_site_local_default(six))
                continue;
            address a;
            a.ipv6 = six;
            out.push_back(std::move(a));
        }
    }
}

void platform_dns_servers(array<address>& out, array_const_ref<char> path, array_const_ref<char> stub_path) {
    const auto read = [](array_const_ref<char> file, array<address>& servers) {
        string text;
        if (!file_contents::load(file, text) || text.size() > max_resolv_conf_size)
            return;
        parse_resolv_conf(text.view(), servers);
    };
    array<address> servers;
    read(path, servers);
    bool only_stub = !servers.empty();
    for (const address& a : servers)
        if (a.ipv4 != 0x7F000035)
            only_stub = false;
    if (only_stub) {
        array<address> forwarded;
        read(stub_path, forwarded);
        if (!forwarded.empty())
            servers.swap(forwarded);
    }
    for (const address& a : servers)
        out.push_back(a);
}

namespace {

// The resolver's shared part: the workers and the delivery messages reach it; the delivery messages
// hold it weakly, so a message that arrives after the resolver is gone does nothing. A worker holds it
// strongly until its look-up returns, so the resolver itself can go at once.
class resolver_core {
public:
    struct pending {
        network::name_query query;
        bool v6 = false;
        network::ipv4_completion done_v4;
        network::ipv6_completion done_v6;
    };
    struct job {
        std::uint32_t id;
        string name;
        bool v6;
    };

    explicit resolver_core(system_lookup l) : lookup(std::move(l)) {}

    const system_lookup lookup;
    std::mutex lock;
    bool stopping = false;
    std::uint32_t next_id = 1;
    // Requests from submission until delivery or cancellation.
    std::map<std::uint32_t, pending> table;
    // Submitted and not yet taken by a worker.
    std::deque<job> jobs;
    // Workers alive, and those of them inside a look-up.
    std::int32_t workers = 0;
    std::int32_t busy = 0;
    shared_ptr<message::dispatcher::multi_thread_context> owner;

    void deliver(std::uint32_t id, const system_answer& r) {
        pending p;
        {
            std::lock_guard g(lock);
            auto it = table.find(id);
            if (it == table.end())
                return;
            p = std::move(it->second);
            table.erase(it);
        }
        if (p.v6)
            p.done_v6(std::move(p.query), r.v6);
        else
            p.done_v4(std::move(p.query), r.v4);
    }

    bool still_pending(std::uint32_t id) {
        std::lock_guard g(lock);
        return !stopping && table.count(id) != 0;
    }
};

system_answer resolve(const resolver_core& core, const resolver_core::job& j) {
    system_answer r;
    std::uint32_t v4 = 0;
    ipv6_address v6{};
    const bool literal = j.v6 ? literal_of<true>(j.name.view(), v4, v6) : literal_of<false>(j.name.view(), v4, v6);
    if (literal) {
        if (j.v6 && v6 != ipv6_address{})
            r.v6 = array<ipv6_address>{v6};
        else if (!j.v6 && v4 != 0)
            r.v4 = array<std::uint32_t>{v4};
        return r;
    }
    if (core.lookup)
        return core.lookup(j.name.view(), j.v6);
    return system_lookup_getaddrinfo(j.name.view(), j.v6);
}

class system_resolver final : public network::name_resolver {
    // Debug builds: the owner's thread is the one that first asks; the workers never call in.
    [[no_unique_address]] sequence_checker _sequence;

public:
    system_resolver(shared_ptr<message::dispatcher> dispatcher, system_lookup lookup)
        : _core(krel::make_shared<resolver_core>(std::move(lookup))) {
        const message::source source(std::move(dispatcher));
        _core->owner = source.owner_context();
    }

    // Never waits for a look-up: one the C library holds for its own time-out ends on its worker,
    // which then finds nothing to deliver and leaves.
    ~system_resolver() override {
        std::lock_guard g(_core->lock);
        _core->stopping = true;
        _core->table.clear();
        _core->jobs.clear();
    }

    handle2 query_a(network::name_query query, network::ipv4_completion done) override {
        KREL_ASSERT_SEQUENCE(_sequence);
        resolver_core::pending p;
        p.done_v4 = std::move(done);
        return submit(std::move(query), std::move(p), false);
    }

    handle2 query_aaaa(network::name_query query, network::ipv6_completion done) override {
        KREL_ASSERT_SEQUENCE(_sequence);
        resolver_core::pending p;
        p.v6 = true;
        p.done_v6 = std::move(done);
        return submit(std::move(query), std::move(p), true);
    }

private:
    handle2 submit(network::name_query query, resolver_core::pending p, bool v6) {
        if (!_core->owner)
            return {};
        std::uint32_t id;
        {
            std::lock_guard g(_core->lock);
            id = _core->next_id++;
            resolver_core::job j{id, string(query.host_name.view()), v6};
            p.query = std::move(query);
            _core->table[id] = std::move(p);
            _core->jobs.push_back(std::move(j));
            // A slow name must not hold up the others: another worker starts while every one alive is
            // inside a look-up, up to the limit; the rest wait their turn.
            if (_core->workers - _core->busy < static_cast<std::int32_t>(_core->jobs.size()) &&
                _core->workers < max_system_lookups) {
                try {
                    std::thread([core = _core] { run(core); }).detach();
                    ++_core->workers;
                } catch (const std::system_error&) {
                    // No thread now: the job waits for a worker that is alive or for the next submission.
                    if (_core->workers == 0) {
                        _core->jobs.pop_back();
                        _core->table.erase(id);
                        return {};
                    }
                }
            }
        }
        return make_handle2([weak = weak_ptr<resolver_core>(_core), id]() noexcept {
            if (shared_ptr<resolver_core> core = weak.lock()) {
                std::lock_guard g(core->lock);
                core->table.erase(id);
            }
        });
    }

    // A worker takes jobs until none waits, then ends.
    static void run(const shared_ptr<resolver_core>& self) {
        resolver_core& core = *self;
        for (;;) {
            resolver_core::job j;
            {
                std::lock_guard g(core.lock);
                for (;;) {
                    if (core.stopping || core.jobs.empty()) {
                        --core.workers;
                        return;
                    }
                    j = std::move(core.jobs.front());
                    core.jobs.pop_front();
                    if (core.table.count(j.id) != 0)
                        break; // else cancelled before a worker reached it
                }
                ++core.busy;
            }
            system_answer r = resolve(core, j);
            {
                std::lock_guard g(core.lock);
                --core.busy;
            }
            if (!core.still_pending(j.id))
                continue;
            core.owner->post(make_guarded_message(self, [id = j.id, r = std::move(r)](resolver_core& c) { c.deliver(id, r); }));
        }
    }

    shared_ptr<resolver_core> _core;
};

} // namespace

system_answer system_lookup_getaddrinfo(array_const_ref<char> host, bool v6) {
    system_answer r;
    addrinfo hints{};
    hints.ai_family = v6 ? AF_INET6 : AF_INET;
    // One entry per address (the C library would otherwise list each address once per socket type).
    hints.ai_socktype = SOCK_STREAM;
    addrinfo* list = nullptr;
    const string name(host); // terminated copy
    if (::getaddrinfo(name.c_str(), "0", &hints, &list) != 0 || list == nullptr)
        return r;
    for (const addrinfo* e = list; e != nullptr; e = e->ai_next) {
        if (e->ai_family == AF_INET && !v6 && e->ai_addrlen >= sizeof(sockaddr_in)) {
            const auto* in = reinterpret_cast<const sockaddr_in*>(e->ai_addr);
            const std::uint32_t value = ntohl(in->sin_addr.s_addr);
            if (value == 0)
                continue;
            if (!r.v4)
                r.v4 = array<std::uint32_t>();
            r.v4->push_back(value);
        } else if (e->ai_family == AF_INET6 && v6 && e->ai_addrlen >= sizeof(sockaddr_in6)) {
            const auto* in6 = reinterpret_cast<const sockaddr_in6*>(e->ai_addr);
            ipv6_address groups{};
            for (int g = 0; g < 8; ++g)
                groups[g] = static_cast<std::uint16_t>((in6->sin6_addr.s6_addr[2 * g] << 8) |
                                                       in6->sin6_addr.s6_addr[2 * g + 1]);
            if (groups == ipv6_address{})
                continue;
            if (!r.v6)
                r.v6 = array<ipv6_address>();
            r.v6->push_back(groups);
        }
    }
    ::freeaddrinfo(list);
    return r;
}

shared_ptr<network::name_resolver> make_system_resolver(shared_ptr<message::dispatcher> dispatcher,
                                                       system_lookup lookup) {
    return shared_ptr<network::name_resolver>(krel::make_shared<system_resolver>(std::move(dispatcher), std::move(lookup)));
}

} // namespace krel::posix
