// MIME multipart bodies (RFC 2046 section 5.1): a preamble, parts with their own header fields and
// bodies, and an epilogue; a random boundary that does not collide with the content; the body written
// as one text and read back from one. The streaming writer, which leaves file bodies on disk, and
// the body sources are in krel_multipart_stream.h.
//
// Text layout, CRLF being "\r\n" and B the boundary:
//   [preamble CRLF] ( [CRLF] "--" B CRLF (name ": " value CRLF)* CRLF body )* CRLF "--" B "--"
//   [CRLF epilogue]
// with the CRLF in brackets before every part but the first, and the preamble and epilogue lines only
// when they are not empty. Without parts, the preamble's CRLF is the one before the closing delimiter
// (no second one is written), so that the preamble reads back as it was.
//
// A multipart and its parts belong to one thread at a time. The caller puts the boundary into the
// Content-Type parameter "boundary" itself (krel_mime.h).
#pragma once

#include <cstdint>

#include "krel_array.h"
#include "krel_mime.h"
#include "krel_serializer.h"
#include "krel_shared_ptr.h"
#include "krel_string.h"

namespace krel::mime {

class multipart {
public:
    // Makes the stream that delivers a part's body, when the body is not held in memory.
    class body_source_factory {
    public:
        virtual ~body_source_factory();
        // A stream over the whole body whose remaining_size is known. Raises when the body cannot be
        // had (a file that cannot be opened, a stream already handed out): an upload must fail rather
        // than go out with a missing body.
        virtual deserializer2 do_create() = 0;
    };
    class file_body_source;   // krel_multipart_stream.h
    class stream_body_source; // krel_multipart_stream.h

    class part {
    public:
        // Header fields in order; repeated names are kept.
        mime::parameters headers;
        // The body when there is no body source.
        string body;
        // When set, the body comes from the stream it creates and `body` is ignored.
        auto_ptr<body_source_factory> body_source;
    };

    static constexpr std::int32_t boundary_length = 48;

    string preamble;
    auto_ptr_array<part> parts;
    string epilogue;

    // Appends an empty part and returns it.
    part& add_part();

    // A new boundary of 48 characters from 0-9, a-z, A-Z, drawn from the process-wide uniform
    // generator under its lock, that occurs nowhere in the preamble, the epilogue, the in-memory
    // bodies and the header names and values (bodies of body sources are not examined). Raises
    // krel::general_exception "Failed to generate suitable MIME multipart boundary" after 12
    // unsuitable candidates.
    string generate_boundary() const;

    // Appends the whole body, laid out as above, to `out`; body sources are created and read
    // completely. Raises krel::general_exception:
    //  - "Invalid MIME multipart boundary" unless the boundary is 1 to 70 characters of RFC 2046
    //    bchars (letters, digits, '()+_,-./:=? and blank, not ending in a blank);
    //  - "Invalid MIME header" when a header name is not 1 or more printable ASCII characters other
    //    than ":", or a value holds a control character other than tab (CR and LF included);
    //  - "Failed to read all data from source" when a body source's stream ends before its size.
    // The two checks come before anything is written; on a read failure the output keeps what was
    // appended. Errors of the body sources propagate.
    void format(string& out, array_const_ref<char> boundary);

    // Replaces preamble, parts and epilogue with those read from the text. False, with the multipart
    // unchanged, when no closing delimiter ("--" B "--") is found.
    //  - A delimiter is B directly after "--"; the CRLF before the "--" belongs to the delimiter, any
    //    other line end to the text before it; the rest of a delimiter line (transport padding) is
    //    skipped up to and including its CRLF.
    //  - A part's header block ends at its first empty line: when the part starts with CRLF it has no
    //    headers; otherwise the headers end at the first CRLF CRLF, and without one the whole part is
    //    headers and the body is empty.
    //  - Header lines are split at runs of CR and LF; a line starting with a blank or a tab continues
    //    the previous field (RFC 5322 section 2.2.3); each field is "name: value", both trimmed. A
    //    field without ":", with an empty name or with an empty value makes its part invalid, and an
    //    invalid part is dropped; the other parts are kept.
    // Linear in the text; nothing outside the text is read.
    [[nodiscard]] bool parse(array_const_ref<char> text, array_const_ref<char> boundary);

    // One seekable stream delivering exactly what format would write, with the streams of the body
    // sources read as the stream is read (krel_multipart_stream.cpp). Body sources are created now;
    // the stream keeps no reference to the multipart. Raises as format does for the boundary and the
    // headers, and whatever a body source raises.
    deserializer2 format_and_stream(array_const_ref<char> boundary);
};

namespace hidden {

// The checks format and format_and_stream make before writing; each raises as format describes.
void check_boundary(array_const_ref<char> boundary);
void check_headers(const multipart& body);

// Appends "--" B CRLF, the header fields and the empty line of a part, with the CRLF before the
// delimiter when the part is not the first.
void append_part_head(string& out, const multipart::part& p, array_const_ref<char> boundary, bool first);
// Appends CRLF "--" B "--" (without that CRLF when there are no parts but a preamble, whose own CRLF
// stands there) and, when the epilogue is not empty, CRLF and the epilogue.
void append_closing(string& out, const multipart& body, array_const_ref<char> boundary);

} // namespace hidden

} // namespace krel::mime
