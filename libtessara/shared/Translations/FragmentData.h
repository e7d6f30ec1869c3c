// One translation fragment: a translation file as the translations module merges it, with the digest
// of its bytes, which the module's input hash covers.
//
// Thread: a plain value; copies share the parsed content, which nobody changes once made.
#pragma once

#include "krel_json2.h"
#include "krel_optional.h"
#include "krel_shared_ptr.h"
#include "krel_string.h"

namespace Rurezizer::Translations {

struct FragmentData {
    // The file name as asked for, UTF-8.
    krel::string name;
    // The 16 raw bytes of the MD5 digest of the file's bytes as read (not hexadecimal text).
    krel::string hash;
    // The file's top-level JSON object: translation id -> entry. Never empty in a made fragment.
    krel::shared_ptr<krel::json2::object> content;
    // A file shipped with the application rather than one that arrived later.
    bool isBaseline = false;
};

// The fragment of a document text: after leading blanks (space, tab, line feed, carriage return) the
// text must be one JSON object with nothing but blanks after it; anything else gives no fragment.
krel::optional<FragmentData> makeFragmentData(krel::array_const_ref<char> name, krel::array_const_ref<char> text,
                                              bool isBaseline);

} // namespace Rurezizer::Translations
