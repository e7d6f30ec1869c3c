// What an edition that provisions before the SDK context exists (the initial context) decides for
// the rest of the start: a user-agent text of its own, the initial provisioning settings, and
// whether HTTP requests share one process-wide cookie jar. The SDK's implementation decides
// nothing; an edition registers its own under the same interface.
//
// Thread: the message loop's; no lock.
#pragma once

#include "krel_optional.h"
#include "krel_string.h"
#include "krel_xml_tree.h"

namespace Rurezizer::InitialContext {

class SettingsService {
public:
    virtual ~SettingsService() = default;

    // Empty: the user agent is built as usual.
    virtual krel::optional<krel::string> userAgentOverride() = 0;
    virtual void applyInitialSettings(const krel::xml::tree& settings) = 0;
    virtual bool useGlobalCookieJar() = 0;

protected:
    SettingsService() = default;
    SettingsService(const SettingsService&) = default;
    SettingsService& operator=(const SettingsService&) = default;
};

} // namespace Rurezizer::InitialContext
