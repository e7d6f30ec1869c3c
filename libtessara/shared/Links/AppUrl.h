// AppUrl: an internal "app:" link kept both as text and as parts, so that a navigation target can be
// taken apart segment by segment ("app:///settings/sip?x=1#top": scheme app, segments settings and
// sip, query x=1, fragment top) and written back.
//
// A link with a host ("app://settings") is no internal link: parsing it changes no part and leaves
// the value invalid.
//
// Thread: plain value, one thread at a time.
#pragma once

#include "krel_array.h"
#include "krel_string.h"
#include "krel_url.h"

namespace Rurezizer {

struct AppUrl {
    krel::string scheme;
    krel::array<krel::string> pathSegments;
    krel::url::query queryParameters; // decoded names with their values
    krel::string fragment;
    krel::string text;       // the link as text
    krel::string sourceText; // what the value was made from
    bool valid = false;      // a parse succeeded

    // `text` and `sourceText` set to the link, then parsed.
    static AppUrl fromText(krel::string_ref link, bool decodeFirst = false);

    // Reads `text` into the parts. With `decodeFirst`, `text` is first replaced by its percent-decoded
    // form ("app:///a%2Fb" has the segments a and b). Applies only to a text without an authority's
    // host, user or port: then the scheme is set and the segments (the path without its leading "/",
    // split at "/", white space trimmed around each, empty ones in front dropped as the slashes are)
    // replace the old ones; when the query reads too,
    // it, the fragment and `valid` are set; when it does not, the query is left empty and the fragment
    // and `valid` keep their values.
    void parse(bool decodeFirst);

    // Removes the first segment and returns it, rebuilding `text`; with no segment, the empty text and
    // no change.
    krel::string takeFirstPathSegment();

    // `text` written from the parts: "scheme:" (when there is a scheme), the segments joined with "/",
    // "?" and the query, "#" and the fragment (each only when not empty); `valid` is set. The text
    // always reads back with the same segments and never with a host: without a scheme, a first
    // segment holding ":" gets a "/" in front (else its start would read as the scheme), and empty
    // first segments get an empty authority "//" in front (else "a" after two of them would read as
    // the host; they themselves are lost).
    void rebuild();
};

// Brings a link into the canonical "app:///" form, in place: a leading "app:" (in lower case) and then
// every leading "/" are dropped and "app:///" is put in front ("app://x", "app:x", "/x" and "x" all
// become "app:///x"; "" becomes "app:///").
void normalizeAppUrl(krel::string& link);

} // namespace Rurezizer
