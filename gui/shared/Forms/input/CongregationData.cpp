#include "gui/shared/Forms/input/CongregationData.h"

namespace Forms::Input::Congregation {

void CongregationOutput::addPage(krel::shared_ptr<CongregatedPage> page) {
    krel::array<krel::shared_ptr<CongregatedPage>> kept;
    for (krel::shared_ptr<CongregatedPage>& held : _pages)
        if (!(held->route == page->route))
            kept.push_back(std::move(held));
    kept.push_back(std::move(page));
    _pages = std::move(kept);
}

} // namespace Forms::Input::Congregation
