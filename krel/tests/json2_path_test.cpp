/*
 * Compiles JSON path texts, runs them against parsed documents and compares the results written as
 * one compact JSON array, so that a single string comparison covers values, order and duplicates.
 * Most tests hand a table of cases to check, which records a fuzz seed and lets query compile,
 * evaluate and format. Syntax tests go through syntax_error_of, which compiles a path without
 * evaluating it. The others build segments by hand or look at what try_parse leaves behind, to pin
 * down which errors arise at compile time and which at evaluation.
 */
#include "krel_json2_path.h"

#include "fuzz_seed_support.h"
#include "json_test_support.h"
#include "krel_exception.h"
#include "krel_json2_reader.h"
#include "krel_json2_writer.h"

#include <gtest/gtest.h>

#include <string>

namespace {

using json_test::str;
using json_test::view;
using krel::json2::object;

object doc(const char* text) {
    object v;
    // EXPECT rather than ASSERT, because gtest's ASSERT macros cannot be used in a function that
    // returns a value. A bad document is reported with its text, and the test then goes on with
    // whatever was read.
    EXPECT_TRUE(object::parse(v, view(text))) << text;
    return v;
}

// The results of the path on the document, written as one compact JSON array.
std::string query(const object& root, const char* path_text) {
    krel::array<object> results;
    krel::json2::evaluate_path(results, root, krel::json2::path(view(path_text)));
    krel::string out;
    krel::json2::format_array(out, results, krel::json2::format_options());
    return str(out);
}

// Both outcomes come back as text: the exception's message, or "(compiled)" when the constructor
// does not throw. An exception of another type is not caught here and fails the test.
std::string syntax_error_of(const char* path_text) {
    try {
        krel::json2::path p{view(path_text)};
        return "(compiled)";
    } catch (const krel::syntax_error_exception& e) {
        return str(e.message_text());
    }
}

struct path_case {
    const char* path;
    const char* results;
};

void check(const object& root, std::initializer_list<path_case> cases) {
    for (const auto& c : cases) {
        SCOPED_TRACE(c.path);
        krel::string root_text;
        // The seed takes the document as the writer prints it, with keys sorted and no white
        // space, not as the test spelled it.
        krel::json2::format(root_text, root, krel::json2::format_options());
        // The path becomes a std::string before the NUL is added; adding '\0' to a const char*
        // would be pointer arithmetic and give no separator. For $.a on {"a":1} the seed body is
        // $.a, a zero byte, then {"a":1}.
        record_fuzz_seed("json_fuzz", fuzz_prefix(fuzz_seed::json_path),
                         std::string(c.path) + '\0' + str(root_text));
        // A failed expectation does not end the loop, so one wrong result still leaves the other
        // paths of the table checked.
        EXPECT_EQ(query(root, c.path), c.results);
    }
}

// RFC 9535, section 1.5, with the results in this implementation's order (dictionary members by key,
// descendants breadth-first).
TEST(Json2Path, Rfc9535BookstoreExamples) {
    const object store = doc(R"({ "store": {
        "book": [
          { "category": "reference", "author": "Nigel Rees", "title": "Sayings of the Century", "price": 8.95 },
          { "category": "fiction", "author": "Evelyn Waugh", "title": "Sword of Honour", "price": 12.99 },
          { "category": "fiction", "author": "Herman Melville", "title": "Moby Dick", "isbn": "0-553-21311-3",
            "price": 8.99 },
          { "category": "fiction", "author": "J. R. R. Tolkien", "title": "The Lord of the Rings",
            "isbn": "0-395-19395-8", "price": 22.99 }
        ],
        "bicycle": { "color": "red", "price": 399 }
      }
    })");
    const char* authors = R"(["Nigel Rees","Evelyn Waugh","Herman Melville","J. R. R. Tolkien"])";
    // In $.store..price the bicycle's 399 comes first, since "bicycle" sorts before "book" and the
    // book prices lie one level deeper. $..book[*].isbn yields two results for four books: a value
    // without the member adds nothing and is no error.
    check(
        store,
        {
            {"$.store.book[*].author", authors},
            {"$..author", authors},
            {"$.store.*",
             R"([{"color":"red","price":399},[)"
             R"({"author":"Nigel Rees","category":"reference","price":8.95e0,"title":"Sayings of the Century"},)"
             R"({"author":"Evelyn Waugh","category":"fiction","price":1.299e1,"title":"Sword of Honour"},)"
             R"({"author":"Herman Melville","category":"fiction","isbn":"0-553-21311-3","price":8.99e0,)"
             R"("title":"Moby Dick"},)"
             R"({"author":"J. R. R. Tolkien","category":"fiction","isbn":"0-395-19395-8","price":2.299e1,)"
             R"("title":"The Lord of the Rings"}]])"},
            {"$.store..price", "[399,8.95e0,1.299e1,8.99e0,2.299e1]"},
            {"$..book[2].title", R"(["Moby Dick"])"},
            {"$..book[-1].title", R"(["The Lord of the Rings"])"},
            {"$..book[0,1].title", R"(["Sayings of the Century","Sword of Honour"])"},
            {"$..book[:2].title", R"(["Sayings of the Century","Sword of Honour"])"},
            {"$..book[*].isbn", R"(["0-553-21311-3","0-395-19395-8"])"},
        });
    krel::array<object> all;
    krel::json2::evaluate_path(all, store, krel::json2::path(view("$..*")));
    // The sum is 27. The root is not among them, since the wildcard selects children and the root
    // is nobody's child.
    EXPECT_EQ(all.size(),
              1 + 2 + 2 + 4 + 4 + 4 + 5 + 5); // store; book, bicycle; color, price; 4 books; fields
    // Filter selectors are not part of the language.
    EXPECT_EQ(syntax_error_of("$..book[?@.isbn]"), "Invalid JSON path syntax");
}

// RFC 9535, sections 2.3.1.3 to 2.3.4.3 and 2.5.2.3.
TEST(Json2Path, Rfc9535SelectorExamples) {
    // Quoting makes 'k.k' one member name, where $.k.k would be two steps. Either kind of
    // quotation mark works, and the other kind may stand inside it unescaped, as in "'".
    check(doc(R"({"o": {"j j": {"k.k": 3}}, "'": {"@": 2}})"), {
                                                                   {"$.o['j j']", R"([{"k.k":3}])"},
                                                                   {"$.o['j j']['k.k']", "[3]"},
                                                                   {R"($.o["j j"]["k.k"])", "[3]"},
                                                                   {R"($["'"]["@"])", "[2]"},
                                                               });
    // Selectors of one segment run one after the other and nothing removes duplicates, so [*, *]
    // on {"j":1,"k":2} gives 1,2 and then 1,2 again. $[*] puts the array first because "a" sorts
    // before "o", whatever the order in the text.
    check(doc(R"({"o": {"j": 1, "k": 2}, "a": [5, 3]})"), {
                                                              {"$[*]", R"([[5,3],{"j":1,"k":2}])"},
                                                              {"$.o[*]", "[1,2]"},
                                                              {"$.o[*, *]", "[1,2,1,2]"},
                                                              {"$.a[*]", "[5,3]"},
                                                          });
    check(doc(R"(["a","b"])"), {
                                   {"$[1]", R"(["b"])"},
                                   {"$[-2]", R"(["a"])"},
                               });
    // The end of a slice is excluded in both directions: [5:1:-2] takes index 5 ("f"), then 3
    // ("d"), and stops on reaching 1. With a negative step, omitted bounds mean from the last
    // element down through the first.
    check(doc(R"(["a", "b", "c", "d", "e", "f", "g"])"), {
                                                             {"$[1:3]", R"(["b","c"])"},
                                                             {"$[5:]", R"(["f","g"])"},
                                                             {"$[1:5:2]", R"(["b","d"])"},
                                                             {"$[5:1:-2]", R"(["f","d"])"},
                                                             {"$[::-1]", R"(["g","f","e","d","c","b","a"])"},
                                                         });
    // An index selects from arrays only, so $..[0] passes over the dictionaries and yields 5 from
    // "a" and {"j":4} from the array inside it. All selectors of a segment are applied to one node
    // before the next is visited: $.a..[0, 1] gives 5,3 and only then the two inner dictionaries.
    check(doc(R"({"o": {"j": 1, "k": 2}, "a": [5, 3, [{"j": 4}, {"k": 6}]]})"),
          {
              {"$..j", "[1,4]"},
              {"$..[0]", R"([5,{"j":4}])"},
              {"$..o", R"([{"j":1,"k":2}])"},
              {"$.o..[*, *]", "[1,2,1,2]"},
              {"$.a..[0, 1]", R"([5,3,{"j":4},{"k":6}])"},
              {"$..*",
               R"([[5,3,[{"j":4},{"k":6}]],{"j":1,"k":2},5,3,[{"j":4},{"k":6}],1,2,{"j":4},{"k":6},4,6])"},
          });
}

TEST(Json2Path, SelectionRules) {
    check(doc(R"({"a":1})"), {{"$", R"([{"a":1}])"}, {"$.a", "[1]"}, {"$.b", "[]"}, {"$['a','a']", "[1,1]"}});
    // A single index outside the array selects nothing, while slice bounds are clamped. On three
    // elements [-4] means -1 and gives no result; [10:0:-1] starts at index 2, takes 3 and 2 and
    // stops before index 0. The extreme 32-bit bounds check that adding the length or the step
    // does not wrap around.
    check(doc("[1,2,3]"), {
                              {"$.a", "[]"},
                              {"$[-1]", "[3]"},
                              {"$[3]", "[]"},
                              {"$[-4]", "[]"},
                              {"$[::-1]", "[3,2,1]"},
                              {"$[1:]", "[2,3]"},
                              {"$[:-1]", "[1,2]"},
                              {"$[:]", "[1,2,3]"},
                              {"$[::2]", "[1,3]"},
                              {"$[-2147483648:2147483647]", "[1,2,3]"},
                              {"$[2147483647:-2147483648:-1]", "[3,2,1]"},
                              {"$[10:0:-1]", "[3,2]"},
                              {"$[1:1]", "[]"},
                          });
    check(doc("[0,1,2,3,4,5,6,7,8,9]"),
          {{"$[5:1:-2]", "[5,3]"}, {"$[-3:]", "[7,8,9]"}, {"$[0:10:4]", "[0,4,8]"}});
    // A match is itself searched further: the outer "a" is a result, and so is the "a" inside it.
    check(doc(R"({"a":{"a":1}})"), {{"$..a", R"([{"a":1},1])"}});
    check(doc(R"({"x":[1]})"), {{"$..*", "[[1],1]"}});
    check(doc(R"({"it's":1,"q\"":2,"back\\":3})"), {
                                                       {R"($['it\'s'])", "[1]"},
                                                       {R"($["q\""])", "[2]"},
                                                   });
}

TEST(Json2Path, SliceStepZeroThrowsOnArraysOnly) {
    krel::array<object> results;
    try {
        krel::json2::evaluate_path(results, doc("[1,2]"), krel::json2::path(view("$[0:3:0]")));
        FAIL() << "a zero step must throw";
    } catch (const krel::syntax_error_exception& e) {
        EXPECT_EQ(str(e.message_text()), "Slice step cannot be zero");
    }
    // The same path compiles and runs on a dictionary without throwing, so the zero step is found
    // during evaluation and only once there is an array to slice.
    EXPECT_EQ(query(doc(R"({"a":1})"), "$[0:3:0]"), "[]");
}

TEST(Json2Path, SelectorsBuiltByCodeAreChecked) {
    krel::json2::path p;
    krel::json2::path_segment segment;
    // The wildcard comes first so that it has already added 7 when evaluation reaches the deep
    // scan and throws. Results gathered before an error are not taken back.
    segment.push_back(krel::json2::path_selector(krel::json2::wildcard_selector{}));
    // A deep scan written in path text gets a segment of its own, so this mixture can be made only
    // by filling the segment in code. Nothing objects while it is built; evaluation has to check
    // it.
    segment.push_back(krel::json2::path_selector(krel::json2::deep_scan_selector{}));
    p.segments.push_back(std::move(segment));
    krel::array<object> results;
    try {
        krel::json2::evaluate_path(results, doc("[7]"), p);
        FAIL();
    } catch (const krel::syntax_error_exception& e) {
        EXPECT_EQ(str(e.message_text()), "Deep scan selector can only appear alone in a segment");
    }
    EXPECT_EQ(results.size(), 1); // the wildcard's result stays

    krel::json2::path unknown;
    krel::json2::path_segment empty_selector;
    // A default-constructed selector holds none of the kinds that evaluation handles, which is how
    // the unknown-type error can be reached.
    empty_selector.push_back(krel::json2::path_selector());
    unknown.segments.push_back(std::move(empty_selector));
    try {
        krel::json2::evaluate_path(results, doc("[7]"), unknown);
        FAIL();
    } catch (const krel::syntax_error_exception& e) {
        EXPECT_EQ(str(e.message_text()), "Unknown selector type in JSON path");
    }
}

TEST(Json2Path, SyntaxErrors) {
    for (const char* valid : {"$",
                              "$.a",
                              "$.a_1.B2",
                              "$._",
                              "$.*",
                              "$..a",
                              "$..*",
                              "$..[0]",
                              "$[ 'a' , \"b\" ]",
                              "$['a'] ['b']",
                              "$[1]\t[2]",
                              "$[ * ]",
                              "$[-0]",
                              "$[007]",
                              "$[ 1 : 2 : 3 ]",
                              "$[::]",
                              "$[:]",
                              "$['']",
                              "$['\\u0041']",
                              "$[\"\\ud83d\\ude00\"]"}) {
        SCOPED_TRACE(valid);
        record_fuzz_seed("json_fuzz", fuzz_prefix(fuzz_seed::json_path),
                         std::string(valid) + '\0' + R"({"a":[1,{"b":2}]})");
        EXPECT_EQ(syntax_error_of(valid), "(compiled)");
    }
    // The constructor needs the whole text to be a path, so a good start is not enough: in $.a-b
    // the part $.a would do, but -b is left over. 2147483648 and -2147483649 each lie one beyond
    // the 32-bit range. In $['a\'] the backslash escapes the quotation mark, so the name never
    // ends.
    for (
        const char* invalid :
        {"",       "a",     " $",         "$ ",    "$.",    "$..",      "$...a",         "$. a",
         "$.1a",   "$.a-b", "$.a .b",     "$[]",   "$[1,]", "$[,1]",    "$[2147483648]", "$[-2147483649]",
         "$[+1]",  "$[-]",  "$[1:2:3:4]", "$['a'", "$[a]",  "$['a\\']", "$['q\"']",      "$[\"back\\\\\"x\"]",
         "$[1 2]", "$.é",   "$..",        "$x"}) {
        SCOPED_TRACE(invalid);
        record_fuzz_seed("json_fuzz", fuzz_prefix(fuzz_seed::json_path), std::string(invalid) + '\0' + "[]");
        EXPECT_EQ(syntax_error_of(invalid), "Invalid JSON path syntax");
    }
}

TEST(Json2Path, TryParseReportsTheRest) {
    krel::json2::path p;
    krel::array_const_ref<char> rest;
    // Unlike the constructor, try_parse accepts a path followed by other text. It stops after the
    // last complete segment and leaves the space in the rest as well.
    ASSERT_TRUE(krel::json2::path::try_parse(p, view("$.a.b x"), &rest));
    // The $ makes no segment of its own; "a" and "b" make one each.
    EXPECT_EQ(p.segments.size(), 2);
    EXPECT_EQ(str(rest), " x");
    EXPECT_FALSE(krel::json2::path::try_parse(p, view("a"), &rest));
    krel::json2::path deep;
    ASSERT_TRUE(krel::json2::path::try_parse(deep, view("$..name"), &rest));
    // The two dots become a segment holding just the deep scan, and the name that follows becomes
    // the next one. Evaluation relies on this split, since it rejects a deep scan that shares its
    // segment.
    ASSERT_EQ(deep.segments.size(), 2);
    EXPECT_EQ(deep.segments[0][0].index(),
              krel::json2::path_selector::index_of<krel::json2::deep_scan_selector>);
    EXPECT_EQ(str(deep.segments[1][0].get<krel::stable_array<char>>()), "name");
    EXPECT_TRUE(rest.empty());
}

TEST(Json2Path, ResultsAreCopies) {
    object root = doc(R"({"a":{"b":[1,2]}})");
    krel::array<object> results;
    krel::json2::evaluate_path(results, root, krel::json2::path(view("$.a")));
    ASSERT_EQ(results.size(), 1);
    // Changes a result in place; if results shared their containers with the document, the query
    // below would see 0 instead of the array.
    results[0]["b"] = object(0);
    // The outer brackets are the result list, the inner ones the untouched value of "b".
    EXPECT_EQ(query(root, "$.a.b"), "[[1,2]]");
}

} // namespace
