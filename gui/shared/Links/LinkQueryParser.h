// Splits a link text (a deep link, an in-application link) into the part before the first "?", its
// query parameters and the part after the "#" that ends the query. Every input gives a result; the
// parser validates nothing.
//
// Parameters are percent-decoded ("%" and two hexadecimal digits give that byte); "+" stays a plus
// sign, so "tel:+4930..." keeps its number ("%20" is the space). A key given twice keeps its last
// value. The base and the fragment stay as written. Within the query a "&" where a key would start is
// part of that key ("a=1&&b=2" holds "a" and "&b"), a trailing "?" gives one empty key with an
// empty value, and a value without a key ("?=x&a=1") is dropped.
//
// Plain values; any thread.
#pragma once

#include "krel_array_map.h"
#include "krel_string.h"

#include <cstdint>

namespace Rurezizer {

struct LinkQuery {
    bool parsed = false;
    // Keys in ascending byte order.
    krel::array_map<krel::string, krel::string> parameters;
    krel::string fragment;
    krel::string base;

    // The parameter's value; the empty text when the key is absent.
    krel::string parameter(krel::array_const_ref<char> key) const;
};

class LinkQueryParser {
public:
    static LinkQuery parse(krel::array_const_ref<char> text);

private:
    enum State : std::int32_t { Done = 1, Base = 2, Key = 3, Value = 4, Fragment = 5 };
    // Stands for the end of the text after its last byte.
    static constexpr std::int32_t endMark = -1;

    void reset();
    void feed(std::int32_t c);
    void store();

    std::int32_t _state = Base;
    LinkQuery _result;
    krel::string _key;
    krel::string _value;
};

} // namespace Rurezizer
