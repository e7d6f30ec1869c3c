/*
 * Checks what krel::xml::parser reports for a text: the callbacks in order, the state number it
 * ends in and the count of bytes it takes. The helpers feed_whole and feed_bytewise each set up a
 * new recording observer and parser, feed one text and hand the outcome back as a `fed`, so a test
 * can hold a one-piece run against a byte-by-byte run of the same text. Tests that need the
 * error's reason, the depth, a reset or an observer of their own drive a parser directly. In the
 * tables below, state 0 goes with a failed document and state 40 with a finished top-level
 * element.
 */
#include "krel_xml_tokenizer.h"

#include <gtest/gtest.h>

#include <random>

#include "krel_xml_parser.h"
#include "xml_test_support.h"

using krel::xml::parser;
using xml_test::recording_observer;
using xml_test::view;

namespace {

// The events are a copy of the observer's record, since the observer and parser of a run are gone
// when the helper returns. The error's reason and offset are not kept, so tests that check them
// need their own parser.
struct fed {
    std::vector<std::string> events;
    std::int32_t state;
    std::int32_t consumed;
};

fed feed_whole(const std::string& text, const std::string& refuse = "") {
    recording_observer o;
    o.refuse = refuse;
    parser p(o);
    // Starts at -1, which no byte count can equal, so a feed that left the count unwritten would
    // show up in the comparisons.
    std::int32_t consumed = -1;
    (void)p.feed(view(text), &consumed); // the state returned below tells the outcome
    return {o.events, p.state(), consumed};
}

// Keeps feeding after an error or after the end of the top-level element. The total can therefore
// match feed_whole only if the parser takes 0 bytes in each of those later calls.
fed feed_bytewise(const std::string& text, const std::string& refuse = "") {
    recording_observer o;
    o.refuse = refuse;
    parser p(o);
    std::int32_t total = 0;
    for (std::size_t i = 0; i < text.size(); ++i) {
        std::int32_t consumed = 0;
        (void)p.feed(krel::array_const_ref<char>(text.data() + i, 1), &consumed); // outcome: p.state()
        total += consumed;
    }
    return {o.events, p.state(), total};
}

// The bar follows each event, the last one too, so expected strings end in "|" and a run without
// events gives the empty string.
std::string joined(const std::vector<std::string>& events) {
    std::string out;
    for (const auto& e : events)
        out += e + "|";
    return out;
}

} // namespace

// The order of the reports matters as much as their content. "<a x=1>" fails on its unquoted
// value, yet "begin a" is already out because the name was complete. The cut-off texts show what
// is held back: "<a" reports nothing, as the name might go on, "<a x='1" lacks its attribute, and
// "<a>&am" lacks any text, because the reference is not finished.
TEST(XmlTokenizer, ReportsTagsAttributesTextAndEndsInDocumentOrder) {
    struct {
        const char* text;
        const char* events;
        // Finished documents have 40 here and malformed ones 0. The last three texts just stop
        // early, and each of them rests in a different state, from which more input could go on.
        std::int32_t state;
    } cases[] = {
        {"<a x='1' y='2'>t</a>", "begin a|attribute x=1|attribute y=2|text t|end_named a|", 40},
        {"<a x=\"1\" y=\"2\">t</a>", "begin a|attribute x=1|attribute y=2|text t|end_named a|", 40},
        {"<a/>", "begin a|end|", 40},
        {"<a />", "begin a|end|", 40},
        {"<a\tx = '1'\n/>", "begin a|attribute x=1|end|", 40},
        {"<a></a >", "begin a|end_named a|", 40},
        {"<a><b/><c></c></a>", "begin a|begin b|end|begin c|end_named c|end_named a|", 40},
        {"<a x='<>\"'/>", "begin a|attribute x=<>\"|end|", 40},
        {"<a x=\"'\"/>", "begin a|attribute x='|end|", 40},
        {"<a>1 &amp; &#65;&#x41; &bogus; &a b</a>", "begin a|text 1 & AA &bogus; &a b|end_named a|", 40},
        {"<a x='&lt;&#x263A;&quot;'/>", "begin a|attribute x=<\xE2\x98\xBA\"|end|", 40},
        {"<a><![CDATA[a]]b]]></a>", "begin a|text a]]b|end_named a|", 40},
        {"<a><![CDATA[<&>]]]></a>", "begin a|text <&>]|end_named a|", 40},
        {"<a><![CDAX stuff>t</a>", "begin a|text t|end_named a|", 40},
        {"<?xml version='1.0'?><!-- c --><!DOCTYPE a><a/>", "begin a|end|", 40},
        {"<!-- a -- b --><a/>", "begin a|end|", 40},
        {"<!-- <b/> --><a/>", "begin a|end|", 40},
        {"<?pi ?? <b/> ?><a/>", "begin a|end|", 40},
        {"junk <a/> more <b/>", "begin a|end|", 40},
        {"< a>", "", 0},
        {"<a></ a>", "begin a|", 0},
        {"<a></a b>", "begin a|", 0},
        {"<a/ >", "begin a|", 0},
        {"<a x y='1'>", "begin a|", 0},
        {"<a x=1>", "begin a|", 0},
        {"<a", "", 10},
        {"<a x='1", "begin a|", 19},
        {"<a>&am", "begin a|", 42},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.text);
        const fed whole = feed_whole(c.text);
        EXPECT_EQ(joined(whole.events), c.events);
        EXPECT_EQ(whole.state, c.state);
    }
}

// The count lets a caller find where the next document starts. In the first text the tag takes 15
// bytes, "t" one and "</a>" four, so 20 are taken and "trailing <b/>" stays with the caller.
TEST(XmlTokenizer, StopsAtTheEndOfTheTopLevelElementAndCountsTheBytesTaken) {
    const fed f = feed_whole("<a x='1' y='2'>t</a>trailing <b/>");
    EXPECT_EQ(f.state, 40);
    EXPECT_EQ(f.consumed, 20);
    const fed g = feed_whole("<a></a><b/>");
    EXPECT_EQ(g.consumed, 7);
    const fed error = feed_whole("<a></ a> more");
    EXPECT_EQ(error.state, 0);
    EXPECT_EQ(error.consumed, 6) << "the byte that led to the error counts as taken";

    recording_observer o;
    parser p(o);
    std::int32_t consumed = -1;
    EXPECT_TRUE(p.feed("<a>", &consumed));
    EXPECT_EQ(consumed, 3);
    EXPECT_EQ(p.state(), 21);
    // The count is per call and not a running total: this second piece gives 4, for "</a>",
    // although 3 bytes went in before it.
    EXPECT_TRUE(p.feed("</a><b/>", &consumed));
    EXPECT_EQ(consumed, 4);
    EXPECT_EQ(p.state(), 40);
    // The call still succeeds, so a caller learns only from the count, or from the state, that its
    // bytes were left over.
    EXPECT_TRUE(p.feed("<c/>", &consumed));
    EXPECT_EQ(consumed, 0) << "after the top-level element nothing is taken";
    p.reset();
    EXPECT_TRUE(p.feed("<c/>", &consumed));
    EXPECT_EQ(consumed, 4);
    // Both documents are in one record with no "reset" line between them: resetting the parser
    // does not call the observer's reset(), so an observer that gathers state has to be cleared
    // separately.
    EXPECT_EQ(joined(o.events), "begin a|end_named a|begin c|end|");
}

// The recording observer notes an event before it refuses it, so the refused callback is the last
// thing that both records should hold.
TEST(XmlTokenizer, AnObserverRefusalIsAnErrorWhereverItHappens) {
    struct {
        const char* text;
        const char* refuse;
    } cases[] = {
        {"<a/>", "begin"},
        {"<a><b/></a>", "end"},
        {"<a></a>", "end_named"},
        {"<a x='1'/>", "attribute"},
        {"<a>t</a>", "character"},
        {"<a>&amp;</a>", "character"},
        {"<a><![CDATA[x]]></a>", "character"},
        {"<a><![CDATA[]x]]></a>", "character"},
        // Tags and attributes lying whole in the input take a shorter road than those cut by its end;
        // both must stop at the same byte.
        {"<a><b x='1' y=\"2\"/></a>", "attribute"},
        {"<a><b></b></a>", "end_named"},
        {"<a><b/></a>", "begin"},
        {"<a>x&#65;y</a>", "character"},
        {"<a>&lt;&gt;</a>", "character"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(std::string(c.text) + " refusing " + c.refuse);
        const fed whole = feed_whole(c.text, c.refuse);
        const fed bytes = feed_bytewise(c.text, c.refuse);
        EXPECT_EQ(whole.state, 0);
        EXPECT_EQ(bytes.state, 0);
        // In the byte-by-byte run the bytes after the refusal are still offered, so equal counts
        // also mean that a failed parser takes nothing more.
        EXPECT_EQ(whole.consumed, bytes.consumed);
        EXPECT_EQ(whole.events, bytes.events);
    }
}

// Each content is tried as element text and as an attribute value, and has to come out the same in
// both. Leading zeros are harmless ("&#x0000000041;" is "A"), while a capital X, a missing digit
// or a digit foreign to the base leaves the reference as it was written. In "&&amp;" the first "&"
// stands for itself and the second one starts a reference.
TEST(XmlTokenizer, ReferencesAreLeftAsWrittenWhenTheyCannotBeDecoded) {
    struct {
        const char* content;
        const char* text;
    } cases[] = {
        {"&lt;b&gt; &amp; &#65;&#x42;&nbsp;&foo; &bar", "<b> & AB &foo; &bar"},
        {"&#X41;", "&#X41;"},
        {"&#x;", "&#x;"},
        {"&#;", "&#;"},
        {"&#x0000000041;", "A"},
        {"&#233;&#x20AC;&#x1F600;", "\xC3\xA9\xE2\x82\xAC\xF0\x9F\x98\x80"},
        // The edges of XML's Char production.
        {"&#9;&#xA;&#xD;&#x20;", "\t\n\r "},
        {"&#xD7FF;&#xE000;&#xFFFD;", "\xED\x9F\xBF\xEE\x80\x80\xEF\xBF\xBD"},
        {"&#x10000;&#x10FFFF;&#1114111;", "\xF0\x90\x80\x80\xF4\x8F\xBF\xBF\xF4\x8F\xBF\xBF"},
        {"&euro;&apos;&quot;", "\xE2\x82\xAC'\""},
        {"&AMP;", "&AMP;"},
        {"&a.b-c_d:e;", "&a.b-c_d:e;"},
        {"&;", "&;"},
        {"& ;", "& ;"},
        {"&&amp;", "&&"},
        {"&#12a;", "&#12a;"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.content);
        // An unfinished reference such as "&bar" runs up against the "<" of the end tag here and
        // against the closing quote below. Neither may be swallowed, or the end event would be
        // missing.
        const fed f = feed_whole(std::string("<a>") + c.content + "</a>");
        ASSERT_EQ(f.state, 40);
        EXPECT_EQ(joined(f.events), std::string("begin a|text ") + c.text + "|end_named a|");
        const fed v = feed_whole(std::string("<a v='") + c.content + "'/>");
        EXPECT_EQ(joined(v.events), std::string("begin a|attribute v=") + c.text + "|end|");
    }
}

// The values sit on both sides of the gaps in the allowed range: 57343 is 0xDFFF, the last
// surrogate, and 1114112 is 0x110000, one past the last code point. The longest ones test
// overflow: 4294967296 is 2 to the power 32 and would wrap to 0 in 32 bits, and the 23 nines
// exceed 64 bits as well.
TEST(XmlTokenizer, ReferencesToWhatIsNoXmlCharacterFailTheDocument) {
    const char* const references[] = {
        "&#0;",          "&#x0;",
        "&#x00000;",     "&#1;",
        "&#x8;",         "&#xB;",
        "&#xC;",         "&#x1F;",
        "&#xD800;",      "&#xDBFF;",
        "&#xDC00;",      "&#57343;",
        "&#xFFFE;",      "&#xFFFF;",
        "&#x110000;",    "&#1114112;",
        "&#x1FFFFF;",    "&#x4000003C;",
        "&#4294967295;", "&#4294967296;",
        "&#xFFFFFFFFF;", "&#99999999999999999999999;",
    };
    for (const char* reference : references) {
        SCOPED_TRACE(reference);
        for (const std::string& text :
             {std::string("<a>x") + reference + "</a>", std::string("<a v='x") + reference + "'/>"}) {
            SCOPED_TRACE(text);
            recording_observer o;
            parser p(o);
            EXPECT_FALSE(p.feed(view(text)));
            EXPECT_EQ(p.state(), 0);
            const krel::xml::parse_error why = p.error();
            EXPECT_STREQ(why.reason, "a character reference to a value that is no XML character");
            // At the ";" that completes the reference.
            EXPECT_EQ(why.offset, static_cast<std::int64_t>(text.find(';')));
        }
    }
}

TEST(XmlTokenizer, RawControlCharactersFailTheDocumentOnceTheTopLevelElementHasBegun) {
    // Each text holds one forbidden byte at the position of "#"; the long one puts it past the first
    // eight-byte block, where the fast scan hands over.
    const std::string places[] = {
        "<a>#</a>",          "<a>text #</a>",         "<a v='#'/>",        "<a v=\"#\"/>",
        "<a><!-- # --></a>", "<a><![CDATA[#]]></a>", "<a><?pi #?></a>",   "<a #/>",
        "<a>&am#p;</a>",     "<a>" + std::string(40, 'x') + "#</a>",
    };
    // These include the direct neighbours of the three allowed controls: 8 lies below tab, 0x0B
    // and 0x0C between line feed and carriage return, and 0x0E just above it.
    const char controls[] = {'\x00', '\x01', '\x08', '\x0B', '\x0C', '\x0E', '\x1F'};
    for (const std::string& place : places) {
        for (const char control : controls) {
            std::string text = place;
            const std::size_t at = text.find('#');
            // The byte is put into a std::string, which carries its length, so that even the zero
            // byte reaches the parser instead of ending the text.
            text[at] = control;
            SCOPED_TRACE(testing::Message() << place << " with byte " << static_cast<int>(control));
            for (const fed& result : {feed_whole(text), feed_bytewise(text)}) {
                EXPECT_EQ(result.state, 0);
                // The forbidden byte counts as taken, while the error offset points at it: in
                // "<a>#</a>" 4 bytes are taken and the offset is 3.
                EXPECT_EQ(result.consumed, static_cast<std::int32_t>(at + 1));
            }
            recording_observer o;
            parser p(o);
            EXPECT_FALSE(p.feed(view(text)));
            EXPECT_STREQ(p.error().reason, "a control character that no XML document may hold");
            EXPECT_EQ(p.error().offset, static_cast<std::int64_t>(at));
        }
    }
    // Tab, line feed and carriage return are text; what comes before the top-level element is skipped
    // unread, control bytes included, and nothing after it is read at all.
    for (const std::string& text : {std::string("<a v='\t\n\r'>\t\n\r</a>"), std::string("\x01<?x \x02?><a/>"),
                                    std::string("<a/>\x01")}) {
        SCOPED_TRACE(text);
        EXPECT_NE(feed_whole(text).state, 0);
    }
}

TEST(XmlTokenizer, ObserverMayResolveReferencesItself) {
    // Returning false hands the reference back to the parser, which then decodes it by its own
    // rules, as it does here for "&#x42;" and "&amp;". The entity callback sees the reference with
    // its "&" and ";", the character callback only the number.
    struct resolving : recording_observer {
        bool entity_reference(krel::array_const_ref<char> reference, krel::string& out) override {
            if (xml_test::str(reference) != "&me;")
                return false;
            out.append("resolved");
            return true;
        }
        bool character_reference(std::uint32_t code_point, krel::string& out) override {
            if (code_point != 0x263A)
                return false;
            out.append("smile");
            return true;
        }
    } o;
    parser p(o);
    ASSERT_TRUE(p.feed("<a>&me;&#x263A;&#x42;&amp;</a>"));
    // The replacement text arrives through the ordinary character callback, so it joins the
    // decoded characters in one text run.
    EXPECT_EQ(joined(o.events), "begin a|text resolvedsmileB&|end_named a|");
}

TEST(XmlTokenizer, NestingDeeperThanTheLimitIsRefused) {
    auto nested = [](int depth) {
        std::string s;
        for (int i = 0; i < depth; ++i)
            s += "<e>";
        for (int i = 0; i < depth; ++i)
            s += "</e>";
        return s;
    };
    // All four parsers below share this observer. Its record just piles up, and only states, depth
    // and results are checked.
    recording_observer o;
    parser ok(o);
    EXPECT_TRUE(ok.feed(view(nested(krel::xml::max_nesting_depth))));
    EXPECT_EQ(ok.state(), 40);
    EXPECT_EQ(ok.depth(), 0);

    parser deep(o);
    EXPECT_FALSE(deep.feed(view(nested(krel::xml::max_nesting_depth + 1))));
    // Empty elements at the limit do not count as deeper.
    std::string siblings = nested(krel::xml::max_nesting_depth - 1);
    siblings.insert(siblings.size() / 2, "<x/><x/><x/>");
    parser flat(o);
    EXPECT_TRUE(flat.feed(view(siblings)));
    EXPECT_EQ(flat.state(), 40);

    // No end tag ever comes, and an unfinished document alone would not make feed fail, so a false
    // result can only come from the depth limit.
    std::string huge_text;
    for (int i = 0; i < 1'000'000; ++i)
        huge_text += "<e>";
    parser huge(o);
    EXPECT_FALSE(huge.feed(view(huge_text)));
}

TEST(XmlTokenizer, AnySplitOfTheInputGivesTheSameEvents) {
    // The first text goes on after its top-level element, so the byte-by-byte run offers four
    // bytes more that must not be counted. The last two fail in the middle, where both runs have
    // to stop at the same byte.
    const char* docs[] = {
        "<?xml version='1.0'?><!-- c - -- --><!DOCTYPE a [<!ENTITY x 'y'>]><a x='1&amp;2' y=\"&#65;\">t&lt;u"
        "<b/> v <![CDATA[ ]] ]]> ]]]> <!-- in -- content --> <?pi ?? ?> <c>&#x1F600;&nope; &x</c></a>tail",
        "<r><![CDATA]>x</r>",
        "<r a = '1' b\t=\n\"2\" />",
        "<r><e k='v' l=\"w&amp;\" m=''><f>t</f ></e><g/><h\n/><=='x'/></r>",
        // Names, values and text longer than the scanners' sixteen-byte steps, references back to back.
        "<a-root-element-name a-long-attribute-name='a value of more than sixteen bytes'\n"
        "  second-attribute=\"x\">text of more than sixteen bytes&#x20AC;&lt;&gt;&#65;&#66;&apos;&unknown;&;"
        "<child-element-name-long/></a-root-element-name>",
        "<r>&#1;x</r>",
        "<r>&#x110000;x</r>",
    };
    for (const char* doc : docs) {
        SCOPED_TRACE(doc);
        const fed whole = feed_whole(doc);
        const fed bytes = feed_bytewise(doc);
        EXPECT_EQ(whole.events, bytes.events);
        EXPECT_EQ(whole.state, bytes.state);
        EXPECT_EQ(whole.consumed, bytes.consumed);
    }
}

// Random byte soup over the machine's own alphabet: every input ends in a defined state, takes at most the
// bytes given, reads nothing outside them (the sanitizer build checks) and gives the same events however
// it is split.
TEST(XmlTokenizer, RandomInputNeverEscapesTheMachine) {
    // With a fixed seed the generator gives the same sequence on every run, so a failing round can
    // be repeated.
    std::mt19937 rng(20240611);
    // The zero byte is added separately because a literal would end at it. "<", ">" and "/" are
    // listed twice and so are drawn twice as often, and the two bytes of the accented letter are
    // drawn singly, which yields broken UTF-8 as well.
    const std::string alphabet = std::string("<<>>//!?-[]CDAT&#x;='\" \tab1\xC3\xA9") + '\0';
    for (int round = 0; round < 20000; ++round) {
        // The open element comes first because bytes before the top-level element are skipped, and
        // the random part would then test little.
        std::string doc = "<a>";
        const int n = static_cast<int>(rng() % 120);
        for (int i = 0; i < n; ++i)
            doc += alphabet[rng() % alphabet.size()];
        const fed whole = feed_whole(doc);
        const fed bytes = feed_bytewise(doc);
        ASSERT_EQ(whole.events, bytes.events) << xml_test::hex(doc);
        ASSERT_EQ(whole.state, bytes.state) << xml_test::hex(doc);
        ASSERT_EQ(whole.consumed, bytes.consumed) << xml_test::hex(doc);
        ASSERT_LE(whole.consumed, static_cast<std::int32_t>(doc.size()));
        ASSERT_GE(whole.state, 0);
        ASSERT_LE(whole.state, 45);
    }
}

TEST(XmlTokenizer, BuiltInEntitiesAreTheSevenNames) {
    struct {
        const char* reference;
        const char* text;
    } cases[] = {
        {"&amp;", "&"},  {"&apos;", "'"}, {"&quot;", "\""},
        {"&lt;", "<"},   {"&gt;", ">"},   {"&euro;", "\xE2\x82\xAC"},
        {"&nbsp;", " "},
    };
    for (const auto& c : cases) {
        krel::string out;
        EXPECT_TRUE(krel::xml::tokenizer::builtin_entity(c.reference, out)) << c.reference;
        EXPECT_EQ(xml_test::str(out), c.text);
    }
    // One string goes through all the misses, so the final check shows that a failed lookup
    // appends nothing.
    krel::string out;
    // Names that share a length and a second byte with a built-in one, shorter texts and the empty one.
    for (const char* other : {"&copy;", "amp", "&amp", "&am;", "&lt", "&l;", "&", "", "&ampx", "&quit;",
                              "&euro", "&nbsq;", "&AMP;", "&apos"})
        EXPECT_FALSE(krel::xml::tokenizer::builtin_entity(other, out)) << other;
    EXPECT_TRUE(out.empty());
}
