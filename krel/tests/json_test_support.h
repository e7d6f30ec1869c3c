#pragma once

// Shared by the JSON model tests: the Python-written fixture documents, a flat exact description of a
// value (the same one the fixture generator and the Python peer print), and the Python peer itself.

#include "krel_array.h"
#include "python_test_support.h"

#include <cstdint>
#include <cstdio>
#include <cstring>
#include <fstream>
#include <sstream>
#include <string>
#include <sys/wait.h>
#include <unistd.h>
#include <vector>

namespace json_test {

inline std::string str(krel::array_const_ref<char> text) {
    return std::string(text.data(), text.size());
}

inline krel::array_const_ref<char> view(const std::string& s) {
    return krel::array_const_ref<char>(s.data(), static_cast<std::int32_t>(s.size()));
}

// A literal's own bytes (up to its NUL), so that ranges taken from it stay valid.
inline krel::array_const_ref<char> view(const char* s) {
    return krel::array_const_ref<char>(s, static_cast<std::int32_t>(std::strlen(s)));
}

inline std::string hex(krel::array_const_ref<char> bytes) {
    return krel::test::to_hex(str(bytes));
}

inline std::string double_bits(double d) {
    std::uint64_t bits;
    std::memcpy(&bits, &d, sizeof bits);
    char buf[17];
    std::snprintf(buf, sizeof buf, "%016llx", static_cast<unsigned long long>(bits));
    return buf;
}

// The examples of RFC 8259, section 13: an object, its compact text with the members in key order, and an
// array of two objects.
inline const char* rfc8259_image() {
    return R"({
      "Image": {
          "Width":  800,
          "Height": 600,
          "Title":  "View from 15th Floor",
          "Thumbnail": {
              "Url":    "http://www.example.com/image/481989943",
              "Height": 125,
              "Width":  100
          },
          "Animated" : false,
          "IDs": [116, 943, 234, 38793]
        }
    })";
}

inline const char* rfc8259_image_sorted_compact() {
    return R"({"Image":{"Animated":false,"Height":600,"IDs":[116,943,234,38793],)"
           R"("Thumbnail":{"Height":125,"Url":"http://www.example.com/image/481989943",)"
           R"("Width":100},"Title":"View from 15th Floor","Width":800}})";
}

inline const char* rfc8259_places() {
    return R"([
        {
           "precision": "zip",
           "Latitude":  37.7668,
           "Longitude": -122.3959,
           "Address":   "",
           "City":      "SAN FRANCISCO",
           "State":     "CA",
           "Zip":       "94107",
           "Country":   "US"
        },
        {
           "precision": "zip",
           "Latitude":  37.371991,
           "Longitude": -122.026020,
           "Address":   "",
           "City":      "SUNNYVALE",
           "State":     "CA",
           "Zip":       "94085",
           "Country":   "US"
        }
      ])";
}

// One document written by Python and the flat description of what it means.
struct python_document {
    std::string name;
    std::string text;
    std::string expect; // lines joined by "\n"
};

inline std::vector<python_document> load_python_documents() {
    std::ifstream in(std::string(KREL_TEST_DATA_DIR) + "/json/python_documents.txt", std::ios::binary);
    return krel::test::read_fixture_records<python_document>(
        in, [](python_document& doc, const std::string& section, const std::string& line) {
            std::string& to = section == "expect" ? doc.expect : doc.text;
            to += to.empty() ? line : "\n" + line;
        });
}

// The flat description printed by Python for a document read with json.loads, in the fixture's format.
inline const char* python_flat_program() {
    return R"PY(
import json, struct, sys
def flat(value, path, out):
    if value is None: out.append(f"{path}\tnull\t")
    elif value is True or value is False: out.append(f"{path}\tbool\t{1 if value else 0}")
    elif isinstance(value, int): out.append(f"{path}\tint\t{value}")
    elif isinstance(value, float): out.append(f"{path}\tdouble\t{struct.pack('>d', value).hex()}")
    elif isinstance(value, str): out.append(f"{path}\tstring\t{value.encode('utf-8').hex()}")
    elif isinstance(value, list):
        out.append(f"{path}\tarray\t{len(value)}")
        for i, v in enumerate(value): flat(v, f"{path}[{i}]", out)
    else:
        out.append(f"{path}\tdict\t{len(value)}")
        for k in sorted(value, key=lambda k: k.encode('utf-8')):
            flat(value[k], f"{path}{{{k.encode('utf-8').hex()}}}", out)
sys.setrecursionlimit(100000)
out = []
flat(json.loads(open(sys.argv[1], 'rb').read()), "$", out)
sys.stdout.write("\n".join(out))
)PY";
}

// Runs Python's json.loads on the text and returns its flat description; `ok` is false when Python
// refused the text (or could not run).
inline std::string python_reads(const std::string& text, bool& ok) {
    return krel::test::run_python3(python_flat_program(), text, ok, krel::test::python_errors::dropped);
}

} // namespace json_test
