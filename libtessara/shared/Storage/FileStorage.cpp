/*
 * Creates, opens, measures and deletes files for one folder, and makes the random text used for
 * file names. Both stream methods go through the virtual createFile and openFile, so a subclass
 * that overrides those changes the streams as well. Failed opens leave as exceptions, while
 * removals and size queries answer by value. The folder matters to createFile and filePath; the
 * other file operations take a whole path from the caller.
 */
#include "shared/Storage/FileStorage.h"

#include "krel_base64.h"
#include "krel_crypto_bytes.h"
#include "krel_exception.h"
#include "krel_folder.h"
#include "krel_system_random.h"

namespace Rurezizer::FileStorage {

namespace {

constexpr std::uint32_t readWrite = krel::filesystem2::file::access_read | krel::filesystem2::file::access_write;

krel::filesystem2::file::file_handle openCreating(const krel::filesystem2::path& file) {
    // The folders may be gone since construction (a reset emptied the data folder); a failure here
    // shows as the open's own error.
    (void)krel::filesystem2::create_parent_directories(file);
    return krel::filesystem2::file::open_or_throw(file.to_string(), krel::filesystem2::file::create_always | readWrite);
}

} // namespace

// The result can be dropped because openCreating makes the missing folders again before each
// creation.
Storage::Storage(krel::filesystem2::path folder) : _folder(std::move(folder)) {
    (void)krel::filesystem2::create_directories(_folder);
}

Storage::~Storage() = default;

krel::auto_ptr<FileStream> Storage::createFileStream(krel::string_ref name, krel::string_ref extension) {
    return krel::auto_ptr<FileStream>(new FileStream(createFile(name, extension)));
}

krel::auto_ptr<FileStream> Storage::openFileStream(const krel::filesystem2::path& file, bool create) {
    return krel::auto_ptr<FileStream>(new FileStream(openFile(file, create)));
}

krel::filesystem2::file::file_handle Storage::createFile(krel::string_ref name, krel::string_ref extension) {
    KREL_ASSERT_SEQUENCE(_sequence);
    // The name becomes one segment under the folder; one that holds a separator or climbs out would put
    // the file somewhere else.
    krel::string segment(name);
    segment.push_back('.');
    segment.append(extension);
    // The dot names are tested on the joined text, since they arise from harmless-looking parts:
    // an empty name with an empty extension gives ".", and "." with an empty extension gives "..".
    // The test comes before openCreating, so a refused name leaves no new folder behind.
    if (!krel::filesystem2::is_valid_name(segment) || segment == krel::string_ref("..") || segment == krel::string_ref("."))
        krel::throw_general_exception("Invalid file name", KREL_LOCATION);
    return openCreating(_folder / segment);
}

krel::filesystem2::file::file_handle Storage::openFile(const krel::filesystem2::path& file, bool create) {
    KREL_ASSERT_SEQUENCE(_sequence);
    if (create)
        return openCreating(file);
    return krel::filesystem2::file::open_or_throw(file.to_string(), krel::filesystem2::file::open_existing | readWrite);
}

bool Storage::removeFile(const krel::filesystem2::path& file) {
    KREL_ASSERT_SEQUENCE(_sequence);
    const auto result = krel::filesystem2::delete_file(file.to_string());
    return result == krel::filesystem2::delete_result::success || result == krel::filesystem2::delete_result::not_found;
}

bool Storage::removeFolder(const krel::filesystem2::path& folder) {
    KREL_ASSERT_SEQUENCE(_sequence);
    const auto result = krel::filesystem2::folder::try_remove_recurse(folder);
    return result == krel::filesystem2::folder::remove_recurse_result::success ||
           result == krel::filesystem2::folder::remove_recurse_result::not_found;
}

FileSizeResult Storage::fileSize(const krel::filesystem2::path& file) {
    KREL_ASSERT_SEQUENCE(_sequence);
    const krel::filesystem2::size_result r = krel::filesystem2::file_size(file.to_string());
    if (r.code != krel::filesystem2::size_result::success)
        return {1, 0};
    return {0, r.size};
}

// The join must stay the same as in createFile, or callers would look for a file under a path
// where it was not created.
krel::filesystem2::path Storage::filePath(krel::string_ref name, krel::string_ref extension) const {
    krel::string segment(name);
    segment.push_back('.');
    segment.append(extension);
    return _folder / segment;
}

krel::string generateRandomString(std::int32_t length) {
    krel::string out;
    if (length <= 0)
        return out;
    // Rounds up to whole groups of 3 bytes, each giving 4 characters and no "=" padding. Length 10
    // gives (9 / 4 + 1) * 3 = 9 bytes, so 12 characters, later cut to 10.
    const std::int32_t count = ((length - 1) / 4 + 1) * 3;
    krel::array<unsigned char> random;
    random.resize(count);
    krel::random::platform::fill(random.data(), static_cast<std::size_t>(count));
    krel::base64::append_encoded(out, random.view());
    // The shift is 0 to 15, so "+" becomes one of 'A' to 'P' and "/" one of 'z' down to 'k'. A
    // first byte of 37 gives shift 5, hence 'F' and 'u' throughout this text. At least 3 bytes
    // were drawn, so random[0] exists.
    const unsigned char shift = random[0] % 16;
    for (char& c : out) {
        if (c == '+')
            c = static_cast<char>('A' + shift);
        else if (c == '/')
            c = static_cast<char>('z' - shift);
    }
    krel::hidden::bytes::wipe(random.data(), static_cast<std::size_t>(random.size()));
    // Base64 of whole 3-byte groups is at least as long as asked for, so the text is only ever cut.
    out.resize(length);
    return out;
}

krel::string randomFileName() {
    return generateRandomString(10);
}

} // namespace Rurezizer::FileStorage
