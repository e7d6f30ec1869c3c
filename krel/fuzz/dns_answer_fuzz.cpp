// libFuzzer target: the DNS client's handling of a received answer, from the datagram to the records
// its caller gets, through a transport that delivers the datagram the way the UDP transport does
// (identifier rewritten to the query's, accepted only when it answers the query's question).
//
// Input: a selector byte (fuzz_seed_support.h) naming the record type asked, then the datagram. The
// name asked is the datagram's own question name when it has one. Properties, checked against the
// message parser's own reading of the datagram:
//  - a datagram the transport would not accept as the answer, a truncated one, and a query sent back
//    give no records;
//  - every record handed back is one the answer section holds (addresses, SRV targets and ports,
//    NAPTR fields), and an SRV target's addresses come from the additional section;
//  - an accepted, whole A answer without CNAMEs that holds a non-zero A record for the name asked
//    hands that address back.
#include <deque>
#include <vector>

#include "fuzz_seed_support.h"
#include "fuzz_support.h"
#include "krel_message.h"
#include "krel_net_dns_client.h"
#include "krel_net_dns_transport2.h"
#include "krel_time.h"

namespace {

namespace dns = krel::network::dns;
using krel::auto_ptr;

// Runs what is posted without a delay, in order; delayed posts (the query's 20 s time-out) stay.
class stepping_dispatcher final : public krel::message::dispatcher {
public:
    struct entry {
        auto_ptr<krel::message> msg;
        const void* source;
        const void* tag;
    };
    void run_work(auto_ptr<krel::message> work, auto_ptr<krel::message> completion) override {
        work->run();
        post(std::move(completion), 0, krel::message::mode::immediate, nullptr, nullptr);
    }
    void post(auto_ptr<krel::message> m, std::int32_t delay_ms, krel::message::mode how, const void* source,
              const void* tag) override {
        (how == krel::message::mode::immediate || delay_ms <= 0 ? _now : _later).push_back({std::move(m), source, tag});
    }
    void cancel_source(const void* source) override { drop([&](const entry& e) { return source && e.source == source; }); }
    void cancel_tag(const void* tag) override { drop([&](const entry& e) { return tag && e.tag == tag; }); }
    void cancel_source_tag(const void* source, const void* tag) override {
        drop([&](const entry& e) { return source && tag && e.source == source && e.tag == tag; });
    }
    krel::shared_ptr<multi_thread_context> owner_context() override { return {}; }
    krel::shared_ptr<multi_thread_context> auxiliary_context() override { return {}; }

    void run_all() {
        for (int i = 0; i < 10000 && !_now.empty(); ++i) {
            entry e = std::move(_now.front());
            _now.pop_front();
            e.msg->run();
        }
    }

private:
    template <class F> void drop(F match) {
        for (auto* list : {&_now, &_later})
            for (auto it = list->begin(); it != list->end();)
                it = match(*it) ? list->erase(it) : it + 1;
    }
    std::deque<entry> _now;
    std::deque<entry> _later;
};

class completion_message final : public krel::message {
public:
    completion_message(dns::client::transport::completion done, auto_ptr<dns::client::transport::transaction> t)
        : _done(std::move(done)), _t(std::move(t)) {}
    void run() override { _done(std::move(_t)); }

private:
    dns::client::transport::completion _done;
    auto_ptr<dns::client::transport::transaction> _t;
};

// Hands the datagram back to the first transaction that it answers; every later one times out.
class datagram_transport final : public dns::client::transport {
public:
    datagram_transport(krel::shared_ptr<krel::message::dispatcher> d, krel::array_const_ref<std::uint8_t> datagram)
        : _source(std::move(d)), _datagram(datagram) {}
    krel::message::source& message_source() override { return _source; }
    void kick() override {}
    void start(auto_ptr<transaction> t, completion done) override {
        if (++starts > 64) {
            t->result = dns::result::timeout;
        } else {
            t->query[0] = 0x4A;
            t->query[1] = 0x17;
            dns::bytes answer(_datagram);
            if (answer.size() >= 2) {
                answer[0] = 0x4A;
                answer[1] = 0x17;
            }
            if (!delivered && !t->nameservers.empty() && dns::answer_matches_query(t->query.view(), answer.view())) {
                delivered = true;
                t->response = std::move(answer);
                t->responding_nameserver = t->nameservers[0];
                t->answered.push_back(t->nameservers[0]);
                t->result = dns::result::success;
            } else {
                t->response.clear();
                t->result = dns::result::timeout;
            }
        }
        _source.post(auto_ptr<krel::message>(new completion_message(std::move(done), std::move(t))));
    }
    bool delivered = false;
    int starts = 0;

private:
    krel::message::source _source;
    krel::array_const_ref<std::uint8_t> _datagram;
};

template <class R> struct outcome {
    bool done = false;
    auto_ptr<krel::array<R>> records;
};

template <class R, class Query>
outcome<R> ask(const krel::string& name, krel::array_const_ref<std::uint8_t> datagram, Query query, bool& delivered) {
    auto dispatcher = krel::make_shared<stepping_dispatcher>();
    auto* transport = new datagram_transport(dispatcher, datagram);
    outcome<R> out;
    {
        dns::client client(dispatcher, auto_ptr<dns::client::transport>(transport));
        dns::client::options o;
        krel::network::address server;
        server.ipv4 = 0x7F000001;
        server.port = 53;
        o.nameservers.push_back(server);
        client.set_options(o);
        auto r = krel::make_auto<dns::request>();
        r->name = name;
        krel::handle2 h = (client.*query)(std::move(r), dns::client::result_callback<R>(
                                                            [&out](auto_ptr<dns::request>, auto_ptr<krel::array<R>> records) {
                                                                out.done = true;
                                                                out.records = std::move(records);
                                                            }));
        dispatcher->run_all();
        delivered = transport->delivered;
    }
    dispatcher->run_all();
    return out;
}

bool same_name(const krel::string& x, const krel::string& y) {
    return dns::names_equal(x.view(), y.view());
}

} // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    if (size < 1 || size > fuzz::max_input)
        return -1;
    static krel::time::fake_clock clock;
    const std::uint8_t selector = data[0] % fuzz_seed::dns_answer_selectors;
    const krel::array<std::uint8_t> datagram(krel::array_const_ref<std::uint8_t>(data + 1, static_cast<std::int32_t>(size - 1)));
    const auto m = dns::parse_response(datagram.view(), 0);
    krel::string name("www.test");
    if (m && !m->questions.empty())
        name = m->questions[0].name;
    // The loopback name is answered without a query.
    if (dns::names_equal(name.view(), "localhost"))
        return 0;
    const bool whole_answer = m && !m->is_query && !m->truncated;
    bool delivered = false;
    const std::int64_t now = dns::now_ms();

    if (selector == fuzz_seed::dns_answer_a || selector == fuzz_seed::dns_answer_aaaa) {
        const bool six = selector == fuzz_seed::dns_answer_aaaa;
        std::vector<dns::a::record> a_answers;
        std::vector<dns::aaaa::record> aaaa_answers;
        bool cnames = false, direct = false;
        if (m)
            for (const auto& rr : m->answers) {
                cnames = cnames || rr.type == dns::type::cname;
                dns::a::record a;
                if (rr.type == dns::type::a && dns::decode(a, rr, now, true)) {
                    a_answers.push_back(a);
                    direct = direct || (!six && same_name(rr.name, name));
                }
                dns::aaaa::record aaaa;
                if (rr.type == dns::type::aaaa && dns::decode(aaaa, rr, now, true)) {
                    aaaa_answers.push_back(aaaa);
                    direct = direct || (six && same_name(rr.name, name));
                }
            }
        if (six) {
            const auto out = ask<dns::aaaa::record>(name, datagram.view(), &dns::client::query_aaaa, delivered);
            FUZZ_CHECK(!out.records || (delivered && whole_answer));
            if (out.records)
                for (const auto& r : *out.records) {
                    bool found = false;
                    for (const auto& x : aaaa_answers)
                        found = found || x.address == r.address;
                    FUZZ_CHECK(found);
                }
        } else {
            const auto out = ask<dns::a::record>(name, datagram.view(), &dns::client::query_a, delivered);
            FUZZ_CHECK(!out.records || (delivered && whole_answer));
            if (out.records)
                for (const auto& r : *out.records) {
                    bool found = false;
                    for (const auto& x : a_answers)
                        found = found || x.address == r.address;
                    FUZZ_CHECK(found);
                }
            if (delivered && whole_answer && !cnames && direct)
                FUZZ_CHECK(out.records && !out.records->empty());
        }
        return 0;
    }

    if (selector == fuzz_seed::dns_answer_srv) {
        const auto out = ask<dns::srv::record>(name, datagram.view(), &dns::client::query_srv, delivered);
        FUZZ_CHECK(!out.records || (delivered && whole_answer));
        if (!out.records)
            return 0;
        for (const auto& r : *out.records) {
            bool found = false;
            for (const auto& rr : m->answers) {
                dns::srv::record x;
                if (rr.type == dns::type::srv && dns::decode(x, rr, *m, now))
                    found = found || (same_name(x.target, r.target) && x.port == r.port && x.priority == r.priority &&
                                      x.weight == r.weight);
            }
            FUZZ_CHECK(found);
            for (const auto& a : r.a_records) {
                bool glue = false;
                for (const auto& rr : m->additionals) {
                    dns::a::record x;
                    glue = glue || (rr.type == dns::type::a && same_name(rr.name, r.target) && dns::decode(x, rr, now, false) &&
                                    x.address == a.address);
                }
                FUZZ_CHECK(glue);
            }
        }
        return 0;
    }

    const auto out = ask<dns::naptr::record>(name, datagram.view(), &dns::client::query_naptr, delivered);
    FUZZ_CHECK(!out.records || (delivered && whole_answer));
    if (!out.records)
        return 0;
    for (const auto& r : *out.records) {
        bool found = false;
        for (const auto& rr : m->answers) {
            dns::naptr::record x;
            if (rr.type == dns::type::naptr && dns::decode(x, rr, *m, now))
                found = found || (x.order == r.order && x.preference == r.preference && same_name(x.replacement, r.replacement) &&
                                  x.regexp.view() == r.regexp.view() && x.flags.view() == r.flags.view());
        }
        FUZZ_CHECK(found);
    }
    return 0;
}
