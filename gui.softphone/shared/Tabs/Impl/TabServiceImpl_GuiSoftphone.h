// The GUI-logic half of the main window's tab service: whether a home-screen browser tab stands in
// for a kind of tab. A browser tab records the home-screen tab it was made from (0 browser, 1 quick
// dial, 2 history, 3 contacts, 4 a further kind); a kind is covered when some browser tab comes from
// it: Browser by any of 0 to 4, Contacts by 3, History by 2, QuickDial by 1, no other kind.
//
// The browser tabs come with the web views; until then there are none and nothing is covered. The
// SDK's operation (tabTypeForName) is the platform's tab service's.
//
// Thread: the main thread.
#pragma once

#include "krel_array.h"
#include "krel_optional.h"
#include "shared/Tabs/TabService.h"

#include <cstdint>

namespace Rurezizer::Tabs {

class TabServiceImpl_GuiSoftphone : public virtual TabService {
public:
    // The origin of each browser tab the home screen defines; none without a list.
    using BrowserTabOrigins = krel::optional<krel::array<std::int32_t>>;

    bool isCoveredByBrowserTab(TabType kind) const;
    static bool isCoveredBy(TabType kind, const BrowserTabOrigins& origins) noexcept;

protected:
    virtual BrowserTabOrigins browserTabOrigins() const { return {}; }
};

} // namespace Rurezizer::Tabs
