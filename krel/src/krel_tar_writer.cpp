/*
 * Writes a gzip-compressed tar archive from entries queued beforehand. Entries are accepted while
 * the writer is idle; the write call then does the whole job before it returns. It measures every
 * entry, then builds a 512-byte header for each, reads the source into one buffer, deflates into
 * another and hands that to the output sink. Sources and sinks record errors in their own stacks,
 * which are copied to the shared stack that callers can read after a failure. The sink deletes its
 * file when destroyed unless the job has marked it complete.
 */
#include "krel_tar_writer.h"

#include "Posix/krel_file_Posix.h"
#include "Posix/krel_platform_error_Posix.h"
#include "krel_exception.h"
#include "krel_file.h"
#include "krel_formatter.h"
#include "krel_time.h"
#include "krel_zlib.h"

#include <cerrno>
#include <cstring>

namespace krel::file_archive::tar {

namespace {

namespace file = filesystem2::file;

constexpr std::int32_t block_size = 512;
// The header is built inside the input buffer, so this must be at least one block; 16384 bytes are
// 32 blocks.
constexpr std::int32_t buffer_size = 16384;

struct entry {
    filesystem2::path name;
    entry_source source;
    // Filled by the measuring pass in writer::write; the header announces it and write_entry
    // checks the bytes read against it.
    std::int64_t size = 0;
};

void push_error(error_stack& errors, std::int32_t code, const location& where, array_const_ref<char> note) {
    errors.push(generic_error::make(code), where, note);
}

// "path\n" + text, the note of an entry's or the output's error.
string note_for(const filesystem2::path& p, array_const_ref<char> text) {
    string note = p.to_string();
    note.append(text);
    return note;
}

// Writes `value` as `digits` octal digits at p.
void put_octal(unsigned char* p, std::int32_t digits, std::uint64_t value) {
    // Works from the last digit back and pads with zeros on the left; bits beyond `digits` are
    // dropped. With 11 digits, 1000 becomes 00000001750. No terminator is written.
    for (std::int32_t i = digits - 1; i >= 0; --i) {
        p[i] = static_cast<unsigned char>('0' + (value & 7));
        value >>= 3;
    }
}

class file_input_source final : public writer_input_source {
public:
    // A failed open is recorded in `errors` and leaves the handle invalid. read then returns 0,
    // and write_entry finds the error after its first read.
    explicit file_input_source(const filesystem2::path& p) {
        const string text = p.to_string();
        file::open_result r = file::open_result::general_error;
        _file = file::open(text, file::open_existing | file::access_read | file::share_read, &r);
        if (!_file.valid())
            errors.push(file::open_result::to_error_code(r), KREL_LOCATION, text);
    }
    std::int32_t read(array_ref<unsigned char> buffer) override {
        return _file.valid() ? file::read(_file, buffer.data(), buffer.size()) : 0;
    }

private:
    file::file_handle _file;
};

class stream_input_source final : public writer_input_source {
public:
    // Keeps a reference only: the stream belongs to the entry, which must outlive this reader.
    explicit stream_input_source(deserializer2& stream) : _stream(stream) {}
    std::int32_t read(array_ref<unsigned char> buffer) override {
        if (!_stream)
            return 0;
        const std::int32_t n = _stream.read(buffer);
        // A negative count becomes 0, which write_entry takes as the end of the input; a stream
        // cut short this way then fails the size check.
        return n > 0 ? n : 0;
    }

private:
    deserializer2& _stream;
};

class memory_input_source final : public writer_input_source {
public:
    explicit memory_input_source(array_const_ref<unsigned char> bytes) : _rest(bytes) {}
    std::int32_t read(array_ref<unsigned char> buffer) override {
        // Hands out the bytes piece by piece, as much as the buffer has room for, and returns 0
        // once nothing is left. The view does not own the bytes; the entry does.
        const std::int32_t n = std::min(buffer.size(), _rest.size());
        if (n > 0)
            std::memcpy(buffer.data(), _rest.data(), static_cast<std::size_t>(n));
        _rest = _rest.sub(n);
        return n;
    }

private:
    array_const_ref<unsigned char> _rest;
};

// The output file. Mode 1 writes a temporary file beside the output and renames it over the output at
// finish; any other mode creates the output itself, which must not exist yet. Unless complete, the
// destructor removes what was written.
class file_output_sink final : public writer_output_sink {
public:
    file_output_sink(const filesystem2::path& output, std::int32_t mode) : _output(output.to_string()) {
        if (mode == 1) {
            const int code = posix::create_temporary_beside(_output, _file, _written);
            if (code != 0)
                errors.push(file::open_result::to_error_code(posix::open_result_of(code)), KREL_LOCATION,
                            _output);
            _replace = true;
            return;
        }
        file::open_result r = file::open_result::general_error;
        _file = file::open(_output, file::create_new | file::access_read | file::access_write, &r);
        if (!_file.valid()) {
            errors.push(file::open_result::to_error_code(r), KREL_LOCATION, _output);
            return;
        }
        // Set only after the open has succeeded. With create_new an existing file makes the open
        // fail, and the destructor must not delete that file.
        _written = _output;
    }

    ~file_output_sink() override {
        _file.reset();
        // An empty _written means this sink created no file. The result of the deletion is
        // ignored, since a destructor has nobody to report it to.
        if (!complete && !_written.empty())
            (void)filesystem2::delete_file(_written);
    }

    std::int32_t write(array_const_ref<unsigned char> bytes) override {
        if (!_file.valid())
            return 0;
        try {
            return file::write(_file, bytes.data(), bytes.size());
        } catch (const posix::platform_exception& e) {
            // A full disk or an exhausted quota becomes a recorded error and a count of 0; any
            // other failure travels on to the catch in writer::write.
            if (e.error().code() != ENOSPC && e.error().code() != EDQUOT)
                throw;
            string note = _output;
            note.append("\nPartial write; possibly out of disk space.");
            push_error(errors, generic_error::subcomponent_failure, KREL_LOCATION, note);
            return 0;
        }
    }

    void finish() override {
        if (!_file.valid())
            return;
        file::truncate(_file);
        file::flush(_file);
        // The file is closed before the rename below, so in mode 1 an existing output is replaced
        // only after the close has succeeded.
        if (file::close(_file) != file::close_status::closed) {
            errors.push(system_error::make(EIO), KREL_LOCATION, _written);
            return;
        }
        if (_replace) {
            int code = posix::rename_file(_written.c_str(), _output.c_str(), true);
            if (code == 0) {
                _written = _output; // from now on the output itself is what a failure would remove
                // A rename changes the folder rather than the file, so the folder is synced as
                // well for the new name to survive a crash.
                code = posix::sync_parent_folder(_output);
            }
            if (code != 0)
                errors.push(system_error::make(code), KREL_LOCATION, _output);
        }
    }

private:
    string _output;
    string _written; // the file this sink created: removed unless complete
    file::file_handle _file;
    bool _replace = false;
};

// One write of an archive: the deflater, both buffers and the sink.
class archive_write {
public:
    // Keeps references to the error stack and the sink, so both must outlive this object. One
    // deflate stream spans all entries, and the two buffers are reused from entry to entry.
    archive_write(error_stack& errors, writer_output_sink& sink)
        : _errors(errors), _sink(sink), _deflater(zlib::deflater_options{1, 6}) {
        _input.resize(buffer_size);
        _output.resize(buffer_size);
    }

    // Compresses the bytes (flushing the output when full); false on a failure, already recorded.
    bool feed(array_const_ref<unsigned char> bytes) {
        // compress_some advances `bytes`. A step may consume nothing when the output has no room;
        // it flushes then, so that the next step can go on.
        while (!bytes.empty()) {
            if (!compress_some(bytes))
                return false;
        }
        return true;
    }

    // Sends the header, the data and the padding of one entry through the deflater. e.size must be
    // final, because the header carrying it is compressed before the source has been read to its
    // end. A false result means that the error is already in _errors.
    bool write_entry(entry& e, writer_input_source& source, std::int64_t mtime) {
        // The header, in the first block of the input buffer.
        std::memset(_input.data(), 0, block_size);
        string name = e.name.to_string();
        for (char& c : name)
            if (c == '\\')
                c = '/';
        // The name field is the first 100 bytes of the header; a longer name would run into the
        // mode at offset 100. The name is copied without a terminator, the block having been
        // zeroed above.
        if (name.size() > max_name_bytes) {
            const string text =
                string::format("\nThe archive entry name is too long  (%{} bytes; the limit is %{} bytes)",
                               name.size(), max_name_bytes);
            push_error(_errors, generic_error::syntax_error, KREL_LOCATION, note_for(e.name, text));
            return false;
        }
        unsigned char* h = _input.data();
        std::memcpy(h, name.data(), static_cast<std::size_t>(name.size()));
        // Each literal is seven octal digits plus its terminating zero, which fills an 8-byte
        // field: mode 0600, then owner id 0 and group id 0.
        std::memcpy(h + 100, "0000600", 8);
        std::memcpy(h + 108, "0000000", 8);
        std::memcpy(h + 116, "0000000", 8);
        // Eleven octal digits hold values up to 8589934591. writer::write has by now refused sizes
        // above max_entry_size and clamped mtime to it. The twelfth byte stays zero from the
        // memset.
        put_octal(h + 124, 11, static_cast<std::uint64_t>(e.size));
        put_octal(h + 136, 11, static_cast<std::uint64_t>(mtime));
        // The tar checksum is taken with its own field counted as eight spaces, so the field is
        // blanked before the sum and filled after it. The other fields, including the type '0' for
        // a regular file, must be in place by then.
        std::memset(h + 148, ' ', 8);
        h[156] = '0';
        std::uint32_t sum = 0;
        for (std::int32_t i = 0; i < block_size; ++i)
            sum += h[i];
        // The sum is at most 512 * 255 = 130560, octal 377000, so seven digits always suffice.
        put_octal(h + 148, 7, sum);
        h[155] = ' ';

        // The bytes still to be compressed are the `pending` ones from `start` on. At first these
        // are the header alone; `total` counts only what the source delivered, never the header.
        std::int32_t start = 0;
        std::int32_t pending = block_size;
        std::int64_t total = 0;
        bool exhausted = false;
        for (;;) {
            // Tops up the buffer whenever it has room. With start 6000 and pending 10384, the rest
            // moves to the front and 6000 bytes can be read behind it. The two ranges may overlap,
            // hence memmove.
            if (!exhausted && pending < _input.size()) {
                std::memmove(_input.data(), _input.data() + start, static_cast<std::size_t>(pending));
                start = 0;
                const std::int32_t n =
                    source.read(array_ref<unsigned char>(_input.data() + pending, _input.size() - pending));
                // Checked before a count of 0 is taken as the end, because a source that failed
                // also returns 0.
                if (!source.errors.empty()) {
                    _errors.append(source.errors.entries());
                    return false;
                }
                exhausted = n == 0;
                total += n;
                pending += n;
                // A source that yields more than it announced is wrong already: no need to read on.
                if (total > e.size)
                    return size_mismatch(e);
            }
            // The buffer can be empty here only after the source has returned 0, so `total` is
            // final and a source that fell short is caught.
            if (pending == 0) {
                if (total != e.size)
                    return size_mismatch(e);
                const std::int32_t tail = static_cast<std::int32_t>(total % block_size);
                // Data is padded with zeros to a whole block so that the next header starts on a
                // block boundary. For 1000 bytes the tail is 488 and 24 zeros follow; for 0 or
                // 1024 bytes nothing is added.
                if (tail != 0) {
                    static const unsigned char zeros[block_size] = {};
                    return feed(array_const_ref<unsigned char>(zeros, block_size - tail));
                }
                return true;
            }
            array_const_ref<unsigned char> chunk(_input.data() + start, pending);
            if (!compress_some(chunk))
                return false;
            // compress_some shortens `chunk` by what the deflater took, which may be less than all
            // of it; the remainder stays for the next round.
            const std::int32_t consumed = pending - chunk.size();
            start += consumed;
            pending -= consumed;
        }
    }

    // The two zero blocks and the end of the gzip stream.
    bool finish() {
        static const unsigned char zeros[2 * block_size] = {};
        if (!feed(array_const_ref<unsigned char>(zeros, 2 * block_size)))
            return false;
        // The end of the stream may not fit the free output, so each round flushes what was
        // produced and asks again. The first round writes behind bytes that feed may have left in
        // the buffer. Success is returned only after the last bytes have reached the sink.
        for (;;) {
            array_ref<unsigned char> out(_output.data() + _used, _output.size() - _used);
            const std::int32_t state = _deflater.finish(out);
            if (state == zlib::deflater::failed) {
                _deflater.append_errors(_errors);
                return false;
            }
            _used = _output.size() - out.size();
            if (!flush())
                return false;
            if (state == zlib::deflater::finished)
                return true;
        }
    }

private:
    bool size_mismatch(const entry& e) {
        push_error(_errors, generic_error::subcomponent_failure, KREL_LOCATION,
                   note_for(e.name, "\nInput data size mismatch."));
        return false;
    }

    // One deflate step over `input` (advanced); flushes the output when full or when no progress was
    // made.
    bool compress_some(array_const_ref<unsigned char>& input) {
        const std::int32_t before_in = input.size();
        array_ref<unsigned char> out(_output.data() + _used, _output.size() - _used);
        if (_deflater.write(out, input) == zlib::deflater::failed) {
            _deflater.append_errors(_errors);
            return false;
        }
        // `out` shrinks as the deflater writes. With _used at 1000 there are 15384 bytes free; if
        // 15000 remain afterwards, 384 were produced.
        const std::int32_t produced = (_output.size() - _used) - out.size();
        _used += produced;
        if (produced == 0 && input.size() == before_in)
            return flush();
        if (_used == _output.size())
            return flush();
        return true;
    }

    // Hands the output produced so far to the sink.
    bool flush() {
        if (_used > 0) {
            const std::int32_t taken = _sink.write(array_const_ref<unsigned char>(_output.data(), _used));
            // The sink must take everything in one call; a short count is a failure and is not
            // retried. The general note is added only when the sink has recorded no error of its
            // own.
            if (_sink.errors.empty() && taken != _used) {
                push_error(_sink.errors, generic_error::subcomponent_failure, KREL_LOCATION,
                           "Partial write; possibly out of disk space.");
            }
        }
        if (!_sink.errors.empty()) {
            _errors.append(_sink.errors.entries());
            return false;
        }
        // Reached only when the sink took all of it, so no output is dropped unnoticed.
        _used = 0;
        return true;
    }

    error_stack& _errors;
    writer_output_sink& _sink;
    zlib::deflater _deflater;
    array<unsigned char> _input;  // wiped when freed
    array<unsigned char> _output; // wiped when freed
    std::int32_t _used = 0;
};

} // namespace

// The state of one job, created by the first add, or by write when nothing was added. The entries
// own their data; the input sources made during the write only refer to it.
struct writer::shared_info {
    array<entry> entries;
    optional<filesystem2::path> output;
    std::int32_t output_mode = 0;
    error_stack errors;
};

writer_input_source::~writer_input_source() = default;
writer_output_sink::~writer_output_sink() = default;

// Each factory sets the kind together with the one member that belongs to it, and writer::write
// picks the member to read by that kind. Setting one without the other would archive the wrong
// member.
entry_source entry_source::from_file(filesystem2::path p) {
    entry_source s;
    s._kind = file;
    s._file = std::move(p);
    return s;
}

entry_source entry_source::from_stream(deserializer2 source) {
    entry_source s;
    s._kind = stream;
    s._stream = std::move(source);
    return s;
}

entry_source entry_source::from_bytes(array<unsigned char> b) {
    entry_source s;
    s._kind = bytes;
    s._bytes = std::move(b);
    return s;
}

entry_source entry_source::from_text(string t) {
    entry_source s;
    s._kind = text;
    s._text = std::move(t);
    return s;
}

writer::writer(shared_ptr<message::dispatcher> dispatcher) : _notice(std::move(dispatcher)) {}

writer::~writer() = default;

void writer::add(filesystem2::path name, entry_source source) {
    // Once write has begun, further entries are ignored without an error. This also keeps the list
    // unchanged while write walks through it.
    if (_state != idle)
        return;
    if (!_shared)
        _shared = make_shared<shared_info>();
    _shared->entries.push_back(entry{std::move(name), std::move(source), 0});
}

void writer::set_state(std::int32_t state) {
    if (state == _state)
        return;
    // The state is stored before the notice is posted, so that a receiver reading it finds the new
    // value. Setting the same state again posts nothing.
    _state = state;
    _notice.post();
}

// Runs only from the idle state and does all its work before returning. Without an output path no
// sink is created and the job ends as failed.
void writer::write(const optional<filesystem2::path>& output, std::int32_t output_mode) {
    if (_state != idle)
        return;
    set_state(writing);
    if (!_shared)
        _shared = make_shared<shared_info>();
    shared_info& info = *_shared;
    info.output = output;
    info.output_mode = output_mode;
    bool ok = false;
    if (output.has_value()) {
        try {
            file_output_sink sink(*output, output_mode);
            if (!sink.errors.empty()) {
                info.errors.append(sink.errors.entries());
            } else {
                // The lambda lets the nested loops and switches stop the job with a plain return.
                // The sink is declared outside it and so outlives the archive that refers to it.
                ok = [&] {
                    const std::int64_t now = time::now_seconds64().value;
                    // One time stamp serves all entries. A clock before 1970 gives 0, since a
                    // negative value cast to unsigned would fill the octal field with meaningless
                    // digits.
                    const std::int64_t mtime = now < 0 ? 0 : (now > max_entry_size ? max_entry_size : now);
                    archive_write archive(info.errors, sink);
                    // Sizes first: a header needs its member's size before any byte of it.
                    for (entry& e : info.entries) {
                        switch (e.source._kind) {
                        case entry_source::file: {
                            const string text = e.source._file.to_string();
                            const filesystem2::size_result r = filesystem2::file_size(text);
                            if (r.code != filesystem2::size_result::success) {
                                string note = text;
                                note.append("\n");
                                format(note, "%{}", r);
                                push_error(info.errors, generic_error::subcomponent_failure, KREL_LOCATION,
                                           note);
                                return false;
                            }
                            // The file may still change before it is read; write_entry then
                            // reports a size mismatch.
                            e.size = r.size;
                            break;
                        }
                        case entry_source::stream: {
                            // An empty stream object counts as 0 bytes, in line with
                            // stream_input_source::read, which returns 0 for it. A stream that
                            // cannot tell its size ends the job, because the header needs the size
                            // first.
                            const optional<std::int64_t> size = e.source._stream
                                                                    ? e.source._stream.remaining_size()
                                                                    : optional<std::int64_t>(0);
                            if (!size.has_value())
                                throw_optional_is_null(KREL_LOCATION);
                            e.size = *size;
                            break;
                        }
                        case entry_source::bytes:
                            e.size = e.source._bytes.size();
                            break;
                        case entry_source::text:
                            e.size = e.source._text.size();
                            break;
                        default:
                            return false;
                        }
                        // Every entry is checked before the first is compressed, so an oversized
                        // last entry costs no compression work.
                        if (e.size > max_entry_size) {
                            const string text = string::format(
                                "\nThe archive entry is too long (%{} bytes; the limit is %{} bytes)", e.size,
                                max_entry_size);
                            push_error(info.errors, generic_error::syntax_error, KREL_LOCATION,
                                       note_for(e.name, text));
                            return false;
                        }
                    }
                    for (entry& e : info.entries) {
                        // Lives for one round of the loop, so at most one input file is open at a
                        // time.
                        auto_ptr<writer_input_source> source;
                        switch (e.source._kind) {
                        case entry_source::file:
                            source = auto_ptr<writer_input_source>(new file_input_source(e.source._file));
                            break;
                        case entry_source::stream:
                            source = auto_ptr<writer_input_source>(new stream_input_source(e.source._stream));
                            break;
                        case entry_source::bytes:
                            source = auto_ptr<writer_input_source>(
                                new memory_input_source(e.source._bytes.view()));
                            break;
                        // Only text arrives here, because the measuring pass has already turned
                        // away any other kind.
                        default:
                            source = auto_ptr<writer_input_source>(
                                new memory_input_source(array_const_ref<unsigned char>(
                                    reinterpret_cast<const unsigned char*>(e.source._text.data()),
                                    e.source._text.size())));
                            break;
                        }
                        if (!archive.write_entry(e, *source, mtime))
                            return false;
                    }
                    if (!archive.finish())
                        return false;
                    // Called after archive.finish has passed the last compressed bytes on; in mode
                    // 1 this is the step that puts the file under its final name.
                    sink.finish();
                    if (!sink.errors.empty()) {
                        info.errors.append(sink.errors.entries());
                        return false;
                    }
                    // Set last: any earlier return or exception leaves it false, and the sink's
                    // destructor then removes the file.
                    sink.complete = true;
                    return true;
                }();
            }
        } catch (const exception& e) {
            // The sink has already been destroyed by the time this runs, so an incomplete file is
            // gone before the error is recorded.
            push_error(info.errors, generic_error::subcomponent_failure, KREL_LOCATION, e.to_string());
            ok = false;
        }
    }
    // The general note follows the specific errors. It also ensures that a failure without an
    // error of its own, such as a missing output path, leaves the stack non-empty, and that is
    // what selects the failed state below.
    if (!ok) {
        string note("Failed to create archive.");
        if (output.has_value()) {
            note.push_back('\n');
            output->append_to(note);
        }
        push_error(info.errors, generic_error::subcomponent_failure, KREL_LOCATION, note);
    }
    set_state(info.errors.empty() ? finished : failed);
}

error_stack& writer::append_errors(error_stack& out) const {
    // Adds nothing unless the job has ended in failure, so errors gathered during a running write
    // are not exposed early.
    if (_state == failed && _shared)
        out.append(_shared->errors.entries());
    return out;
}

} // namespace krel::file_archive::tar
