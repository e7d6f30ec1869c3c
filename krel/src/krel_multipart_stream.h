// Body sources of multipart parts, whose bodies are not held in memory, and the streaming writer
// multipart::format_and_stream (declared in krel_multipart.h), which turns a multipart body into one
// seekable stream so that uploads never load whole files.
//
// The stream concatenates in-memory segments (delimiters, header blocks, in-memory bodies) with the
// streams of the body sources, created when the stream is built. Every segment's size is taken then;
// the stream's remaining_size is their sum, and it delivers exactly those bytes:
//  - a body stream that ends before its size (a file that shrank) makes `read` raise
//    krel::io_exception "Body source ended before its recorded size", so that the upload fails
//    instead of going out short; bytes a stream holds beyond its size (a file that grew) are not read;
//  - seeking (any of the three forms) positions the segment streams as needed; a negative position
//    raises krel::general_exception "Negative seek", and a seek that would have to move a body stream
//    without a seekable side raises "Body source cannot seek"; both leave the stream as it was.
// The stream is used by one thread at a time, like every stream.
#pragma once

#include "krel_multipart.h"
#include "krel_serializer.h"
#include "krel_string.h"

namespace krel::mime {

// A part body read from a file.
class multipart::file_body_source final : public multipart::body_source_factory {
public:
    // `path` is UTF-8.
    explicit file_body_source(array_const_ref<char> path) : _path(path) {}

    // Opens the file for reading and returns a file source that owns the descriptor. A file that
    // cannot be opened, or is not a regular file, raises krel::io_exception naming the path and the
    // system's error: a body that cannot be read must fail the upload, not send it empty.
    deserializer2 do_create() override;

    const string& path() const noexcept { return _path; }

private:
    string _path;
};

// A part body from a stream given at construction; it is handed out once.
class multipart::stream_body_source final : public multipart::body_source_factory {
public:
    explicit stream_body_source(deserializer2&& stream) noexcept : _stream(std::move(stream)) {}

    // The stream, moved out. A second call raises krel::general_exception "Body source already used":
    // writing the same multipart twice would otherwise send that body empty.
    deserializer2 do_create() override;

private:
    deserializer2 _stream;
    bool _used = false;
};

} // namespace krel::mime
