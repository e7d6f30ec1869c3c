#pragma once

// krel::file_archive::tar::writer: packs a list of entries (a name inside the archive and where its
// bytes come from) into one gzip-compressed tar stream written to a file. Used for diagnostic archives.
//
// A writer is used once: entries are added, one write produces the archive on the calling thread, and
// the outcome is read from the state and the error list. On each change of state the writer posts the
// message its owner placed in notice(); posting empties the holder, so an owner that wants the next
// notice places a new message when it handles one.
//
// Format: for each entry a header block, the bytes, and zeros up to the next multiple of 512; then two
// zero blocks; all compressed as one gzip stream (level 6). Headers carry the name (UTF-8, at most 99
// bytes, "/" between segments), mode 0600, owner and group 0, the size (at most 8,589,934,591 bytes),
// the write's start time as the modification time, a checksum and the type "0" (regular file).
//
// The output file only ever holds a whole archive: with output mode 1 the archive is written to a
// temporary file beside it and renamed over it when complete (an existing archive stays as it was when
// the write fails); with any other mode the file must not exist yet and is removed when the write fails.
//
// Thread: construction, add, write and destruction on the owner's thread; write blocks that thread for
// the whole archive.

#include "krel_array.h"
#include "krel_error.h"
#include "krel_filesystem_path.h"
#include "krel_message.h"
#include "krel_optional.h"
#include "krel_serializer.h"
#include "krel_shared_ptr.h"
#include "krel_string.h"

#include <cstdint>

namespace krel::file_archive::tar {

// The largest member size (11 octal digits).
inline constexpr std::int64_t max_entry_size = 0x1FFFFFFFF;
// The longest member name in UTF-8 bytes.
inline constexpr std::int32_t max_name_bytes = 99;

// Where an entry's bytes come from.
class entry_source {
public:
    enum kind_type : std::int32_t {
        none = -1,
        file = 0,   // a file on disk, opened for reading when its turn comes
        stream = 1, // a byte source, which must be able to tell its remaining size
        bytes = 2,  // an owned byte array
        text = 3,   // an owned text
    };

    entry_source() noexcept = default;
    static entry_source from_file(filesystem2::path p);
    static entry_source from_stream(deserializer2 source);
    static entry_source from_bytes(array<unsigned char> b);
    static entry_source from_text(string t);

    std::int32_t kind() const noexcept { return _kind; }

private:
    friend class writer;
    std::int32_t _kind = none;
    filesystem2::path _file;
    deserializer2 _stream;
    array<unsigned char> _bytes;
    string _text;
};

// The reader of one entry's bytes during a write; failures go to its error stack.
class writer_input_source {
public:
    virtual ~writer_input_source();
    // Bytes delivered into the buffer; 0 at the end.
    virtual std::int32_t read(array_ref<unsigned char> buffer) = 0;
    error_stack errors;
};

// Where the compressed archive goes during a write; failures go to its error stack.
class writer_output_sink {
public:
    virtual ~writer_output_sink();
    // Takes the bytes; returns how many.
    virtual std::int32_t write(array_const_ref<unsigned char> bytes) = 0;
    // Called once after the last write of a complete archive.
    virtual void finish() {}
    error_stack errors;
    // Set when the archive is complete; a sink destroyed without it discards what it wrote.
    bool complete = false;
};

class writer {
public:
    enum state_type : std::int32_t {
        idle = 0,     // entries may be added
        writing = 1,  //
        finished = 2, // the archive was written
        failed = 3,   // see append_errors
    };

    // Notices go to the dispatcher (none: the default message loop).
    explicit writer(shared_ptr<message::dispatcher> dispatcher = {});
    ~writer();
    writer(const writer&) = delete;
    writer& operator=(const writer&) = delete;

    // Appends an entry; ignored unless the state is idle.
    void add(filesystem2::path name, entry_source source);

    // Writes the archive (see the header's text); ignored unless the state is idle. Output mode 1
    // replaces an existing file; any other value requires a new file. Without an output path the write
    // fails.
    void write(const optional<filesystem2::path>& output, std::int32_t output_mode);

    std::int32_t state() const noexcept { return _state; }

    // When the state is failed: appends every error of the write, the last one "Failed to create
    // archive." with the output path on a second line. Returns `out`.
    error_stack& append_errors(error_stack& out) const;

    message::holder& notice() noexcept { return _notice; }

    // The entries, the output and the errors of a write.
    struct shared_info;

private:
    void set_state(std::int32_t state);

    std::int32_t _state = idle;
    message::holder _notice;
    shared_ptr<shared_info> _shared;
};

} // namespace krel::file_archive::tar
