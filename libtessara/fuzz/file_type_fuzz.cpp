// libFuzzer target: the file type detector over arbitrary data. Properties:
//  - the bytes, a seekable stream over them positioned anywhere (and left there), a stream that hands
//    them out a few at a time without seeking, and a file holding them all give the same answer;
//  - only the first maxHeaderLength bytes count;
//  - the answer is that of a plain search apart from the detector's own order: the type whose longest
//    signature matches, where no two types' signatures of one length ever match the same data;
//  - a type found is one of the built-in constants, names itself with lower-case extensions and valid
//    image or audio MIME types, and the store's extension table never gives one of its extensions a
//    MIME type the type does not list.
// Seeds: the sample table of file_type_detector_test.cpp.
#include "shared/Filesystem/FileTypeDetector.h"
#include "shared/Filesystem/MimeTypes.h"

#include "fuzz_support.h"

#include <algorithm>
#include <cstdint>
#include <cstdlib>
#include <fstream>
#include <string>
#include <unistd.h>

namespace {

using Rurezizer::Filesystem::FileType;
using Rurezizer::Filesystem::FileTypeDetector;

class Trickle final : public krel::deserializer {
public:
    Trickle(krel::array_const_ref<unsigned char> bytes, std::int32_t step) : _bytes(bytes), _step(step) {}
    krel::seekable* as_seekable() override { return nullptr; }
    std::int32_t read(krel::array_ref<unsigned char> buffer) override {
        std::int32_t n = std::min({_step, buffer.size(), _bytes.size() - _next});
        for (std::int32_t i = 0; i < n; ++i)
            buffer[i] = _bytes[_next++];
        return n;
    }
    krel::optional<std::int64_t> remaining_size() override { return nullptr; }

private:
    krel::array_const_ref<unsigned char> _bytes;
    std::int32_t _step;
    std::int32_t _next = 0;
};

const std::string& scratchFile() {
    static const std::string name = [] {
        const char* tmp = std::getenv("TMPDIR");
        std::string pattern = std::string(tmp && *tmp ? tmp : "/tmp") + "/file_type_fuzz.XXXXXX";
        const int fd = ::mkstemp(pattern.data());
        if (fd < 0)
            std::abort();
        ::close(fd);
        return pattern;
    }();
    static const bool removedAtExit = std::atexit([] { ::unlink(scratchFile().c_str()); }) == 0;
    (void)removedAtExit;
    return name;
}

std::string text(const krel::mime::content_type& type) {
    krel::string out;
    type.append_to(out);
    return std::string(out.data(), static_cast<std::size_t>(out.size()));
}

bool same(const krel::optional<FileType>& a, const krel::optional<FileType>& b) {
    return static_cast<bool>(a) == static_cast<bool>(b) && (!a || *a == *b);
}

} // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    if (size > fuzz::max_input)
        return 0;
    const krel::array_const_ref<unsigned char> bytes = fuzz::bytes(data, size);
    const FileTypeDetector& detector = FileTypeDetector::instance();
    const krel::optional<FileType> found = FileTypeDetector::detect(bytes);

    FUZZ_CHECK(same(FileTypeDetector::detect(bytes.sub(0, detector.maxHeaderLength())), found));

    krel::hidden::blob_deserializer<krel::array_const_ref<unsigned char>> seekable(bytes);
    const std::int64_t middle = static_cast<std::int64_t>(size / 2);
    seekable.seek_to(middle);
    FUZZ_CHECK(same(FileTypeDetector::detect(seekable), found));
    FUZZ_CHECK(seekable.position() == middle);

    Trickle trickle(bytes, 1 + static_cast<std::int32_t>(size % 5));
    FUZZ_CHECK(same(FileTypeDetector::detect(trickle), found));

    {
        std::ofstream out(scratchFile(), std::ios::binary | std::ios::trunc);
        out.write(reinterpret_cast<const char*>(data), static_cast<std::streamsize>(size));
    }
    FUZZ_CHECK(same(FileTypeDetector::detect(krel::filesystem2::path(krel::string_ref(
                        scratchFile().data(), static_cast<std::int32_t>(scratchFile().size())))),
                    found));

    // The plain search.
    const FileType* best = nullptr;
    std::int32_t bestLength = 0;
    for (const FileType& type : detector.types())
        for (const auto& signature : type.signatures) {
            if (!signature.matches(bytes))
                continue;
            const std::int32_t length = signature.pattern.size();
            FUZZ_CHECK(!(best && length == bestLength && !(*best == type)));
            if (length > bestLength) {
                best = &type;
                bestLength = length;
            }
        }
    FUZZ_CHECK(static_cast<bool>(found) == (best != nullptr));
    if (!found)
        return 0;
    FUZZ_CHECK(*found == *best);

    const FileType* constants[] = {&FileType::Jpeg, &FileType::Png, &FileType::Webp, &FileType::Bmp,
                                   &FileType::Wav,  &FileType::Caf, &FileType::Ogg,  &FileType::Mp3};
    bool known = false;
    for (const FileType* c : constants)
        known = known || *c == *found;
    FUZZ_CHECK(known);
    FUZZ_CHECK(!found->extensions.empty() && !found->mimeTypes.empty());
    for (const auto& m : found->mimeTypes) {
        FUZZ_CHECK(m.is_valid());
        FUZZ_CHECK(m.is_image() == found->mimeTypes[0].is_image());
        FUZZ_CHECK(m.is_image() || m.is_audio());
    }
    for (const krel::string& e : found->extensions) {
        FUZZ_CHECK(!e.empty());
        for (char c : e)
            FUZZ_CHECK((c >= 'a' && c <= 'z') || (c >= '0' && c <= '9'));
        krel::mime::content_type fromName;
        FUZZ_CHECK(Rurezizer::mimeTypeFromExtension(e, fromName));
        const std::string named = text(fromName);
        bool listed = named == "application/octet-stream";
        for (const auto& m : found->mimeTypes)
            listed = listed || text(m) == named;
        FUZZ_CHECK(listed);
    }
    return 0;
}
