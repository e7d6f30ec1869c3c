// Rurezizer::Content::FilesystemContentProvider: any local file, under the authority "fs.desktop"
// (exactly) with one path segment, the file's path percent-encoded.
//
// Such a URI names whatever file the user may read, so the provider serves only URIs the program's
// own code resolves (servesOutsideUris is false): a web page's "appcontent" request or a provisioned
// or stored text never reaches it.
//
// open answers before it returns: with a source reading the file from its start, or with nothing
// after a warning ("Unexpected path size" with "Path size" for any other number of segments, "File
// does not exist" with "Path" for anything but an existing regular file, "Failed to open file" with
// "Path"); another authority gets nothing without a warning.
//
// Thread: the SDK's main thread; the provider is stateless.
#pragma once

#include "shared/Content/ContentProvider.h"

namespace Rurezizer::Content {

class FilesystemContentProvider final : public ContentProvider {
public:
    static constexpr const char* authority = "fs.desktop";

    bool servesOutsideUris() const override { return false; }

    // ContentProvider
    krel::handle2 provideContent(krel::array_const_ref<char> uriAuthority,
                                 krel::array_const_ref<krel::string> pathSegments,
                                 krel::one_shot_callback<void(krel::deserializer2)> completion) override;

    // The same, under the name the desktop code uses.
    krel::handle2 open(krel::array_const_ref<char> uriAuthority, krel::array_const_ref<krel::string> pathSegments,
                       krel::one_shot_callback<void(krel::deserializer2)> completion) {
        return provideContent(uriAuthority, pathSegments, std::move(completion));
    }
};

} // namespace Rurezizer::Content
