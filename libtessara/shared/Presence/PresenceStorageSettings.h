// The configuration a contact-list storage runs with: where the local contact list lives, which
// resource list the account subscribes to, and where and how the three XCAP documents (RFC 4825:
// resource lists, presence rules, RLS services) are read and written.
//
// Plain values; not synchronised.
#pragma once

#include <cstdint>
#include <memory>

#include "krel_filesystem_path.h"
#include "krel_string.h"

namespace Rurezizer {

struct XcapDocumentConfig {
    krel::string userName;
    krel::string password;
    krel::string rootUrl;
    krel::string auid;
    krel::string xui;
    krel::string documentName = krel::string("index");
    krel::string userAgent;
};

struct PresenceStorageSettings {
    krel::string accountId;
    // 1 for the RCS flavour of the RLS documents, else 0.
    std::int32_t rcsVariant = 0;
    // Empty when no local contact list is kept.
    krel::filesystem2::path localFile;
    krel::string subscribeListUri;
    krel::string subscribeListName;
    // All three present exactly when XCAP is used.
    std::unique_ptr<XcapDocumentConfig> resourceLists;
    std::unique_ptr<XcapDocumentConfig> presenceRules;
    std::unique_ptr<XcapDocumentConfig> rlsServices;
};

} // namespace Rurezizer
