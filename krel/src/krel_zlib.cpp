/*
 * Wraps zlib's deflate and inflate in two small state machines that start ready, or failed when
 * zlib's initialisation fails. Each call points the z_stream at the caller's ranges, runs zlib and
 * moves the ranges on by what zlib reports as left over. Compression progress lives in the
 * z_stream between calls, while the buffer pointers are set afresh each time, so a caller may pass
 * different memory on every call. A compressed stream is complete only after finish has been
 * repeated until it returns finished. A failed state is final, and its reasons wait in the error
 * stack for append_errors.
 */
#include "krel_zlib.h"

#include "krel_formatter.h"

#include <algorithm>

namespace krel::zlib {

namespace {

// zlib's own text for the stream's last failure, or the empty text.
array_const_ref<char> message_of(const z_stream& stream) {
    return array_const_ref<char>(stream.msg);
}

void push_call_failure(error_stack& errors, const location& where, const char* call, int code,
                       const z_stream& stream) {
    // Corrupt input gives, for example, "ZLIB(-3): inflate; incorrect header check".
    errors.push(generic_error::make(generic_error::subcomponent_failure), where,
                string::format("ZLIB(%{}): %{}; %{}", code, array_const_ref<char>(call), message_of(stream)));
}

void set_input(z_stream& stream, array_const_ref<unsigned char> input) {
    // zlib declares next_in without const by default but does not write through it.
    stream.next_in = const_cast<Bytef*>(input.data());
    stream.avail_in = static_cast<uInt>(input.size());
}

void set_output(z_stream& stream, array_ref<unsigned char> output) {
    stream.next_out = output.data();
    stream.avail_out = static_cast<uInt>(output.size());
}

// Moves the ranges past what zlib consumed and produced.
void advance(const z_stream& stream, array_const_ref<unsigned char>& input) {
    // With 100 bytes offered and avail_in left at 30, 70 were consumed and the range keeps the
    // last 30. This holds only if the range is the one last given to set_input.
    const std::int32_t consumed = input.size() - static_cast<std::int32_t>(stream.avail_in);
    input = array_const_ref<unsigned char>(input.data() + consumed, input.size() - consumed);
}

void advance(const z_stream& stream, array_ref<unsigned char>& output) {
    const std::int32_t produced = output.size() - static_cast<std::int32_t>(stream.avail_out);
    output = array_ref<unsigned char>(output.data() + produced, output.size() - produced);
}

} // namespace

deflater::deflater(const deflater_options& options) : _options(options) {
    // Null allocator fields make zlib use its own allocation functions, so the record must be
    // zeroed before initialisation.
    _stream = z_stream{};
    _init_result = deflateInit2(&_stream, options.level, Z_DEFLATED, options.format == 1 ? 31 : 15, 8,
                                Z_DEFAULT_STRATEGY);
    _state = _init_result == Z_OK ? ready : failed;
}

deflater::~deflater() {
    // Tests the initialisation result, not the state: a stream that failed later still owns zlib
    // memory.
    if (_init_result == Z_OK)
        deflateEnd(&_stream);
}

std::int32_t deflater::write(array_ref<unsigned char>& output, array_const_ref<unsigned char>& input) {
    if (_state != ready)
        return _state;
    set_input(_stream, input);
    set_output(_stream, output);
    const int r = deflate(&_stream, Z_NO_FLUSH);
    // Z_BUF_ERROR only means that no progress was possible with this input or output space; the
    // stream stays usable. On a real failure the caller's ranges are left unmoved.
    if (r != Z_OK && r != Z_BUF_ERROR) {
        push_call_failure(_errors, KREL_LOCATION, "deflate", r, _stream);
        _state = failed;
        return _state;
    }
    advance(_stream, input);
    advance(_stream, output);
    return _state;
}

std::int32_t deflater::finish(array_ref<unsigned char>& output) {
    if (_state == ready)
        _state = finishing;
    if (_state != finishing)
        return _state;
    // No input is passed here, so write must have consumed everything before the first call to
    // finish.
    set_input(_stream, {});
    set_output(_stream, output);
    const int r = deflate(&_stream, Z_FINISH);
    if (r != Z_STREAM_END && r != Z_OK && r != Z_BUF_ERROR) {
        push_call_failure(_errors, KREL_LOCATION, "deflate", r, _stream);
        _state = failed;
        return _state;
    }
    if (r == Z_STREAM_END)
        _state = finished;
    advance(_stream, output);
    return _state;
}

error_stack& deflater::append_errors(error_stack& out) const {
    // The constructor keeps only the return code, so the entry for a failed initialisation is
    // built here on each call.
    if (_init_result != Z_OK) {
        out.push(generic_error::make(generic_error::subcomponent_failure), KREL_LOCATION,
                 string::format("ZLIB(%{}): deflateInit2", _init_result));
        return out;
    }
    out.append(_errors.entries());
    return out;
}

inflater::inflater() {
    _stream = z_stream{};
    _init_result = inflateInit2(&_stream, 15 + 32);
    _state = _init_result == Z_OK ? ready : failed;
}

inflater::~inflater() {
    if (_init_result == Z_OK)
        inflateEnd(&_stream);
}

std::int32_t inflater::process(array_ref<unsigned char>& output, array_const_ref<unsigned char>& input) {
    if (_state != ready)
        return _state;
    set_input(_stream, input);
    set_output(_stream, output);
    const int r = inflate(&_stream, Z_SYNC_FLUSH);
    // Z_NEED_DICT also lands here, so a stream that needs a preset dictionary fails.
    if (r != Z_STREAM_END && r != Z_OK && r != Z_BUF_ERROR) {
        push_call_failure(_errors, KREL_LOCATION, "inflate", r, _stream);
        _state = failed;
        return _state;
    }
    // Bytes after the end of the stream, such as a second gzip member, stay in the input range.
    if (r == Z_STREAM_END)
        _state = finished;
    advance(_stream, input);
    advance(_stream, output);
    return _state;
}

std::int32_t inflater::process_into(array<unsigned char>& out, array_const_ref<unsigned char>& input) {
    if (_state != ready)
        return _state;
    constexpr std::int32_t limit = array<unsigned char>::capacity_limit();
    std::int32_t written = out.size();
    // Starting from the capacity lets the first round fill memory the array already has.
    std::int32_t length = out.capacity();
    try {
        for (;;) {
            out.resize(length);
            set_input(_stream, input);
            // The address is taken anew each round because resize may have moved the array.
            set_output(_stream, array_ref<unsigned char>(out.data() + written, length - written));
            const int r = inflate(&_stream, Z_SYNC_FLUSH);
            if (r == Z_STREAM_END) {
                _state = finished;
            } else if (r != Z_OK && r != Z_BUF_ERROR) {
                push_call_failure(_errors, KREL_LOCATION, "inflate", r, _stream);
                _state = failed;
                out.resize(written);
                return _state;
            }
            advance(_stream, input);
            written = length - static_cast<std::int32_t>(_stream.avail_out);
            if (input.empty() || _state == finished) {
                out.resize(written);
                return _state;
            }
            // Reached only with input left over, so output that exactly fills the limit as the
            // input runs out is no failure.
            if (length >= limit) {
                _errors.push(generic_error::make(generic_error::out_of_memory), KREL_LOCATION,
                             "Decompressed data too large.");
                _state = failed;
                out.resize(written);
                return _state;
            }
            // With length and written both 100 and 400 bytes unread, half again gives 150; its 50
            // free bytes are too few, so the next length becomes 900.
            std::int32_t next = length + std::min(length / 2, limit - length);
            // Room for about twice the input still unread, when that is more than the usual growth.
            if ((next - written) / 2 < input.size())
                next = written + 2 * std::min(input.size(), (limit - written) / 2);
            // Guarantees growth: one byte below the limit, the halving above rounds to zero and
            // the loop would otherwise repeat at the same length.
            length = std::max(next, std::min(length + 1, limit));
        }
    } catch (...) {
        // Drops the unfilled tail, leaving the earlier contents and the output of completed
        // rounds.
        out.resize(written);
        throw;
    }
}

error_stack& inflater::append_errors(error_stack& out) const {
    if (_init_result != Z_OK) {
        out.push(generic_error::make(generic_error::subcomponent_failure), KREL_LOCATION,
                 string::format("ZLIB(%{}): inflateInit2", _init_result));
        return out;
    }
    out.append(_errors.entries());
    return out;
}

} // namespace krel::zlib
