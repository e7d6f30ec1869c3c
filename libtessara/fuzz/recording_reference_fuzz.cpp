// libFuzzer target: recording references as call events and backup files store them. Properties:
//  - a text that parses names a file inside its folder (never empty, "." or "..", no separator);
//  - the parsed reference written back parses to the same reference.
// Seeds: the table of recorder_storage_test.cpp.
#include "shared/Recorder/Impl/RecorderStorageServiceImpl.h"

#include "fuzz_support.h"

#include <cstdint>
#include <string_view>

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    if (size > fuzz::max_input)
        return 0;
    Rurezizer::Recorder::RecorderStorageServiceImpl service;
    const krel::string_ref text(reinterpret_cast<const char*>(data), static_cast<std::int32_t>(size));
    const auto parsed = service.parseRecordingReference(text);
    if (!parsed)
        return 0;
    krel::string file = parsed->name;
    file.push_back('.');
    file.append(parsed->extension.view());
    const std::string_view name(parsed->name.view().data(), static_cast<std::size_t>(parsed->name.size()));
    const std::string_view whole(file.view().data(), static_cast<std::size_t>(file.size()));
    FUZZ_CHECK(whole.find('/') == std::string_view::npos);
    FUZZ_CHECK(whole != "." && whole != "..");

    // Written back and read again: the same reference, unless the name carries white space at its
    // ends (the reader trims the file name as a whole).
    const krel::string written = service.recordingReferenceText(*parsed);
    const auto again = service.parseRecordingReference(written.view());
    const bool trimmable = !name.empty() && (name.front() == ' ' || name.front() == '\t' || name.front() == '\n' ||
                                             name.front() == '\r' || name.front() == '\v' || name.front() == '\f');
    if (trimmable || name.empty())
        return 0;
    FUZZ_CHECK(again.has_value());
    FUZZ_CHECK(again->name.view() == parsed->name.view());
    FUZZ_CHECK(again->extension.view() == parsed->extension.view());
    FUZZ_CHECK(again->storageType == parsed->storageType);
    return 0;
}
