// Rendering a provisioning-sized template over a provisioning-sized document, per render.
//
// The document (about 0.9 MB or 2.3 MB of JSON, read once) holds accounts with their servers and codecs, a
// few thousand contacts, and a flat settings dictionary, as a provisioning portal hands them out. The
// template (a few hundred lines) writes an XML configuration from it: loops over accounts, codecs and
// contacts, and most of the built-in filters on the way (case mapping, trimming, replacing, splitting,
// percent and Base64 encoding, digests, JSON encoding, sorting, aggregates, look-ups). Bytes per second count
// the document.

#include "krel_actl.h"
#include "krel_json2.h"
#include "krel_json2_reader.h"

#include <benchmark/benchmark.h>

#include <cstdint>
#include <random>
#include <string>

namespace {

// The document grows by contacts to about `target_bytes`.
std::string make_document(std::size_t target_bytes) {
    // The seed is fixed, so each run builds the same bytes and throughput figures stay comparable.
    // Each account takes one draw for its password before the contacts take theirs; changing the
    // number of accounts therefore shifts all contact data as well.
    std::mt19937_64 rng(5);
    const char* first_names[] = {"Alice", "Bjørn", "Chloé", "Dmitri", "Émile", "Fatima", "Grace", "Hiro"};
    const char* last_names[] = {"Martin", "Ødegård", "Dubois", "Иванов", "O'Brien", "Nakamura", "Smith"};
    const char* codecs[] = {"opus", "G722", "PCMA", "PCMU", "G729", "AMR-WB", "iLBC", "GSM"};
    std::string s = "{\n\"accounts\": [\n";
    // Accounts whose number divides by 5 are disabled, which leaves 32 of the 40 for the
    // template's long branch and sends 8 to its short comment branch.
    for (int a = 0; a < 40; ++a) {
        if (a > 0)
            s += ",\n";
        // The blanks around the display name give the template's trim work to do.
        s += "{\"id\": \"acc" + std::to_string(a) + "\", \"display\": \"  " + first_names[a % 8] + " Line " +
             std::to_string(a) + "  \", \"user\": \"" + std::to_string(1000 + a) + "\", \"password\": \"pw&" +
             std::to_string(rng() % 100000) + "/x\", \"domain\": \"sip" + std::to_string(a % 3) +
             ".example.com\", \"transport\": \"" + (a % 2 ? "TLS" : "udp") +
             "\", \"enabled\": " + (a % 5 ? "true" : "false") + ", \"port\": " + std::to_string(5060 + a) +
             ", \"expires\": " + std::to_string(300 + 60 * (a % 10)) + ", \"codecs\": [";
        for (int c = 0; c < 8; ++c) {
            if (c > 0)
                s += ", ";
            // Every account lists all eight codecs, starting at a different one, and the numbers
            // are picked so that the template takes all three codec branches. Account 1 gets
            // priorities 1, 8, 4, 0, 7, 3, 10, 6: five exceed 3, the entries at c = 0 and c = 3
            // fall to the 48000 branch, and c = 5 (priority 3, rate 8000) is skipped.
            s += "{\"name\": \"" + std::string(codecs[(a + c) % 8]) +
                 "\", \"priority\": " + std::to_string((c * 7 + a) % 11) +
                 ", \"rate\": " + std::to_string(c % 3 ? 8000 : 48000) + "}";
        }
        // Every third account has a null voicemail, so the template's fallback text is used as
        // well as the value.
        s += "], \"servers\": \"proxy1.example.com;proxy2.example.com;proxy3.example.com\", "
             "\"voicemail\": " +
             std::string(a % 3 ? "\"*97\"" : "null") + "}";
    }
    s += "\n],\n\"contacts\": [\n";
    // The size is tested before each contact, so the last one may overshoot the target, and the
    // ports and settings still come on top. The number of contacts follows from the target and is
    // not fixed.
    for (int c = 0; s.size() < target_bytes; ++c) {
        if (c > 0)
            s += ",\n";
        // One draw serves the whole contact: the fields below take their values from different
        // shifts of it.
        const std::uint64_t r = rng();
        // The names include UTF-8 text and an apostrophe, which the template replaces. The score
        // is written with six decimals, so a draw of 437 becomes 43.700000 and leaves the template
        // something to round.
        s += "{\"first\": \"" + std::string(first_names[r % 8]) + "\", \"last\": \"" +
             last_names[(r >> 8) % 7] + "\", \"numbers\": [\"+1 555 " + std::to_string(r % 10000) + "\", \"" +
             std::to_string((r >> 16) % 1000) + "\"], \"email\": \"user" + std::to_string(c) +
             "@Example.COM\", \"favorite\": " + ((r >> 30) & 1 ? "true" : "false") +
             ", \"tags\": [\"work\", \"team" + std::to_string((r >> 33) % 9) +
             "\"], \"score\": " + std::to_string(static_cast<double>((r >> 40) % 1000) / 10.0) + "}";
    }
    s += "\n],\n\"ports\": [";
    // Since 101 is prime, the first 101 ports are all different (5060, 5097, 5134, 5070 and so on
    // up to 5160 as the highest), and the other 99 repeat them from the start. This gives the
    // template's unique filter real duplicates to drop.
    for (int p = 0; p < 200; ++p)
        s += (p > 0 ? ", " : "") + std::to_string(5060 + (p * 37) % 101);
    s += "],\n\"settings\": {";
    for (int k = 0; k < 1500; ++k) {
        if (k > 0)
            s += ", ";
        // Values carry a blank on either side and one inside, such as " value 31 " for key_1, so
        // both trimming and percent encoding change something.
        s += "\"key_" + std::to_string(k) + "\": \" value " + std::to_string(k * 31 % 977) + " \"";
    }
    s += "}\n}\n";
    return s;
}

const std::string& document_text(std::int64_t target_bytes) {
    // Both documents are built on the first call, whichever is asked for, and live until the
    // program ends, so references and views into them stay valid.
    static const std::string small = make_document(900 * 1000);
    static const std::string large = make_document(2300 * 1000);
    // The argument only chooses between the two texts. A new size passed to the benchmark would be
    // served by one of these unless a further document is added here.
    return target_bytes > 1000 * 1000 ? large : small;
}

const std::string& template_text() {
    static const std::string text = [] {
        // The raw literal ends at the first closing parenthesis directly followed by a double
        // quote, so that pair must not occur inside the template, not even in a filter's argument.
        std::string t = R"(<?xml version="1.0" encoding="UTF-8"?>
<provisioning generated-for="{{ print $!.settings!.key_1!.trim()!.upper() }}">
  <summary accounts="{{ print $!.accounts!.length() }}" contacts="{{ print $!.contacts!.length() }}"/>
  <settings-digest>{{ print $!.settings!.json_encode()!.sha256() }}</settings-digest>
  <accounts>
{{ for acc in $!.accounts }}
{{ if acc!.enabled }}
    <account id="{{ print acc!.id!.upper() }}" hash="{{ print acc!.id!.md5()!.substring(0, 8) }}">
      <display>{{ print acc!.display!.trim()!.replace("&", "&amp;")!.replace("<", "&lt;") }}</display>
      <user>{{ print acc!.user }}</user>
      <auth>{{ print (acc!.user + ":" + acc!.password)!.base64_encode() }}</auth>
      <uri>sip:{{ print acc!.user!.url_encode() }}@{{ print acc!.domain!.lower() }}:{{ print acc!.port }}</uri>
      <transport>{{ print acc!.transport!.lower()!.capitalize() }}</transport>
      <secure>{{ print (acc!.transport!.lower() == "tls")!.then_or_else("yes", "no") }}</secure>
      <expires>{{ print acc!.expires }}</expires>
      <voicemail>{{ print acc?.voicemail ?: "none" }}</voicemail>
      <servers count="{{ print acc!.servers!.split(";")!.length() }}">
{{ for server in acc!.servers!.split(";")!.reversed() }}
        <server index="{{ print acc!.servers!.index_of(server) }}">{{ print server!.trim() }}</server>
{{ endfor }}
      </servers>
      <codecs order="{{ print acc!.codecs!.length() }}">
{{ for codec in acc!.codecs }}
{{ if codec!.priority > 3 }}
        <codec name="{{ print codec!.name!.lower() }}" rate="{{ print codec!.rate }}" priority="{{ print codec!.priority }}"/>
{{ elif codec!.rate == 48000 }}
        <codec name="{{ print codec!.name!.upper() }}" wideband="true"/>
{{ else }}
        <!-- skipped {{ print codec!.name!.json_encode() }} -->
{{ endif }}
{{ endfor }}
      </codecs>
      <codec-fields>{{ print acc!.codecs![0]!.values()!.length() }}</codec-fields>
    </account>
{{ else }}
    <!-- disabled {{ print acc!.id }} since {{ print acc!.expires!.to_string() }} -->
{{ endif }}
{{ endfor }}
  </accounts>
  <contacts>
{{ for c in $!.contacts }}
    <contact key="{{ print (c!.first + c!.last)!.sha1()!.substring(0, 12) }}" fav="{{ print c!.favorite }}">
      <name>{{ print c!.first!.trim() + " " + c!.last!.trim()!.replace("'", "&apos;") }}</name>
      <email>{{ print c!.email!.lower() }}</email>
      <numbers>{{ print c!.numbers!.join(",")!.replace(" ", "") }}</numbers>
      <tags>{{ print c!.tags!.sort()!.join("|") }}</tags>
      <score>{{ print c!.score!.round() }}</score>
{{ if c!.tags!.contains("team3") }}
      <team>{{ print c!.tags![1]!.substring(4) }}</team>
{{ endif }}
    </contact>
{{ endfor }}
  </contacts>
  <statistics fields="{{ print $!.accounts![0]!.keys()!.join(",") }}" max-port="{{ print $!.ports!.max() }}"
      min-port="{{ print $!.ports!.min() }}" sum="{{ print $!.ports!.sum() }}" mean="{{ print $!.ports!.average()!.floor() }}"
      distinct="{{ print $!.ports!.unique()!.length() }}" top="{{ print $!.ports!.sort(false)![0] }}"/>
  <settings>
)";
        // One line per provisioned setting, as a portal's template lists them.
        for (int k = 0; k < 240; ++k) {
            // Steps of 6 spread the 240 look-ups over the dictionary. The last key is key_1434,
            // below the 1500 that make_document writes, so all of them are found; raising either
            // number needs a look at the other.
            const std::string key = "key_" + std::to_string(k * 6);
            // Each line looks its key up twice, once through has_key and once as a member, which
            // makes 480 look-ups per render.
            t += "    <setting name=\"" + key + "\" present=\"{{ print $!.settings!.has_key(\"" + key +
                 "\") }}\">{{ print $!.settings?." + key + "?.trim()?.url_encode() ?: \"\" }}</setting>\n";
        }
        t += "  </settings>\n</provisioning>\n";
        return t;
    }();
    return text;
}

void BM_ActlRenderProvisioning(benchmark::State& state) {
    krel::json2::object root;
    const std::string& doc = document_text(state.range(0));
    // Parsing happens once before the timed loop, so the measurement covers rendering alone.
    if (!krel::json2::object::parse(
            root, krel::array_const_ref<char>(doc.data(), static_cast<std::int32_t>(doc.size())))) {
        state.SkipWithError("document does not parse");
        return;
    }
    // The filter table is filled once and shared by all renders; its set-up is not timed.
    krel::actl::filter_table filters;
    krel::actl::add_builtin_filters(filters);
    const std::string& templ = template_text();
    const krel::array_const_ref<char> text(templ.data(), static_cast<std::int32_t>(templ.size()));
    std::int64_t output_bytes = 0;
    for (auto _ : state) {
        // The template goes in as plain text each time, so whatever render does to read it is part
        // of the figure.
        auto result = krel::actl::render(text, root, filters);
        if (!result.has_value()) {
            krel::string message;
            krel::format(message, "%{}", result.error());
            // The message is copied by pointer and length into a std::string, which supplies the
            // terminated text handed on here.
            state.SkipWithError(
                std::string(message.data(), static_cast<std::size_t>(message.size())).c_str());
            return;
        }
        // The result dies with its iteration, so its size is saved here for the counter after the
        // loop.
        output_bytes = result.value().size();
        benchmark::DoNotOptimize(result);
    }
    state.SetBytesProcessed(state.iterations() * static_cast<std::int64_t>(doc.size()));
    state.counters["document_bytes"] = static_cast<double>(doc.size());
    state.counters["output_bytes"] = static_cast<double>(output_bytes);
}
// The larger document needs more steps than a fixed budget of a million would allow.
BENCHMARK(BM_ActlRenderProvisioning)->Arg(900 * 1000)->Arg(2300 * 1000)->Unit(benchmark::kMillisecond);

} // namespace
