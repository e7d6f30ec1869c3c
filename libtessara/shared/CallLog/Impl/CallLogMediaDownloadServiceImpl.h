// The call-log media downloads over the SDK's downloader (shared/Download/Downloader.h), one per
// request, with the default account's credentials; files land in "<call-log media folder>/<id>/".
// See CallLogMediaDownloadService.h for the contract.
//
// Thread: the core message loop's.
#pragma once

#include "shared/CallLog/CallLogMediaDownloadService.h"

#include "krel_shared_ptr.h"

namespace Rurezizer::Filesystem {
class PathService;
}
namespace Rurezizer::Net {
class NetworkService;
}

namespace Rurezizer::CallLog {

class CallLogMediaDownloadServiceImpl final : public CallLogMediaDownloadService {
public:
    static void registerService(krel::service_collection& bundle);

    CallLogMediaDownloadServiceImpl() = default;
    // The network and path services given (a test's); files go under `folder`.
    CallLogMediaDownloadServiceImpl(krel::weak_ptr<Net::NetworkService> network,
                                    krel::weak_ptr<Filesystem::PathService> paths, krel::filesystem2::path folder);

    void acquire_dependencies(const krel::service_resolver* resolver) override;

    // CallLogMediaDownloadService
    krel::handle2 fetchMedia(krel::string_ref url, MediaType type, std::uint64_t entryId, krel::string_ref fileName,
                             Callbacks callbacks) override;

    // The error an HTTP status or a failed download stands for.
    static Error errorOf(std::int32_t httpStatus);

private:
    krel::filesystem2::path mediaFolder() const;

    krel::filesystem2::path _folder;
    krel::weak_ptr<Net::NetworkService> _network;
    krel::weak_ptr<Filesystem::PathService> _paths;
    krel::message::source _failures;
};

} // namespace Rurezizer::CallLog
