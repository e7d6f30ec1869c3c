// The deep-link handler over the navigation service and the program's scheme lists
// (DeepLinkHandlerService.h). What it asks beyond its own rules goes through Environment, so that
// tests give their own.
//
// Thread: the main thread.
#pragma once

#include "Services/DeepLink/DeepLinkHandlerService.h"

#include "krel_array.h"
#include "krel_optional.h"
#include "krel_shared_ptr.h"
#include "krel_url.h"

#include <QString>

#include <cstdint>
#include <functional>

namespace Rurezizer::DeepLink {

class DeepLinkHandlerServiceImpl final : public DeepLinkHandlerService {
public:
    struct Environment {
        std::function<bool(const QString& scheme)> isCallScheme;
        std::function<bool(const QString& scheme)> isProvisioningScheme;
        // Whether the provisioning link describes an account to provision.
        std::function<bool(const krel::string& link)> describesAccount;
        std::function<bool()> isProvisioned;
        // The SDK's smart links: true when the link's action was handled.
        std::function<bool(const krel::string& link)> processSmartLink;
        // NavigationService::navigate.
        std::function<std::int32_t(const krel::url::const_ref& link)> navigate;
        // Asks the user whether the outside link may act; `answer` runs once, later.
        std::function<void(const krel::string& link, std::function<void(bool yes)> answer)> confirm;
    };
    // The program's scheme lists, the navigation service, the desktop's provisioning state and a
    // message box. Links never describe an account yet, and the SDK's smart links handle none.
    static Environment programEnvironment();

    DeepLinkHandlerServiceImpl();
    explicit DeepLinkHandlerServiceImpl(Environment environment);
    ~DeepLinkHandlerServiceImpl() override;

    static void registerService(krel::service_collection& bundle);

    // The value of the key in the link's query (the text after the first '?', up to the next '#'),
    // keys and values percent-decoded with '+' kept; the last of repeated keys wins.
    static krel::optional<krel::string> queryValue(krel::string_ref link, krel::string_ref key);
    // Whether an "app" link would end, restart, reset or re-provision the program.
    static bool actsOnProgram(krel::string_ref link);

    // DeepLinkHandlerService
    bool processUrl(const krel::string& link) override;
    bool processOutsideUrl(const krel::string& link) override;
    krel::handle2 registerProvisioningLinkHandler(ProvisioningLinkHandler handler) override;
    krel::handle2 registerCallLinkHandler(CallLinkHandler handler) override;

private:
    bool process(const krel::string& link, int depth, bool outside);
    bool handleCallLink(const krel::string& scheme, const krel::string& link);
    bool handleApplicationLink(const krel::string& link);
    void dispatchProvisioning(const krel::string& link);

    Environment _environment;
    krel::array<krel::weak_ptr<CallLinkHandler>> _callHandlers;
    krel::array<krel::weak_ptr<ProvisioningLinkHandler>> _provisioningHandlers;
    // Given up by the answers of open questions, which may come after the service is gone.
    krel::shared_ptr<DeepLinkHandlerServiceImpl*> _self;
};

} // namespace Rurezizer::DeepLink
