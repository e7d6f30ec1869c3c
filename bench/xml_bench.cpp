// Reading and writing a 10 MB XML document, side by side with Expat and pugixml on the same text in the
// same run. Throughput is reported as bytes per second of document text; the krel benchmarks also report
// "x_expat", their throughput divided by Expat's on the same task (above 1: faster than Expat).
//
// Tasks:
//  - events: the reader alone, every callback counted (our state machine against Expat's parser);
//  - tree: text to krel::xml::tree, teardown included, against Expat's bare parse (events), Expat
//    feeding the same tree builder (so the difference is the parser's) and pugixml's load_buffer into a
//    document kept across runs, as a pugixml user would. Before any timing the three readers are checked
//    to see the same document: a digest of every element's name, attributes and trimmed text, in order;
//  - tree_memory: the peak resident memory of reading the document (into our tree, into pugixml's
//    document, through Expat's bare parse), each reader alone in a fresh process, reported as
//    "peak_x_text": the text itself plus what reading it added at its peak, over the text's size;
//  - write: the tree written compact and indented, in bytes of output per second. Neither peer is a
//    writer of our trees, so these have no peer column.
//
// The document is generated here: records shaped like the call-log, provisioning and presence documents
// the program stores (attributes with references, text with markup escapes and non-ASCII letters, a few
// CDATA sections and comments, nesting three to four levels).

#include "krel_xml_parser.h"
#include "krel_xml_tree.h"
#include "krel_xml_writer.h"

#include "bench_expat_tree.h"
#include "bench_memory_child.h"

#include <benchmark/benchmark.h>
#include <expat.h>
#include <pugixml.hpp>

#include <chrono>
#include <cstdint>
#include <cstring>
#include <random>
#include <stdexcept>
#include <string>
#include <vector>

namespace {

using krel_bench::expat_tree;

const std::string& document() {
    static const std::string text = [] {
        std::mt19937_64 rng(12);
        const char* names[] = {"Alice Martin",  "Bjørn Ødegård", "Chloé &quot;CJ&quot; Dubois",
                               "Dmitri Иванов", "李雷",          "O&apos;Brien &amp; Sons"};
        const char* kinds[] = {"incoming", "outgoing", "missed", "rejected"};
        std::string s =
            "<?xml version=\"1.0\" encoding=\"UTF-8\"?>\n<!-- call log export -->\n<calls version=\"2\">\n";
        // One block, as a file read into memory is: growing it step by step would leave the freed steps in
        // the heap (and raise the allocator's mmap threshold), which a read measured after it would reuse.
        s.reserve(10 * 1000 * 1000 + 2048);
        while (s.size() < 10 * 1000 * 1000) {
            const std::uint64_t r = rng();
            s += "  <call id=\"" + std::to_string(r % 100000000) + "\" kind=\"" + kinds[(r >> 8) % 4] +
                 "\" start=\"" + std::to_string(1700000000 + (r >> 12) % 100000000) + "\">\n";
            s += "    <peer uri=\"sip:" + std::to_string(r % 10000) + "@example.com;transport=tls\">";
            s += names[(r >> 20) % 6];
            s += "</peer>\n";
            s += "    <duration>" + std::to_string((r >> 24) % 3600) + "</duration>\n";
            s += "    <note>Called back &lt;urgent&gt; about the invoice #" +
                 std::to_string((r >> 32) % 1000) + " &#x20AC; 12,50</note>\n";
            if ((r >> 40) % 8 == 0)
                s += "    <raw><![CDATA[<b>bold</b> & more]]></raw>\n";
            if ((r >> 44) % 16 == 0)
                s += "    <!-- edited by hand -->\n";
            s += "    <media><codec name=\"opus\" rate=\"48000\" channels=\"" +
                 std::to_string(1 + ((r >> 50) & 1)) + "\"/><codec name=\"PCMA\" rate=\"8000\"/></media>\n";
            s += "  </call>\n";
        }
        s += "</calls>\n";
        return s;
    }();
    return text;
}

krel::array_const_ref<char> document_view() {
    return krel::array_const_ref<char>(document().data(), static_cast<std::int32_t>(document().size()));
}

// Counts what the reader reports.
struct counting_observer final : krel::xml::observer {
    std::int64_t events = 0;
    bool element_begin(krel::array_const_ref<char>) override { return ++events; }
    bool element_end() override { return ++events; }
    bool element_end_named(krel::array_const_ref<char>) override { return ++events; }
    bool attribute(krel::array_const_ref<char>, krel::array_const_ref<char>) override { return ++events; }
    bool character(char) override { return ++events; }
    bool characters(krel::array_const_ref<char> bytes) override { return events += bytes.size(); }
    void reset() override {}
};

// Expat with handlers that count the same events. The parser is made once and reset between documents,
// as a program reading many documents would keep it.
std::int64_t expat_events(const std::string& text) {
    static XML_Parser p = XML_ParserCreate(nullptr);
    std::int64_t events = 0;
    XML_ParserReset(p, nullptr);
    XML_SetUserData(p, &events);
    XML_SetElementHandler(
        p,
        [](void* d, const XML_Char*, const XML_Char** attributes) {
            auto& n = *static_cast<std::int64_t*>(d);
            ++n;
            for (const XML_Char** a = attributes; *a; a += 2)
                ++n;
        },
        [](void* d, const XML_Char*) { ++*static_cast<std::int64_t*>(d); });
    XML_SetCharacterDataHandler(
        p, [](void* d, const XML_Char*, int len) { *static_cast<std::int64_t*>(d) += len; });
    const bool ok = XML_Parse(p, text.data(), static_cast<int>(text.size()), 1) == XML_STATUS_OK;
    return ok ? events : -1;
}

// ---- the same document, three ways -------------------------------------------------------------
//
// The digest covers, element by element in document order, the name, the attributes in order and then
// (after the children) the element's text trimmed at both ends, all runs of it joined. Text runs between
// child elements in this document are white space only, which all three readers drop.

struct digest {
    std::uint64_t hash = 1469598103934665603ull;
    std::int64_t elements = 0;
    std::int64_t attributes = 0;

    void add(const char* p, std::size_t n) {
        for (std::size_t i = 0; i < n; ++i)
            hash = (hash ^ static_cast<unsigned char>(p[i])) * 1099511628211ull;
        hash = (hash ^ 0x100) * 1099511628211ull;
    }
    void add(const char* p) { add(p, std::strlen(p)); }
    void add(const std::string& t) { add(t.data(), t.size()); }
    bool operator==(const digest&) const = default;
};

bool is_space(char c) {
    return c == ' ' || c == '\t' || c == '\n' || c == '\v' || c == '\f' || c == '\r';
}

std::string trimmed(const std::string& t) {
    std::size_t a = 0;
    std::size_t b = t.size();
    while (a < b && is_space(t[a]))
        ++a;
    while (b > a && is_space(t[b - 1]))
        --b;
    return t.substr(a, b - a);
}

void digest_of(const krel::xml::tree& node, digest& d) {
    ++d.elements;
    d.add(node.name.data(), static_cast<std::size_t>(node.name.size()));
    for (const krel::xml::attribute& a : node.attributes) {
        ++d.attributes;
        d.add(a.name.data(), static_cast<std::size_t>(a.name.size()));
        d.add(a.value.data(), static_cast<std::size_t>(a.value.size()));
    }
    for (const krel::xml::tree& child : node.nodes)
        digest_of(child, d);
    d.add(node.data.data(), static_cast<std::size_t>(node.data.size()));
}

void digest_of(const pugi::xml_node& node, digest& d) {
    ++d.elements;
    d.add(node.name());
    for (const pugi::xml_attribute& a : node.attributes()) {
        ++d.attributes;
        d.add(a.name());
        d.add(a.value());
    }
    std::string text;
    for (const pugi::xml_node& child : node.children()) {
        if (child.type() == pugi::node_element)
            digest_of(child, d);
        else if (child.type() == pugi::node_pcdata || child.type() == pugi::node_cdata)
            text += child.value();
    }
    d.add(trimmed(text));
}

digest expat_digest(const std::string& text) {
    struct state {
        digest d;
        std::vector<std::string> open;
    } s;
    XML_Parser p = XML_ParserCreate(nullptr);
    XML_SetUserData(p, &s);
    XML_SetElementHandler(
        p,
        [](void* u, const XML_Char* name, const XML_Char** attributes) {
            auto& st = *static_cast<state*>(u);
            ++st.d.elements;
            st.d.add(name);
            for (const XML_Char** a = attributes; *a; a += 2) {
                ++st.d.attributes;
                st.d.add(a[0]);
                st.d.add(a[1]);
            }
            st.open.emplace_back();
        },
        [](void* u, const XML_Char*) {
            auto& st = *static_cast<state*>(u);
            st.d.add(trimmed(st.open.back()));
            st.open.pop_back();
        });
    XML_SetCharacterDataHandler(p, [](void* u, const XML_Char* t, int len) {
        static_cast<state*>(u)->open.back().append(t, static_cast<std::size_t>(len));
    });
    const bool ok = XML_Parse(p, text.data(), static_cast<int>(text.size()), 1) == XML_STATUS_OK;
    XML_ParserFree(p);
    if (!ok)
        throw std::runtime_error("Expat refuses the benchmark document");
    return s.d;
}

bool pugixml_load(pugi::xml_document& doc, const std::string& text) {
    return static_cast<bool>(doc.load_buffer(text.data(), text.size()));
}

// Throws unless our tree, pugixml's document and Expat's events describe the same document.
void check_readers_agree() {
    static const bool checked = [] {
        krel::xml::tree ours;
        if (!ours.parse(document_view()))
            throw std::runtime_error("the benchmark document does not parse");
        digest a;
        digest_of(ours, a);
        pugi::xml_document doc;
        if (!pugixml_load(doc, document()))
            throw std::runtime_error("pugixml refuses the benchmark document");
        digest b;
        digest_of(doc.document_element(), b);
        const digest c = expat_digest(document());
        if (!(a == b) || !(a == c))
            throw std::runtime_error("the readers disagree about the benchmark document");
        return true;
    }();
    (void)checked;
}

template <class F> double best_seconds(F&& f) {
    double best = 1e30;
    for (int i = 0; i < 3; ++i) {
        const auto start = std::chrono::steady_clock::now();
        f();
        best =
            std::min(best, std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count());
    }
    return best;
}

double expat_events_seconds() {
    static const double s = best_seconds([] { benchmark::DoNotOptimize(expat_events(document())); });
    return s;
}

double expat_tree_seconds() {
    static const double s = best_seconds([] {
        krel::xml::tree t;
        benchmark::DoNotOptimize(expat_tree(document(), t));
    });
    return s;
}

// Runs the timed loop and reports bytes per second and the ratio to Expat's time for the same bytes.
template <class Body>
void run(benchmark::State& state, double expat_seconds, Body body, std::size_t bytes = document().size()) {
    const auto start = std::chrono::steady_clock::now();
    for (auto _ : state)
        body();
    const double seconds = std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
    state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations() * bytes));
    if (expat_seconds > 0 && state.iterations() > 0)
        state.counters["x_expat"] = expat_seconds / (seconds / static_cast<double>(state.iterations()));
}

void BM_xml_events_krel(benchmark::State& state) {
    const double expat = expat_events_seconds();
    run(state, expat, [&] {
        counting_observer o;
        krel::xml::parser p(o);
        if (!p.feed(document_view()) || p.state() != krel::xml::tokenizer::after_root)
            state.SkipWithError("parse failed");
        benchmark::DoNotOptimize(o.events);
    });
}
BENCHMARK(BM_xml_events_krel)->Unit(benchmark::kMillisecond);

void BM_xml_events_expat(benchmark::State& state) {
    check_readers_agree();
    run(state, 0, [&] {
        const std::int64_t n = expat_events(document());
        if (n < 0)
            state.SkipWithError("parse failed");
        benchmark::DoNotOptimize(n);
    });
}
BENCHMARK(BM_xml_events_expat)->Unit(benchmark::kMillisecond);

void BM_xml_tree_krel(benchmark::State& state) {
    check_readers_agree();
    const double expat = expat_tree_seconds();
    run(state, expat, [&] {
        krel::xml::tree t;
        if (!t.parse(document_view()))
            state.SkipWithError("parse failed");
        benchmark::DoNotOptimize(t);
    });
}
BENCHMARK(BM_xml_tree_krel)->Unit(benchmark::kMillisecond);

void BM_xml_tree_expat(benchmark::State& state) {
    run(state, 0, [&] {
        krel::xml::tree t;
        if (!expat_tree(document(), t))
            state.SkipWithError("parse failed");
        benchmark::DoNotOptimize(t);
    });
}
BENCHMARK(BM_xml_tree_expat)->Unit(benchmark::kMillisecond);

void BM_xml_tree_pugixml(benchmark::State& state) {
    check_readers_agree();
    pugi::xml_document doc;
    run(state, 0, [&] {
        if (!pugixml_load(doc, document()))
            state.SkipWithError("parse failed");
        benchmark::DoNotOptimize(doc);
    });
}
BENCHMARK(BM_xml_tree_pugixml)->Unit(benchmark::kMillisecond);

// Reader 0: ours, 1: pugixml's load_buffer, 2: Expat's bare parse (events only, no tree). Runs in the
// fresh child: the growth of the peak over the baseline, the document already resident.
long long measure_read_growth(int reader) {
    const std::string& text = document();
    return bench_memory::peak_growth_here([&] {
        if (reader == 0) {
            krel::xml::tree t;
            return t.parse(document_view());
        }
        if (reader == 1) {
            pugi::xml_document doc;
            return pugixml_load(doc, text);
        }
        return expat_events(text) >= 0;
    });
}

const bench_memory::fresh_process_memory read_memory("xml_read_memory_child", &measure_read_growth);

// Peak resident memory while reading the 10 MB document in a fresh process, each reader alone: the text
// (resident before the read) plus the most the read added, over the text's size.
void BM_xml_tree_memory(benchmark::State& state) {
    check_readers_agree();
    const long long grown = read_memory.growth(static_cast<int>(state.range(0)));
    if (grown < 0) {
        state.SkipWithError("the child could not measure its memory");
        return;
    }
    for (auto _ : state)
        benchmark::DoNotOptimize(grown);
    const double text = static_cast<double>(document().size());
    state.counters["peak_MB"] = static_cast<double>(grown) / 1e6;
    state.counters["peak_x_text"] = (text + static_cast<double>(grown)) / text;
}
BENCHMARK(BM_xml_tree_memory)->Arg(0)->Arg(1)->Arg(2)->Iterations(1);

const krel::xml::tree& parsed_document() {
    static const krel::xml::tree t = [] {
        krel::xml::tree made;
        if (!made.parse(document_view()))
            throw std::runtime_error("the benchmark document does not parse");
        return made;
    }();
    return t;
}

void BM_xml_write_compact_krel(benchmark::State& state) {
    const krel::xml::tree& t = parsed_document();
    const std::size_t bytes = static_cast<std::size_t>(krel::xml::to_string(t).size());
    run(
        state, 0,
        [&] {
            krel::string out = krel::xml::to_string(t);
            benchmark::DoNotOptimize(out);
        },
        bytes);
}
BENCHMARK(BM_xml_write_compact_krel)->Unit(benchmark::kMillisecond);

void BM_xml_write_pretty_krel(benchmark::State& state) {
    const krel::xml::tree& t = parsed_document();
    const std::size_t bytes = static_cast<std::size_t>(krel::xml::to_string_indented(t, 2, 0).size());
    run(
        state, 0,
        [&] {
            krel::string out = krel::xml::to_string_indented(t, 2, 0);
            benchmark::DoNotOptimize(out);
        },
        bytes);
}
BENCHMARK(BM_xml_write_pretty_krel)->Unit(benchmark::kMillisecond);

} // namespace
