/*
 * Decides what a link does by taking it through an ordered set of tests: nested link,
 * provisioning, call, then application link. Both public entry points run the same routine and
 * differ only in a flag, kept through nested links, that makes some actions wait for the user's
 * answer. Calls to the rest of the program go through the environment's functions, and registered
 * handlers are held weakly, so their owners decide how long they last. A waiting answer reaches
 * the service through a shared pointer cell that the destructor clears. Links are read as views
 * into the caller's string, which must outlive the call.
 */
#include "Services/DeepLink/Impl/DeepLinkHandlerServiceImpl.h"

#include "gui/shared/Links/LinkQueryParser.h"

#include "DesktopApplication.h"
#include "Gui/Translation.h"
#include "Qt/krel_qt_string.h"
#include "Services/DeepLink/NavigationService.h"
#include "Utils/SupportedSchemes.h"
#include "krel_incident.h"
#include "shared/SdkServiceHolder.h"
#include "shared/SmartLink/SmartLinkService.h"

#include <QApplication>
#include <QMessageBox>
#include <QPushButton>

#include <algorithm>
#include <string_view>
#include <utility>

namespace Rurezizer::DeepLink {

namespace {

constexpr std::string_view applicationScheme = "app";

std::string_view view(krel::array_const_ref<char> text) noexcept {
    return std::string_view(text.data(), static_cast<std::size_t>(text.size()));
}

krel::string_ref textRef(std::string_view text) noexcept {
    return krel::string_ref(text.data(), static_cast<std::int32_t>(text.size()));
}

krel::string decoded(std::string_view text) {
    krel::string out;
    krel::url::append_decoded(out, textRef(text));
    return out;
}

std::string lowered(std::string_view text) {
    std::string out(text);
    for (char& c : out)
        if (c >= 'A' && c <= 'Z')
            c = static_cast<char>(c - 'A' + 'a');
    return out;
}

bool hasControlByte(std::string_view text) noexcept {
    for (const char c : text) {
        // Without the unsigned cast, UTF-8 bytes of 0x80 and above could be negative, count as
        // below 0x20 and get names with accents refused.
        const auto byte = static_cast<unsigned char>(c);
        if (byte < 0x20 || byte == 0x7F)
            return true;
    }
    return false;
}

void logRefused(krel::array_const_ref<char> scheme) {
    if (auto s = krel::incident::log_error(KREL_LOCATION)) {
        s.message("Unable to process deep link");
        s.add_field("Scheme", krel::string(scheme));
    }
}

// Links are logged in their log form: a provisioning link may carry a password or a token, also as
// the link nested in a "_cmd" parameter, whose log form stands in its place.
krel::string logForm(const krel::string& link, int depth = 0) {
    krel::url::const_ref parts = krel::url::split(link.view());
    std::string query;
    const std::string_view text = view(parts.query_text);
    // Running while `at` is at most the size keeps an empty last pair: "a=1&" has size 4, the
    // second round starts at 4, adds only the '&', and `at` becomes 5. An empty query is skipped
    // altogether.
    for (std::size_t at = 0; at <= text.size() && !text.empty();) {
        const std::size_t amp = std::min(text.find('&', at), text.size());
        const std::string_view pair = text.substr(at, amp - at);
        const std::size_t equals = pair.find('=');
        if (!query.empty())
            query += '&';
        // The key is decoded before the comparison, so a percent-encoded spelling of "_cmd" is
        // recognised too. The depth test bounds the recursion, which runs before process has
        // refused a link that nests too deep.
        if (equals != std::string_view::npos && view(decoded(pair.substr(0, equals)).view()) == "_cmd" &&
            depth < DeepLinkHandlerService::maxNestedLinks) {
            const krel::string nested = logForm(decoded(pair.substr(equals + 1)), depth + 1);
            query += std::string(pair.substr(0, equals + 1)) + std::string(view(nested.view()));
        } else {
            query += std::string(pair);
        }
        at = amp + 1;
    }
    // `parts` now points into the local `query`, which has to stay alive until the log string is
    // built.
    parts.query_text = textRef(query);
    krel::string out;
    krel::url::to_log_string(out, parts);
    return out;
}

void logWithUrl(krel::incident::level level, const char* message, const char* field, const krel::string& link) {
    auto s = level == krel::incident::level::warning ? krel::incident::log_warning(KREL_LOCATION)
                                                     : krel::incident::log_debug(KREL_LOCATION);
    if (s) {
        s.message(krel::string_ref(message));
        s.add_field(krel::string_ref(field), logForm(link));
    }
}

// The address part of a call link, cleaned: decoded, without spaces, "///" after the scheme's ':'
// and without a final '/'. Nothing when the decoded text holds a control byte.
krel::optional<std::string> sanitizedAddress(std::string_view address) {
    const krel::string text = decoded(address);
    std::string out;
    for (const char c : view(text.view()))
        if (c != ' ')
            out.push_back(c);
    if (auto s = krel::incident::log_info(KREL_LOCATION)) {
        s.message("Decoded URL: ");
        s.add_field("Decoded URL", krel::string(textRef(out)));
    }
    if (hasControlByte(out))
        return {};
    // Only the first ':' ends the scheme; a later one, as before a port, stays in the address.
    const std::size_t colon = out.find(':');
    if (colon == std::string::npos)
        return out;
    std::size_t slashes = colon + 1;
    while (slashes < out.size() && out[slashes] == '/')
        ++slashes;
    out.replace(colon + 1, slashes - colon - 1, "///");
    if (!out.empty() && out.back() == '/')
        out.pop_back();
    return out;
}

} // namespace

DeepLinkHandlerServiceImpl::Environment DeepLinkHandlerServiceImpl::programEnvironment() {
    Environment environment;
    environment.isCallScheme = [](const QString& scheme) {
        return !scheme.isEmpty() && SupportedSchemes::instance().isCallScheme(scheme);
    };
    environment.isProvisioningScheme = [](const QString& scheme) {
        return !scheme.isEmpty() &&
               SupportedSchemes::instance().isProvisioningScheme(scheme);
    };
    environment.describesAccount = [](const krel::string&) { return false; };
    environment.isProvisioned = [] { return DesktopApplication::isProvisioned(); };
    // The services are looked up at each call, so this object can be built before them. A missing
    // smart-link service counts as "not handled" and the link goes on to navigation; a missing
    // navigation service gives NoRoute, which ends in a refusal.
    environment.processSmartLink = [](const krel::string& link) {
        const auto smartLinks = Rurezizer::SdkServiceHolder::get<SmartLink::SmartLinkService>().lock();
        return smartLinks && smartLinks->process(link.view());
    };
    environment.navigate = [](const krel::url::const_ref& link) -> std::int32_t {
        const auto navigation = Rurezizer::SdkServiceHolder::get<NavigationService>().lock();
        return navigation ? navigation->navigate(link) : NavigationService::NoRoute;
    };
    environment.confirm = [](const krel::string& link, std::function<void(bool)> answer) {
        // Over the window the user works in, without a loop of its own: the link arrived from the
        // event loop, which goes on.
        auto* box = new QMessageBox(QMessageBox::Question, Rurezizer::translated("confirmation"),
                                    Rurezizer::translated("confirm_outside_link") + QStringLiteral("\n\n") +
                                        krel::qt::to_qstring(link.view()),
                                    QMessageBox::NoButton, QApplication::activeWindow());
        // The box is on the heap and outlives this function, and there may be no active window to
        // own it, so it deletes itself on closing.
        box->setAttribute(Qt::WA_DeleteOnClose);
        QPushButton* yes = box->addButton(Rurezizer::translated("yes"), QMessageBox::AcceptRole);
        box->addButton(Rurezizer::translated("cancel"), QMessageBox::RejectRole);
        // The answer is true only when the yes button ended the box; ending it in another way
        // gives false. With the box as context, the connection goes when the box does.
        QObject::connect(box, &QMessageBox::finished, box,
                         [box, yes, answer = std::move(answer)](int) { answer(box->clickedButton() == yes); });
        box->show();
        box->raise();
        box->activateWindow();
    };
    return environment;
}

DeepLinkHandlerServiceImpl::DeepLinkHandlerServiceImpl() : DeepLinkHandlerServiceImpl(programEnvironment()) {}

DeepLinkHandlerServiceImpl::DeepLinkHandlerServiceImpl(Environment environment)
    : _environment(std::move(environment)), _self(krel::make_shared<DeepLinkHandlerServiceImpl*>(this)) {}

DeepLinkHandlerServiceImpl::~DeepLinkHandlerServiceImpl() {
    *_self = nullptr;
}

void DeepLinkHandlerServiceImpl::registerService(krel::service_collection& bundle) {
    bundle.register_service(krel::service_definition::make<DeepLinkHandlerServiceImpl, DeepLinkHandlerService>(
        [] { return krel::shared_ptr<krel::service_base>(krel::make_shared<DeepLinkHandlerServiceImpl>()); }));
}

krel::optional<krel::string> DeepLinkHandlerServiceImpl::queryValue(krel::string_ref link, krel::string_ref key) {
    const LinkQuery query = LinkQueryParser::parse(link);
    if (const krel::string* value = query.parameters.find(key))
        return *value;
    return {};
}

// Compares whole names, in any ASCII case, with the first path segment and with the host, so a
// command is found in either place. "app:/Restart/now" gives the segment "restart" and matches;
// "app:/restarting" does not.
bool DeepLinkHandlerServiceImpl::actsOnProgram(krel::string_ref link) {
    static constexpr std::string_view commands[] = {"restart", "reset", "forcequit", "softquit", "logout",
                                                    "provisioning-update", "extprov-update"};
    static constexpr std::string_view actions[] = {"quit", "provision", "reprovision"};
    const krel::url::const_ref parts = krel::url::split(link);
    std::string_view path = view(parts.path);
    while (!path.empty() && path.front() == '/')
        path.remove_prefix(1);
    const std::string segment = lowered(path.substr(0, path.find('/')));
    const std::string host = lowered(view(parts.host));
    for (const std::string_view command : commands)
        if (segment == command || host == command)
            return true;
    if (const krel::optional<krel::string> action = queryValue(link, "action")) {
        const std::string name = lowered(view(action->view()));
        for (const std::string_view known : actions)
            if (name == known)
                return true;
    }
    return false;
}

bool DeepLinkHandlerServiceImpl::processUrl(const krel::string& link) {
    return process(link, 0, false);
}

bool DeepLinkHandlerServiceImpl::processOutsideUrl(const krel::string& link) {
    return process(link, 0, true);
}

bool DeepLinkHandlerServiceImpl::process(const krel::string& link, int depth, bool outside) {
    logWithUrl(krel::incident::level::debug, "Processing new URL", "URL", link);
    const krel::url::const_ref parts = krel::url::split(link.view());
    // The nested link replaces the outer one before any scheme is tested, so the outer scheme
    // doesn't matter. An empty "_cmd" is ignored and the outer link is used. Depth starts at 0, so
    // the link at depth 8 may still act but a further one inside it is refused, logged as level 9.
    if (const krel::optional<krel::string> nested = queryValue(link.view(), "_cmd"); nested && !nested->empty()) {
        // A link nests the next one in its query: one long link would otherwise nest until the
        // stack ends.
        if (depth >= maxNestedLinks) {
            if (auto s = krel::incident::log_warning(KREL_LOCATION)) {
                s.message("Embedded app paths nest too deep");
                s.add_field("Levels", depth + 1);
            }
            logRefused(parts.scheme);
            return false;
        }
        logWithUrl(krel::incident::level::debug, "Processing embedded app path", "URL", *nested);
        // `outside` is passed on unchanged; otherwise wrapping a link in "_cmd" would skip the
        // question.
        return process(*nested, depth + 1, outside);
    }
    const krel::string scheme(parts.scheme);
    const QString schemeText = krel::qt::to_qstring(scheme.view());

    // A provisioning scheme alone doesn't settle the matter: a link that describes no account goes
    // on to the call and application tests.
    if (_environment.isProvisioningScheme(schemeText)) {
        if (auto s = krel::incident::log_debug(KREL_LOCATION)) {
            s.message("Valid provisioning scheme");
            s.add_field("Scheme", scheme);
        }
        if (_environment.describesAccount(link)) {
            if (outside && _environment.isProvisioned()) {
                const krel::weak_ptr<DeepLinkHandlerServiceImpl*> self = _self;
                // The link is captured by value because the caller's string may be gone when the
                // user answers.
                _environment.confirm(link, [self, link](bool yes) {
                    const krel::shared_ptr<DeepLinkHandlerServiceImpl*> alive = self.lock();
                    if (yes && alive && *alive != nullptr)
                        (*alive)->dispatchProvisioning(link);
                });
                return true;
            }
            dispatchProvisioning(link);
            return true;
        }
    }

    if (_environment.isCallScheme(schemeText)) {
        if (auto s = krel::incident::log_debug(KREL_LOCATION))
            s.message("Valid call scheme");
        // A failed call link doesn't end here, but unless its scheme is "app" the next test
        // refuses it.
        if (handleCallLink(scheme, link))
            return true;
        logWithUrl(krel::incident::level::warning,
                   "Failed to process call link, will continue to process as command or app path etc.", "URL", link);
    }

    if (view(scheme.view()) != applicationScheme) {
        logRefused(scheme.view());
        return false;
    }
    if (outside && actsOnProgram(link.view())) {
        const krel::weak_ptr<DeepLinkHandlerServiceImpl*> self = _self;
        _environment.confirm(link, [self, link](bool yes) {
            const krel::shared_ptr<DeepLinkHandlerServiceImpl*> alive = self.lock();
            if (auto s = krel::incident::log_info(KREL_LOCATION)) {
                s.message("Outside link answered");
                s.add_field("URL", logForm(link));
                s.add_field("Confirmed", yes);
            }
            if (yes && alive && *alive != nullptr)
                (void)(*alive)->handleApplicationLink(link);
        });
        // True means that the question was put, not that the link was followed; a later refusal by
        // navigation is only logged.
        return true;
    }
    return handleApplicationLink(link);
}

bool DeepLinkHandlerServiceImpl::handleApplicationLink(const krel::string& link) {
    // Smart links get the first chance; a link one of them handles never reaches navigation.
    if (_environment.processSmartLink(link))
        return true;
    krel::url::const_ref parts = krel::url::split(link.view());
    // Navigation is given the path without its first '/', so "/a/b" is passed as "a/b". Only one
    // slash is taken off.
    if (!parts.path.empty() && parts.path[0] == '/')
        parts.path = parts.path.sub(1);
    if (_environment.navigate(parts) != NavigationService::Navigated) {
        logRefused(parts.scheme);
        return false;
    }
    return true;
}

bool DeepLinkHandlerServiceImpl::handleCallLink(const krel::string& scheme, const krel::string& link) {
    // When neither mark is found both searches give npos, the largest value, and the whole link is
    // the address.
    const std::string_view text = view(link.view());
    // The query is the link's own: a '?' that only decoding made is part of the address.
    const std::string_view address = text.substr(0, std::min(text.find('?'), text.find('#')));
    const krel::optional<std::string> sanitized = sanitizedAddress(address);
    if (!sanitized) {
        logWithUrl(krel::incident::level::warning, "Call link refused: control characters in the address",
                   "URL", link);
        return false;
    }
    if (auto s = krel::incident::log_debug(KREL_LOCATION)) {
        s.message("Processing call link");
        s.add_field("Original URL", logForm(link));
        s.add_field("URL", krel::string(textRef(*sanitized)));
        s.add_field("Sanitized", true);
    }
    const std::size_t colon = sanitized->find(':');
    const std::string number =
        colon == std::string::npos || colon + 3 > sanitized->size() ? std::string() : sanitized->substr(colon + 3);
    const krel::optional<krel::string> action = queryValue(link.view(), "dialAction");
    if (number.empty() || number == "/") {
        if (auto s = krel::incident::log_warning(KREL_LOCATION))
            s.message("Number to dial is empty");
        return false;
    }
    const DialAction::Id dialAction{action ? *action : krel::string()};
    // A handler may register or release handlers: the walk runs over the list as it was.
    krel::array<krel::weak_ptr<CallLinkHandler>> live;
    for (const krel::weak_ptr<CallLinkHandler>& entry : _callHandlers)
        if (const krel::shared_ptr<CallLinkHandler> handler = entry.lock())
            live.push_back(entry);
    // Stored before the handlers run, so that one registered during the walk is added to the
    // pruned list and not lost. It gets its first call with the next link.
    _callHandlers = live;
    for (const krel::weak_ptr<CallLinkHandler>& entry : live)
        if (const krel::shared_ptr<CallLinkHandler> handler = entry.lock())
            (*handler)(scheme, krel::string(textRef(number)), dialAction);
    return true;
}

// Prunes and walks as handleCallLink does. The walk uses a local list, so it doesn't depend on the
// member while handlers change it.
void DeepLinkHandlerServiceImpl::dispatchProvisioning(const krel::string& link) {
    krel::array<krel::weak_ptr<ProvisioningLinkHandler>> live;
    for (const krel::weak_ptr<ProvisioningLinkHandler>& entry : _provisioningHandlers)
        if (const krel::shared_ptr<ProvisioningLinkHandler> handler = entry.lock())
            live.push_back(entry);
    _provisioningHandlers = live;
    for (const krel::weak_ptr<ProvisioningLinkHandler>& entry : live)
        if (const krel::shared_ptr<ProvisioningLinkHandler> handler = entry.lock())
            (*handler)(link);
}

krel::handle2 DeepLinkHandlerServiceImpl::registerProvisioningLinkHandler(ProvisioningLinkHandler handler) {
    const auto holder = krel::make_shared<ProvisioningLinkHandler>(std::move(handler));
    // The list keeps only a weak pointer and the returned handle holds the handler itself, so
    // dropping the handle is what unregisters it. A caller that ignores the result has registered
    // nothing lasting.
    _provisioningHandlers.push_back(krel::weak_ptr<ProvisioningLinkHandler>(holder));
    return krel::handle2(holder);
}

krel::handle2 DeepLinkHandlerServiceImpl::registerCallLinkHandler(CallLinkHandler handler) {
    const auto holder = krel::make_shared<CallLinkHandler>(std::move(handler));
    _callHandlers.push_back(krel::weak_ptr<CallLinkHandler>(holder));
    return krel::handle2(holder);
}

} // namespace Rurezizer::DeepLink
