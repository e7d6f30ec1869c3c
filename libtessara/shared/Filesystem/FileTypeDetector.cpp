#include "shared/Filesystem/FileTypeDetector.h"

#include "shared/Filesystem/Posix/RegularFile_Posix.h"

#include <algorithm>
#include <initializer_list>
#include <string_view>

namespace Rurezizer::Filesystem {

namespace {

// Patterns as hexadecimal byte pairs, "??" for a byte that matches anything.
struct BuiltIn {
    std::initializer_list<const char*> extensions;
    std::initializer_list<const char*> mimeTypes;
    std::initializer_list<const char*> patterns;
};

// The order of FileType's constants.
const BuiltIn builtIns[] = {
    {{"jpg", "jpeg"},
     {"image/jpeg"},
     {"FF D8 FF DB", "FF D8 FF E0 00 10 4A 46 49 46 00 01", "FF D8 FF EE",
      "FF D8 FF E1 ?? ?? 45 78 69 66 00 00", "FF D8 FF E0"}},
    {{"png"}, {"image/png"}, {"89 50 4E 47 0D 0A 1A 0A"}},
    {{"webp"}, {"image/webp"}, {"52 49 46 46 ?? ?? ?? ?? 57 45 42 50"}},
    {{"bmp", "dib"}, {"image/bmp"}, {"42 4D"}},
    {{"wav"}, {"audio/wav"}, {"52 49 46 46 ?? ?? ?? ?? 57 41 56 45"}},
    {{"caf"}, {"audio/x-caf"}, {"63 61 66 66"}},
    {{"opus", "ogg", "oga", "ogv"}, {"audio/opus", "audio/ogg"}, {"4F 70 75 73 48 65 61 64", "4F 67 67 53"}},
    {{"mp3"}, {"audio/mpeg"}, {"FF FB", "FF F3", "FF F2", "49 44 33", "FF E3", "FF FA"}},
};

int hexDigit(char c) {
    if (c >= '0' && c <= '9')
        return c - '0';
    if (c >= 'A' && c <= 'F')
        return c - 'A' + 10;
    return -1;
}

FileSignature signatureOf(std::string_view text) {
    FileSignature out;
    for (std::size_t i = 0; i < text.size(); i += 3) {
        if (text[i] == '?') {
            out.pattern.push_back(krel::optional<unsigned char>());
        } else {
            out.pattern.push_back(static_cast<unsigned char>(hexDigit(text[i]) * 16 + hexDigit(text[i + 1])));
        }
    }
    return out;
}

// Made from the table each time rather than copied from FileType's constants, so that a first use
// during another unit's static initialisation never sees constants not yet made.
FileType builtIn(std::size_t which) {
    const BuiltIn& b = builtIns[which];
    FileType out;
    for (const char* e : b.extensions)
        out.extensions.push_back(krel::string(krel::string_ref(e)));
    for (const char* m : b.mimeTypes) {
        krel::mime::content_type type;
        (void)type.parse(krel::string_ref(m));
        out.mimeTypes.push_back(std::move(type));
    }
    for (const char* p : b.patterns)
        out.signatures.push_back(signatureOf(p));
    return out;
}

// Element by element with the elements' own ==; krel::array's mixed array/view operator is ambiguous
// between two arrays once C++20 tries it both ways round.
template <class T, class Equal>
bool sameElements(const krel::array<T>& a, const krel::array<T>& b, Equal equal) {
    if (a.size() != b.size())
        return false;
    for (std::int32_t i = 0; i < a.size(); ++i)
        if (!equal(a[i], b[i]))
            return false;
    return true;
}

krel::string textOf(const krel::mime::content_type& type) {
    krel::string out;
    type.append_to(out);
    return out;
}

} // namespace

bool FileSignature::matches(krel::array_const_ref<unsigned char> data) const noexcept {
    if (offset < 0 || data.size() < end())
        return false;
    for (std::int32_t i = 0; i < pattern.size(); ++i)
        if (pattern[i] && *pattern[i] != data[offset + i])
            return false;
    return true;
}

bool operator==(const FileSignature& a, const FileSignature& b) noexcept {
    return a.offset == b.offset && sameElements(a.pattern, b.pattern, [](const auto& x, const auto& y) {
               return static_cast<bool>(x) == static_cast<bool>(y) && (!x || *x == *y);
           });
}

bool operator==(const FileType& a, const FileType& b) {
    return sameElements(a.extensions, b.extensions,
                        [](const krel::string& x, const krel::string& y) { return x.view() == y.view(); }) &&
           sameElements(a.mimeTypes, b.mimeTypes,
                        [](const auto& x, const auto& y) { return textOf(x).view() == textOf(y).view(); }) &&
           sameElements(a.signatures, b.signatures, [](const auto& x, const auto& y) { return x == y; });
}

const FileType FileType::Jpeg = builtIn(0);
const FileType FileType::Png = builtIn(1);
const FileType FileType::Webp = builtIn(2);
const FileType FileType::Bmp = builtIn(3);
const FileType FileType::Wav = builtIn(4);
const FileType FileType::Caf = builtIn(5);
const FileType FileType::Ogg = builtIn(6);
const FileType FileType::Mp3 = builtIn(7);

FileTypeDetector::FileTypeDetector() {
    for (std::size_t i = 0; i < std::size(builtIns); ++i)
        _types.push_back(builtIn(i));
    for (std::int32_t t = 0; t < _types.size(); ++t)
        for (std::int32_t s = 0; s < _types[t].signatures.size(); ++s) {
            const FileSignature& signature = _types[t].signatures[s];
            _maxHeaderLength = std::max(_maxHeaderLength, signature.end());
            _candidates.push_back(Candidate{t, s, signature.pattern.size()});
        }
    // Stable, so that the table's order settles ties; patterns of equal length never match the same
    // bytes, so no result depends on it.
    std::stable_sort(_candidates.begin(), _candidates.end(),
                     [](const Candidate& a, const Candidate& b) { return a.length > b.length; });
}

const FileTypeDetector& FileTypeDetector::instance() {
    static const FileTypeDetector detector;
    return detector;
}

krel::optional<FileType> FileTypeDetector::match(krel::array_const_ref<unsigned char> bytes) const {
    for (const Candidate& c : _candidates)
        if (_types[c.type].signatures[c.signature].matches(bytes))
            return _types[c.type];
    return {};
}

krel::optional<FileType> FileTypeDetector::detect(krel::array_const_ref<unsigned char> bytes) {
    try {
        return instance().match(bytes);
    } catch (...) {
        return {};
    }
}

krel::optional<FileType> FileTypeDetector::detect(krel::deserializer& stream) {
    try {
        const FileTypeDetector& self = instance();
        krel::seekable* seek = stream.as_seekable();
        std::int64_t remembered = 0;
        if (seek) {
            remembered = seek->seek_by(0);
            seek->seek_to(0);
        }
        krel::array<unsigned char> header;
        header.resize(self._maxHeaderLength);
        std::int32_t got = 0;
        bool failed = false;
        try {
            // A source may hand out fewer bytes than asked well before its end; only 0 ends the header.
            while (got < header.size()) {
                const std::int32_t n =
                    stream.read(krel::array_ref<unsigned char>(header.data() + got, header.size() - got));
                if (n <= 0)
                    break;
                got += std::min(n, header.size() - got);
            }
        } catch (...) {
            failed = true;
        }
        if (seek)
            seek->seek_to(remembered);
        if (failed)
            return {};
        return self.match(krel::array_const_ref<unsigned char>(header.data(), got));
    } catch (...) {
        return {};
    }
}

krel::optional<FileType> FileTypeDetector::detect(const krel::filesystem2::path& file) {
    try {
        if (!file.is_valid())
            return {};
        krel::filesystem2::file::file_handle handle = posix::openRegularFile(file.to_string());
        if (!handle)
            return {};
        krel::filesystem2::file::deserializer_<krel::filesystem2::file::file_handle&> reader(handle);
        return detect(reader);
    } catch (...) {
        return {};
    }
}

} // namespace Rurezizer::Filesystem
