// The quick-dial avatars: appcontent://quickdial.shared/images/<name>/<extension>/avatar is the file
// <name>.<extension> of the file-storage service's quick-dial image folder. Authority and the fixed
// segments compare exactly (case counts). The provider always completes before it returns: with a
// source over the open file, or empty when the URI is not its own, the name or the extension is
// empty, the name would leave the folder, or the file is missing, unreadable, no regular file or a
// symbolic link.
//
// Thread: the SDK's main thread.
#pragma once

#include "shared/Content/ContentProvider.h"
#include "shared/Filesystem/FileStorageService.h"

#include "krel_shared_ptr.h"

namespace Rurezizer::Content {

class QuickDialContentProvider : public ContentProvider {
public:
    static constexpr const char* authority = "quickdial.shared";

    // Reaches the file-storage service through the SDK service holder at each request.
    QuickDialContentProvider() = default;
    // Uses the given service instead (tests and callers holding their own).
    explicit QuickDialContentProvider(krel::weak_ptr<Filesystem::FileStorageService> storage)
        : _storage(std::move(storage)), _injected(true) {}
    ~QuickDialContentProvider() override = default;

    // ContentProvider
    krel::handle2 provideContent(krel::array_const_ref<char> authority,
                                 krel::array_const_ref<krel::string> pathSegments,
                                 krel::one_shot_callback<void(krel::deserializer2)> completion) override;

private:
    krel::shared_ptr<Filesystem::FileStorageService> storage() const;

    krel::weak_ptr<Filesystem::FileStorageService> _storage;
    bool _injected = false;
};

} // namespace Rurezizer::Content
