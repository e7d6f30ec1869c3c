// Reading and writing a 10 MB XML document, side by side with Expat on the same text in the same run.
// Throughput is reported as bytes per second of document text; the krel benchmarks also report
// "x_expat", their throughput divided by Expat's on the same task (above 1: faster than Expat).
//
// Tasks:
//  - events: the reader alone, every callback counted (our state machine against Expat's parser);
//  - tree: the reader building a krel::xml::tree (our parser feeding the tree builder against Expat's
//    parser feeding the same builder), so the difference is the parser's;
//  - write: the tree written compact and indented, in bytes of output per second. Expat has no writer,
//    so these have no Expat column.
//
// The document is generated here: records shaped like the call-log, provisioning and presence documents
// the program stores (attributes with references, text with markup escapes and non-ASCII letters, a few
// CDATA sections and comments, nesting three to four levels).

#include "krel_xml_parser.h"
#include "krel_xml_tree.h"
#include "krel_xml_writer.h"

#include <benchmark/benchmark.h>
#include <expat.h>

#include <chrono>
#include <cstdint>
#include <random>
#include <stdexcept>
#include <string>

namespace {

const std::string& document() {
    static const std::string text = [] {
        std::mt19937_64 rng(12);
        const char* names[] = {"Alice Martin",  "Bjørn Ødegård", "Chloé &quot;CJ&quot; Dubois",
                               "Dmitri Иванов", "李雷",          "O&apos;Brien &amp; Sons"};
        const char* kinds[] = {"incoming", "outgoing", "missed", "rejected"};
        std::string s =
            "<?xml version=\"1.0\" encoding=\"UTF-8\"?>\n<!-- call log export -->\n<calls version=\"2\">\n";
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

// Expat with handlers that count the same events.
std::int64_t expat_events(const std::string& text) {
    std::int64_t events = 0;
    XML_Parser p = XML_ParserCreate(nullptr);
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
    XML_ParserFree(p);
    return ok ? events : -1;
}

// Expat feeding the library's tree builder.
bool expat_tree(const std::string& text, krel::xml::tree& out) {
    krel::xml::tree_builder builder;
    XML_Parser p = XML_ParserCreate(nullptr);
    XML_SetUserData(p, &builder);
    XML_SetElementHandler(
        p,
        [](void* d, const XML_Char* name, const XML_Char** attributes) {
            auto& b = *static_cast<krel::xml::tree_builder*>(d);
            b.element_begin(name);
            for (const XML_Char** a = attributes; *a; a += 2)
                b.attribute(a[0], a[1]);
        },
        [](void* d, const XML_Char* name) {
            static_cast<krel::xml::tree_builder*>(d)->element_end_named(name);
        });
    XML_SetCharacterDataHandler(p, [](void* d, const XML_Char* s, int len) {
        static_cast<krel::xml::tree_builder*>(d)->characters(krel::array_const_ref<char>(s, len));
    });
    const bool ok = XML_Parse(p, text.data(), static_cast<int>(text.size()), 1) == XML_STATUS_OK;
    XML_ParserFree(p);
    if (!ok || !builder.root())
        return false;
    out.swap(*builder.root());
    return true;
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
    run(state, 0, [&] {
        const std::int64_t n = expat_events(document());
        if (n < 0)
            state.SkipWithError("parse failed");
        benchmark::DoNotOptimize(n);
    });
}
BENCHMARK(BM_xml_events_expat)->Unit(benchmark::kMillisecond);

void BM_xml_tree_krel(benchmark::State& state) {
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
