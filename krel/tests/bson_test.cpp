#include "crypto_test_support.h"

#include "krel_bson.h"
#include "krel_file_contents.h"
#include "krel_json.h"
#include "fuzz_seed_support.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <bit>
#include <cstdio>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <random>
#include <unistd.h>

using namespace krel_test;
namespace json = krel::json;
namespace bson = krel::bson;

namespace {

std::string hex_text(std::string_view s) {
    return to_hex(reinterpret_cast<const unsigned char*>(s.data()), s.size());
}

// The compact form bson_describe.py prints, with one kind of integer: the JSON model has no other.
std::string describe(const json::object& v) {
    switch (v.get_kind()) {
    case json::null_kind:
        return "null";
    case json::bool_kind:
        return v.to_bool() ? "true" : "false";
    case json::int_kind:
        return "i:" + std::to_string(v.to_int());
    case json::double_kind: {
        const std::uint64_t bits = std::bit_cast<std::uint64_t>(v.to_double());
        unsigned char le[8];
        std::memcpy(le, &bits, 8);
        return "d:" + to_hex(le, 8);
    }
    case json::string_kind: {
        const krel::string& s = *v.string_if();
        return "s:" + hex_text(std::string_view(s.data(), static_cast<std::size_t>(s.size())));
    }
    case json::array_kind: {
        std::string out = "[";
        const json::array& items = *v.array_if();
        for (std::int32_t i = 0; i < items.size(); ++i)
            out += (i ? "," : "") + describe(items[i]);
        return out + "]";
    }
    case json::dict_kind: {
        std::string out = "{";
        bool first = true;
        for (const auto& m : *v.dict_if()) {
            out += (first ? "" : ",") +
                   hex_text(std::string_view(m.first.data(), static_cast<std::size_t>(m.first.size()))) +
                   "=" + describe(m.second);
            first = false;
        }
        return out + "}";
    }
    }
    return "?";
}

// python3-bson's description, with its two integer types folded into one.
std::string fold_integers(std::string s) {
    for (const char* t : {"i32:", "i64:"}) {
        std::string::size_type p;
        while ((p = s.find(t)) != std::string::npos)
            s.replace(p, 4, "i:");
    }
    return s;
}

json::object from_json(const char* text) {
    json::object v;
    EXPECT_TRUE(json::object::parse(v, text)) << text;
    return v;
}

std::filesystem::path fixture(const char* name) {
    return std::filesystem::path(KREL_TEST_DATA_DIR) / "bson" / name;
}

bytes read_file(const std::filesystem::path& p) {
    std::ifstream in(p, std::ios::binary);
    return bytes(std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>());
}

void write_file(const std::filesystem::path& p, const bytes& b) {
    std::ofstream f(p, std::ios::binary);
    f.write(reinterpret_cast<const char*>(b.data()), static_cast<std::streamsize>(b.size()));
}

krel::string path_text(const std::filesystem::path& p) {
    return krel::string(std::string_view(p.native()));
}

struct temp_dir {
    std::filesystem::path path;
    temp_dir() {
        path = std::filesystem::temp_directory_path() /
               ("bson-test-" + std::to_string(getpid()) + "-" + std::to_string(counter()++));
        std::filesystem::create_directories(path);
    }
    ~temp_dir() { std::filesystem::remove_all(path); }
    static int& counter() {
        static int n = 0;
        return n;
    }
};

bool have_python_bson() {
    return access("/usr/bin/python3", X_OK) == 0 &&
           std::system("/usr/bin/python3 -c 'import bson' 2>/dev/null") == 0;
}

// Runs bson_describe.py on the file; with a re-encode path python3-bson also writes its own encoding there.
std::string python_describe(const std::filesystem::path& file, const std::filesystem::path& reencode = {}) {
    std::string command =
        "/usr/bin/python3 '" + fixture("bson_describe.py").string() + "' '" + file.string() + "'";
    if (!reencode.empty())
        command += " --reencode '" + reencode.string() + "'";
    command += " 2>&1";
    std::string out;
    FILE* pipe = popen(command.c_str(), "r");
    if (pipe == nullptr)
        return "cannot run python";
    char buffer[4096];
    while (std::fgets(buffer, sizeof buffer, pipe) != nullptr)
        out += buffer;
    EXPECT_EQ(pclose(pipe), 0) << out;
    while (!out.empty() && out.back() == '\n')
        out.pop_back();
    return out;
}

krel::array<unsigned char> serialized(const json::object& v) {
    krel::array<unsigned char> out;
    EXPECT_TRUE(bson::serialize(out, v));
    return out;
}

bytes le32(std::int32_t v) {
    bytes b(4);
    std::memcpy(b.data(), &v, 4);
    return b;
}

// A document around the element bytes, its length filled in.
bytes document(const bytes& elements) {
    // Laid out in place: g++ 12 misreads growing a four-byte vector by insert at -O3.
    const bytes length = le32(static_cast<std::int32_t>(elements.size() + 5));
    bytes d(elements.size() + 5, 0);
    std::copy(length.begin(), length.end(), d.begin());
    std::copy(elements.begin(), elements.end(), d.begin() + 4);
    return d;
}

bytes cat(std::initializer_list<bytes> parts) {
    bytes out;
    for (const auto& p : parts)
        out.insert(out.end(), p.begin(), p.end());
    return out;
}

} // namespace

// Documents written by python3-bson, with every element type the reader knows and the members out of
// key order.
TEST(bson, reads_what_python_writes) {
    const bytes file = read_file(fixture("all_types.bson"));
    ASSERT_FALSE(file.empty());
    json::object v;
    ASSERT_TRUE(bson::parse(view(file), v));
    const std::string expected =
        "{617272=[i:1,s:74776f,null,true,d:0000000000000240],646f63={61=i:2,62=i:1},646f75626c65=d:"
        "000000000000f83f,"
        "6474=i:1,64745f6e65676174697665=i:-1,656d707479=s:,656d7074795f617272=[],656d7074795f646f63={},"
        "66616c7365=false,693332=i:-5,6933325f6d696e=i:-2147483648,693634=i:1099511627776,6936345f736d616c6c="
        "i:7,"
        "6e6573746564={78=[[i:1],[i:2,[i:3]]]},6e756c6c=null,6f6964=s:" +
        hex_text("000102030405060708090A0B") + ",737472696e67=s:4772c3bcc39f65,74727565=true}";
    EXPECT_EQ(describe(v), expected);

    // A binary element after a valid one: the valid member, a null under the binary's name, nothing after.
    const bytes stops = read_file(fixture("binary_stops.bson"));
    ASSERT_TRUE(bson::parse(view(stops), v));
    EXPECT_EQ(describe(v), "{61=i:1,62696e=null}");
}

// Our documents through python3-bson: it reads them with the element types the writer chose, and its own
// encoding of what it read comes back to the same value.
TEST(bson, python_reads_what_we_write) {
    if (!have_python_bson())
        GTEST_SKIP() << "python3-bson is not installed";
    const json::object v = from_json(
        R"({"z":1.5,"text":"Gr\u00fc\u00dfe","ints":{"x":2147483648,"y":2147483647,"w":-2147483648,"v":-2147483649},)"
        R"("list":[true,null,"",[],{}],"empty":{},"neg":-1,"big":9223372036854775807,"f":false})");
    temp_dir dir;
    const auto ours = dir.path / "ours.bson";
    const auto theirs = dir.path / "theirs.bson";
    const auto out = serialized(v);
    write_file(ours, bytes(out.begin(), out.end()));
    const std::string described = python_describe(ours, theirs);
    EXPECT_EQ(described, "{626967=i64:9223372036854775807,656d707479={},66=false,696e7473={76=i64:-"
                         "2147483649,77=i32:-2147483648,"
                         "78=i64:2147483648,79=i32:2147483647},6c697374=[true,null,s:,[],{}],6e6567=i32:-1,"
                         "74657874=s:4772c3bcc39f65,"
                         "7a=d:000000000000f83f}");
    EXPECT_EQ(fold_integers(described), describe(v));

    json::object back;
    ASSERT_TRUE(bson::load(path_text(theirs), back));
    EXPECT_EQ(describe(back), describe(v));
    // python3-bson keeps the order it read, which is ours, so its bytes are ours.
    EXPECT_EQ(to_hex(read_file(theirs)), to_hex(bytes(out.begin(), out.end())));
}

TEST(bson, documents_at_the_edges) {
    json::object v = from_json(R"({"old":1})");
    // The five bytes of an empty document.
    ASSERT_TRUE(bson::parse(view(from_hex("0500000000")), v));
    EXPECT_EQ(describe(v), "{}");

    const struct {
        const char* name;
        bytes doc;
        bool ok;
        const char* described;
    } cases[] = {
        {"four bytes", from_hex("04000000"), false, "{}"},
        {"length 4", from_hex("0400000000"), false, "{}"},
        {"last byte not zero", from_hex("0500000001"), false, "{}"},
        {"length past the input", from_hex("0600000000"), false, "{}"},
        {"negative length", from_hex("ffffffff00"), false, "{}"},
        {"trailing bytes ignored", from_hex("0500000000ffffff"), true, "{}"},
        {"datetime 1500 ms", document(cat({from_hex("096400"), from_hex("dc05000000000000")})), true,
         "{64=i:1}"},
        {"datetime -1500 ms", document(cat({from_hex("096400"), from_hex("24faffffffffffff")})), true,
         "{64=i:-1}"},
        {"object id", document(cat({from_hex("076f00"), from_hex("000102030405060708090a0b")})), true,
         nullptr},
        {"int32 sign-extended", document(cat({from_hex("106900"), le32(-7)})), true, "{69=i:-7}"},
        {"string length 0", document(cat({from_hex("027300"), le32(0)})), false, "{}"},
        {"string length past the document", document(cat({from_hex("027300"), le32(100), from_hex("6100")})),
         false, "{}"},
        {"string without its zero", document(cat({from_hex("027300"), le32(2), from_hex("6161")})), false,
         "{}"},
        {"string with an inner zero", document(cat({from_hex("027300"), le32(4), from_hex("61006200")})),
         true, "{73=s:610062}"},
        {"name without its zero", document(from_hex("0a6e6f6e616d65")), false, "{}"},
        {"valid member then a cut one",
         document(cat({from_hex("0a6100"), from_hex("106200"), from_hex("0100")})), false, "{61=null}"},
        {"repeated name", document(cat({from_hex("106100"), le32(1), from_hex("106100"), le32(2)})), true,
         "{61=i:2}"},
        {"unknown type ends the document",
         document(cat({from_hex("106100"), le32(1), from_hex("7f6200ffff")})), true, "{61=i:1,62=null}"},
        {"boolean any non-zero byte", document(from_hex("0862000208630000")), true, "{62=true,63=false}"},
        {"empty embedded document", document(cat({from_hex("036400"), from_hex("0500000000")})), true,
         "{64={}}"},
        {"empty embedded array", document(cat({from_hex("046100"), from_hex("0500000000")})), true,
         "{61=[]}"},
        {"array names ignored",
         document(cat({from_hex("046100"),
                       document(cat({from_hex("107a00"), le32(5), from_hex("107900"), le32(6)}))})),
         true, "{61=[i:5,i:6]}"},
        // The embedded document claims more than its parent holds, though the input has it.
        {"embedded document past its parent",
         cat({le32(13), from_hex("036400"), le32(9), from_hex("00"), from_hex("0000000000")}), false, "{}"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        record_fuzz_seed("bson_fuzz", c.doc);
        json::object value = from_json(R"({"old":1})");
        EXPECT_EQ(bson::parse(view(c.doc), value), c.ok);
        if (c.described != nullptr)
            EXPECT_EQ(describe(value), c.described);
        else
            EXPECT_EQ(describe(value), "{6f=s:" + hex_text("000102030405060708090A0B") + "}");
    }
}

// The reader's own cursor: past the whole document on success, where it was on failure; a target that
// is not a dictionary or array becomes a dictionary only when an element arrives.
TEST(bson, reader_cursor_and_targets) {
    const bytes two = cat({document(from_hex("0a6100")), document(from_hex("0a6200"))});
    bson::cursor in = view(two);
    json::object first, second;
    ASSERT_TRUE(bson::read(in, first));
    ASSERT_TRUE(bson::read(in, second));
    EXPECT_TRUE(in.empty());
    EXPECT_EQ(describe(first), "{61=null}");
    EXPECT_EQ(describe(second), "{62=null}");

    json::object text("kept");
    const bytes empty_document = from_hex("0500000000");
    in = view(empty_document);
    ASSERT_TRUE(bson::read(in, text));
    EXPECT_EQ(describe(text), "s:6b657074");
    in = view(two);
    ASSERT_TRUE(bson::read(in, text));
    EXPECT_EQ(describe(text), "{61=null}");

    json::object list = from_json("[1]");
    in = view(two);
    ASSERT_TRUE(bson::read(in, list));
    EXPECT_EQ(describe(list), "[i:1,null]");

    const bytes bad = from_hex("0600000000");
    in = view(bad);
    EXPECT_FALSE(bson::read(in, list));
    EXPECT_EQ(in.data(), bad.data());
}

TEST(bson, integers_take_the_narrowest_type) {
    const struct {
        const char* value;
        const char* hex; // the element after its type byte and name
        unsigned char type;
    } cases[] = {
        {"2147483648", "0000008000000000", 18},
        {"2147483647", "ffffff7f", 16},
        {"-2147483648", "00000080", 16},
        {"-2147483649", "ffffff7fffffffff", 18},
        {"0", "00000000", 16},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.value);
        const auto out = serialized(from_json((std::string(R"({"n":)") + c.value + "}").c_str()));
        ASSERT_GE(out.size(), 7);
        EXPECT_EQ(out[4], c.type);
        EXPECT_EQ(to_hex(out.data() + 7, static_cast<std::size_t>(out.size() - 8)), c.hex);
        json::object back;
        ASSERT_TRUE(bson::parse(out.view(), back));
        EXPECT_EQ(describe(back), std::string("{6e=i:") + c.value + "}");
    }
}

TEST(bson, arrays_are_written_with_index_names) {
    const json::object v = from_json(R"({"a":["x",2,true]})");
    const auto out = serialized(v);
    // Names "0", "1", "2" in the nested document.
    const std::string hex = to_hex(out.data(), static_cast<std::size_t>(out.size()));
    EXPECT_NE(hex.find("023000020000007800"), std::string::npos);
    EXPECT_NE(hex.find("10310002000000"), std::string::npos);
    EXPECT_NE(hex.find("08320001"), std::string::npos);
    json::object back;
    ASSERT_TRUE(bson::parse(out.view(), back));
    EXPECT_EQ(describe(back), describe(v));

    // A name ends at its first zero byte, so the document stays readable.
    json::object named, five = from_json("5");
    named.as_dict().insert_or_assign(krel::array_const_ref<char>("a\0b", 3), five);
    const auto cut = serialized(named);
    ASSERT_TRUE(bson::parse(cut.view(), back));
    EXPECT_EQ(describe(back), "{61=i:5}");
}

TEST(bson, only_dictionaries_are_documents) {
    krel::array<unsigned char> out;
    out.push_back(0xAA);
    for (const char* text : {"[1,2]", "\"text\"", "3", "null", "true"}) {
        SCOPED_TRACE(text);
        EXPECT_FALSE(bson::serialize(out, from_json(text)));
        EXPECT_EQ(out.size(), 1);
    }
    // write_document itself writes an empty document for a scalar.
    ASSERT_TRUE(bson::write_document(out, from_json("3")));
    EXPECT_EQ(to_hex(out.data(), static_cast<std::size_t>(out.size())), "aa0500000000");
}

// Saving replaces the file whole; a value that is no document fails and leaves the file as it was.
TEST(bson, files) {
    temp_dir dir;
    const auto file = dir.path / "store.bson";
    const json::object v = from_json(R"({"badge":3,"name":"x"})");
    ASSERT_TRUE(bson::save(path_text(file), v));
    json::object back;
    ASSERT_TRUE(bson::load(path_text(file), back));
    EXPECT_EQ(describe(back), describe(v));
    EXPECT_FALSE(std::filesystem::exists(file.string() + ".temp"));

    const bytes before = read_file(file);
    EXPECT_FALSE(bson::save(path_text(file), from_json("[1,2,3]")));
    EXPECT_EQ(to_hex(read_file(file)), to_hex(before));

    json::object untouched = from_json(R"({"keep":true})");
    EXPECT_FALSE(bson::load(path_text(dir.path / "missing.bson"), untouched));
    EXPECT_EQ(describe(untouched), "{6b656570=true}");

    // A file that is not a document: false, and the value is what parse left.
    write_file(dir.path / "bad.bson", from_hex("0600000000"));
    EXPECT_FALSE(bson::load(path_text(dir.path / "bad.bson"), untouched));
    EXPECT_EQ(describe(untouched), "{}");

    // A folder where the file should go: the save fails and reports it.
    std::filesystem::create_directories(dir.path / "folder.bson");
    EXPECT_FALSE(bson::save(path_text(dir.path / "folder.bson"), v));
}

TEST(bson, nesting_is_bounded_both_ways) {
    auto nested = [](int levels) {
        // levels embedded documents inside the top one, each {"a": ...}, the innermost empty.
        bytes doc = from_hex("0500000000");
        for (int i = 0; i < levels; ++i)
            doc = document(cat({from_hex("036100"), doc}));
        return doc;
    };
    json::object v;
    EXPECT_TRUE(bson::parse(view(nested(bson::max_nesting_depth)), v));
    EXPECT_FALSE(bson::parse(view(nested(bson::max_nesting_depth + 1)), v));

    // A value nested deeper than a document may be is not written.
    json::object deep;
    json::object* at = &deep;
    for (int i = 0; i <= bson::max_nesting_depth + 1; ++i)
        at = &at->as_dict()["a"];
    krel::array<unsigned char> out;
    EXPECT_FALSE(bson::serialize(out, deep));
    EXPECT_EQ(out.size(), 0);
    json::object shallow;
    at = &shallow;
    for (int i = 0; i < bson::max_nesting_depth; ++i)
        at = &at->as_dict()["a"];
    at->as_dict();
    EXPECT_TRUE(bson::serialize(out, shallow));
    EXPECT_TRUE(bson::parse(out.view(), v));
}

// Bit flips and truncations of a real document, and random bytes behind a plausible length: every parse
// ends inside its input (the sanitizer build checks the reads) and reports a result.
TEST(bson, hostile_documents_stay_inside_the_input) {
    const bytes sample = read_file(fixture("all_types.bson"));
    ASSERT_FALSE(sample.empty());
    std::mt19937 rng(37);
    std::vector<bytes> inputs;
    for (std::size_t n = 0; n <= sample.size(); ++n)
        inputs.emplace_back(sample.begin(), sample.begin() + static_cast<long>(n));
    for (int i = 0; i < 4000; ++i) {
        bytes b = sample;
        const int flips = 1 + static_cast<int>(rng() % 6);
        for (int f = 0; f < flips; ++f)
            b[rng() % b.size()] = static_cast<unsigned char>(rng());
        inputs.push_back(b);
    }
    for (int i = 0; i < 2000; ++i) {
        bytes b(5 + rng() % 60);
        for (auto& x : b)
            x = static_cast<unsigned char>(rng() % 4 == 0 ? rng() % 20 : rng());
        const std::int32_t total = static_cast<std::int32_t>(b.size());
        std::memcpy(b.data(), &total, 4);
        b.back() = 0;
        inputs.push_back(b);
    }
    for (const auto& in : inputs) {
        std::unique_ptr<unsigned char[]> exact(new unsigned char[in.size() + 1]);
        std::copy(in.begin(), in.end(), exact.get());
        json::object v;
        (void)bson::parse(bson::cursor(exact.get(), static_cast<std::int32_t>(in.size())), v);
        EXPECT_EQ(v.get_kind(), json::dict_kind);
    }
}

// Many members in falling key order, as a hostile writer could list them: read in one sorting pass.
TEST(bson, members_in_any_order) {
    constexpr int count = 200000;
    bytes elements;
    elements.reserve(count * 12);
    for (int i = count - 1; i >= 0; --i) {
        char name[16];
        const int n = std::snprintf(name, sizeof name, "k%07d", i);
        elements.push_back(0x10);
        elements.insert(elements.end(), name, name + n + 1);
        const bytes value = le32(i);
        elements.insert(elements.end(), value.begin(), value.end());
    }
    // The last member repeats the first name: it replaces the earlier value.
    elements.push_back(0x10);
    elements.insert(elements.end(), {'k', '0', '1', '9', '9', '9', '9', '9', 0});
    const bytes value = le32(-1);
    elements.insert(elements.end(), value.begin(), value.end());

    json::object v;
    ASSERT_TRUE(bson::parse(view(document(elements)), v));
    const json::dict& d = *v.dict_if();
    ASSERT_EQ(d.size(), count);
    EXPECT_EQ(d.entry_at(0).second.to_int(), 0);
    EXPECT_EQ(d.entry_at(count - 1).second.to_int(), -1);
    bool ordered = true;
    for (int i = 1; i < count; ++i)
        ordered = ordered && krel::compare(d.entry_at(i - 1).first.view(), d.entry_at(i).first.view()) < 0;
    EXPECT_TRUE(ordered);
}
