#pragma once

// Shared by the XML tests: an observer that records what a reader reports, exact descriptions of trees,
// and the peers (Python's xml.etree, xmllint) run on temporary files.

#include "krel_xml_tree.h"
#include "python_test_support.h"

#include <gtest/gtest.h>

#include <cstdint>
#include <cstdio>
#include <cstring>
#include <string>
#include <sys/wait.h>
#include <unistd.h>
#include <vector>

namespace xml_test {

inline std::string str(krel::array_const_ref<char> text) {
    return std::string(text.data(), static_cast<std::size_t>(text.size()));
}

inline krel::array_const_ref<char> view(const std::string& s) {
    return krel::array_const_ref<char>(s.data(), static_cast<std::int32_t>(s.size()));
}

// The tree of a text that must be well-formed.
inline krel::xml::tree parsed(const std::string& text) {
    krel::xml::tree t;
    EXPECT_TRUE(t.parse(view(text))) << text;
    return t;
}

inline std::string hex(const std::string& bytes) {
    static const char digits[] = "0123456789abcdef";
    std::string out;
    for (unsigned char c : bytes) {
        out += digits[c >> 4];
        out += digits[c & 15];
    }
    return out;
}

// Every callback as one line; runs of character bytes are joined into one "text" line so that the same
// document fed in any split gives the same record.
class recording_observer : public krel::xml::observer {
public:
    std::vector<std::string> events;
    // When set, the callback of that kind ("begin", "end", "end_named", "attribute", "character") refuses.
    std::string refuse;

    bool element_begin(krel::array_const_ref<char> name) override {
        events.push_back("begin " + str(name));
        return refuse != "begin";
    }
    bool element_end() override {
        events.push_back("end");
        return refuse != "end";
    }
    bool element_end_named(krel::array_const_ref<char> name) override {
        events.push_back("end_named " + str(name));
        return refuse != "end_named";
    }
    bool attribute(krel::array_const_ref<char> name, krel::array_const_ref<char> value) override {
        events.push_back("attribute " + str(name) + "=" + str(value));
        return refuse != "attribute";
    }
    bool character(char byte) override {
        if (events.empty() || events.back().rfind("text ", 0) != 0)
            events.push_back("text ");
        events.back().push_back(byte);
        return refuse != "character";
    }
    void reset() override { events.push_back("reset"); }
};

// The tree as lines "depth name data attr=value ...", texts in hexadecimal so that any byte shows.
inline void describe(const krel::xml::tree& node, std::int32_t depth, std::string& out) {
    out += std::to_string(depth) + " " + hex(str(node.name)) + " " + hex(str(node.data));
    for (const auto& a : node.attributes)
        out += " " + hex(str(a.name)) + "=" + hex(str(a.value));
    out += "\n";
    for (const auto& child : node.nodes)
        describe(child, depth + 1, out);
}

inline std::string describe(const krel::xml::tree& node) {
    std::string out;
    describe(node, 0, out);
    return out;
}

inline bool have_xmllint() {
    return access("/usr/bin/xmllint", X_OK) == 0;
}

// Runs a Python program with the document's file name as its argument; its complaints come with the output.
inline std::string run_python(const char* program_text, const std::string& document, bool& ok) {
    return krel::test::run_python3(program_text, document, ok, krel::test::python_errors::in_output);
}

// The description above, as Python's xml.etree reads the document: the element's data is its text and
// the tails of its children joined, with the C white space stripped at both ends (how our tree builder
// keeps data); names with namespaces in the "{uri}local" form are left to callers that want them.
inline const char* python_describe_program() {
    return R"PY(
import sys, xml.etree.ElementTree as ET
def h(s): return s.encode('utf-8').hex()
def walk(e, depth, out):
    data = (e.text or '') + ''.join(c.tail or '' for c in e)
    data = data.strip(' \t\n\v\f\r')
    line = f"{depth} {h(e.tag)} {h(data)}"
    for k, v in e.attrib.items(): line += f" {h(k)}={h(v)}"
    out.append(line)
    for c in e: walk(c, depth + 1, out)
sys.setrecursionlimit(100000)
out = []
walk(ET.parse(sys.argv[1]).getroot(), 0, out)
sys.stdout.write("\n".join(out) + "\n")
)PY";
}

// Whether xmllint finds the text a well-formed XML document; its complaint goes to `why`.
inline bool xmllint_accepts(const std::string& document, std::string& why) {
    char doc[] = "/tmp/krel_xml_lint_XXXXXX";
    bool ok = false;
    if (krel::test::write_whole_file(doc, document))
        why = krel::test::run_command(std::string("/usr/bin/xmllint --noout ") + doc + " 2>&1", ok);
    unlink(doc);
    return ok;
}

} // namespace xml_test
