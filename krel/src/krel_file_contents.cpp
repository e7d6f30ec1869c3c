/*
 * Moves whole files between disk and memory, and turns failures the file layer throws as krel
 * exceptions into a plain false. Both load overloads share one template, which checks the open
 * descriptor before sizing the output. The direct saves write through an open handle and end in
 * the same closing steps, while the atomic ones hand the replacement to the posix layer. The
 * background save feeds that layer from the same chunk loop as the streaming save, with a
 * cancellation check added.
 */
#include "krel_file_contents.h"

#include "Posix/krel_atomic_replace_Posix.h"
#include "Posix/krel_file_Posix.h"
#include "krel_file.h"

namespace krel::file_contents {

namespace {

namespace file = filesystem2::file;

template <class Output> bool load_into(array_const_ref<char> path, Output& out) {
    // Cleared before anything can fail, so the early returns below leave no old contents behind.
    out.clear();
    try {
        file::file_handle f = file::open(path, file::open_existing | file::access_read | file::share_read);
        if (!f.valid())
            return false;
        // Only a regular file has a size to trust (a device or a pipe would be read forever).
        posix::descriptor_info info;
        if (posix::describe_descriptor(f.get(), info) != 0 || !info.regular)
            return false;
        const std::int64_t size = file::size(f);
        // Tested before the casts to 32 bits: the limit is one below the largest int32, so a size
        // that passes converts without loss, while a 3 GiB file stops here.
        if (size > max_load_size)
            return false;
        out.resize(static_cast<std::int32_t>(size));
        if (size == 0)
            return true;
        // The size was taken earlier, so a file that has shrunk since gives a short count and
        // fails; bytes appended since are not read.
        if (file::read(f, out.data(), static_cast<std::int32_t>(size)) != size) {
            out.clear();
            return false;
        }
        return true;
    } catch (const krel::exception&) {
        // A read that throws comes after the resize, so the buffer must be emptied again here.
        out.clear();
        return false;
    }
}

// Sets the end, flushes and closes: the last steps of every save.
bool finish(file::file_handle& f) {
    // Cuts at the current position, which is just past the last byte written, so this must run
    // before anything moves the position.
    file::truncate(f);
    file::flush(f);
    // Close reports failure by status, whereas the two calls above throw and end in the caller's
    // catch.
    return file::close(f) == file::close_status::closed;
}

// Copies the source into the open file chunk by chunk; `keep_going` is asked before each read.
template <class KeepGoing>
bool stream_into(const file::file_handle& f, deserializer2& source, KeepGoing&& keep_going) {
    array<unsigned char> buffer; // wiped when freed, like every array
    buffer.resize(chunk_size);
    for (;;) {
        if (!keep_going())
            return false;
        // A source that tests false counts as already at its end, giving an empty file and
        // success. With full reads, 10 MiB arrives as 4, 4 and 2 MiB, then 0, so keep_going is
        // asked four times.
        const std::int32_t n = source ? source.read(buffer.mutable_view()) : 0;
        if (n < 0)
            return false;
        if (n == 0)
            return true;
        if (file::write(f, buffer.data(), n) != n)
            return false;
    }
}

} // namespace

bool load(array_const_ref<char> path, array<unsigned char>& out) {
    return load_into(path, out);
}

bool load(array_const_ref<char> path, string& out) {
    return load_into(path, out);
}

bool save(array_const_ref<char> path, array_const_ref<unsigned char> bytes) {
    try {
        file::file_handle f = file::open(path, file::create_always | file::access_write);
        if (!f.valid())
            return false;
        if (file::write(f, bytes.data(), bytes.size()) != bytes.size())
            return false;
        return finish(f);
    } catch (const krel::exception&) {
        return false;
    }
}

bool save(array_const_ref<char> path, deserializer2& source) {
    try {
        file::file_handle f = file::open(path, file::create_always | file::access_write);
        if (!f.valid())
            return false;
        if (!stream_into(f, source, [] { return true; }))
            return false;
        return finish(f);
    } catch (const krel::exception&) {
        return false;
    }
}

bool atomic_save(array_const_ref<char> path, array_const_ref<unsigned char> bytes) {
    try {
        return posix::replace_file_atomically(path, bytes);
    } catch (const krel::exception&) {
        return false;
    }
}

namespace hidden {

namespace {

// The background part of atomic_save_async; owns the path and the source.
struct async_save {
    string path;
    deserializer2 source;

    void operator()(background_work_context<bool>& context) {
        const bool saved = posix::replace_file_atomically(path, [this, &context](const file::file_handle& f) {
            // A false from wanted() makes stream_into return false, so the replacement is given up
            // as if a write had failed.
            return stream_into(f, source, [&context] { return context.wanted(); });
        });
        context.result = saved;
    }
};

} // namespace

auto_ptr<background_work_handle<bool>> atomic_save_async(string path, deserializer2 source) {
    // Both arguments are moved into the job, which may still run after this call has returned.
    return krel::hidden::background_work_launcher<bool>::launch(
        KREL_LOCATION, async_save{std::move(path), std::move(source)});
}

} // namespace hidden

} // namespace krel::file_contents
