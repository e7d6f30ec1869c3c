// The top banner's requests in a map ordered by type (TopBannerService.h).
//
// Thread: the GUI thread.
#pragma once

#include "Services/TopBanner/TopBannerService.h"

#include "krel_array.h"
#include "krel_shared_ptr.h"

#include <map>

namespace Rurezizer {

class TopBannerServiceImpl final : public TopBannerService {
public:
    TopBannerServiceImpl();
    ~TopBannerServiceImpl() override;

    static void registerService(krel::service_collection& bundle);

    // TopBannerService
    void show(TopBanner::Request request) override;
    void dismiss(TopBanner::Type type) override;
    krel::optional<TopBanner::Request> current() const override;
    bool contains(TopBanner::Type type) const override;
    krel::handle2 subscribe(Subscriber subscriber) override;

private:
    void notify();

    std::map<TopBanner::Type, TopBanner::Request> _requests;
    // In subscription order; released entries are dropped at the next notice.
    krel::array<krel::weak_ptr<Subscriber>> _subscribers;
};

} // namespace Rurezizer
