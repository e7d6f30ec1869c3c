#include "DesktopApplication.h"

#include "Gui/Provisioning/ProvisioningFiles.h"
#include "Posix/WindowActivation_Posix.h"
#include "Qt/krel_qt_string.h"
#include "Services/Commands/CommandInterceptorService.h"
#include "Services/Web/WebEngineService.h"
#include "Desktop/BuildConfiguration/BuildConfiguration.h"
#include "krel_exception.h"
#include "krel_incident.h"
#include "krel_peer_address.h"
#include "shared/Call/CallHandler.h"
#include "shared/Filesystem/PlatformPaths.h"
#include "shared/OfficeHours/DndService.h"
#include "shared/SdkServiceHolder.h"
#include "shared/SoftphoneContext.h"

#include <QFontDatabase>
#include <QPixmapCache>

#include <exception>
#include <typeinfo>

namespace {

using Rurezizer::EventHistory::CallEvent;
using Rurezizer::EventHistory::Event;

constexpr QStringView autoAnswerSwitch = u"/autoanswer=";
constexpr QStringView extensionPrefix = u"Extension ";

// The QPixmapCache limit in kilobytes: the themed images of the call screens stay cached.
constexpr int pixmapCacheKilobytes = 102400;

QString latin(krel::array_const_ref<char> text) {
    return QString::fromUtf8(text.data(), text.size());
}

// Which object an event was for, in the words a reader of the log recognises.
krel::string receiverName(QObject* receiver) {
    if (receiver == nullptr)
        return krel::string("(no receiver)");
    krel::string name(receiver->metaObject()->className());
    const QString objectName = receiver->objectName();
    if (!objectName.isEmpty()) {
        name.append(" \"");
        name.append(krel::qt::to_string(objectName).view());
        name.append("\"");
    }
    return name;
}

void logDroppedEvent(QObject* receiver, QEvent* event, krel::string_ref what) {
    if (auto s = krel::incident::log_error(KREL_LOCATION)) {
        s.message("DesktopApplication::notify\nAn event handler of %{} threw; the event is dropped: %{}",
                  receiverName(receiver), what);
        s.add_field("Event Type", static_cast<std::int32_t>(event ? event->type() : QEvent::None));
    }
}

} // namespace

DesktopApplication::DesktopApplication(int& argc, char** argv)
    : QApplication(argc, argv) {
    qRegisterMetaType<Rurezizer::EventHistory::CallEvent::Pointer>("Rurezizer::EventHistory::CallEvent::Pointer");
    qRegisterMetaType<DesktopApplication*>("DesktopApplication*");

    const QString id = latin(Rurezizer::BuildConfiguration::applicationId());
    setOrganizationName(id);
    setApplicationName(id);
    setApplicationVersion(latin(Rurezizer::BuildConfiguration::applicationVersion()));

    if (QFontDatabase::addApplicationFont(QStringLiteral(":/Fonts/Resources/Fonts/Roboto-Medium.ttf")) < 0) {
        if (auto s = krel::incident::log_debug(KREL_LOCATION))
            s.message("Roboto font loaded unsuccessfully");
    }

    Rurezizer::posix::installActivationClickFilter();

    // Command lines that later starts hand to this copy.
    if (auto interceptor = Rurezizer::SdkServiceHolder::get<Rurezizer::Commands::CommandInterceptorService>().lock())
        interceptor->start();
}

// The profiles go before the application object that the web engine lives in.
DesktopApplication::~DesktopApplication() {
    _webEngine.reset();
}

bool DesktopApplication::loadWebEngine() {
    if (!_webEngineLoadTried) {
        _webEngineLoadTried = true;
        const krel::string folder = Rurezizer::Filesystem::platformBundlePath().to_string();
        _webEngine = loadWebEngineService(krel::qt::to_qstring(folder.view()));
    }
    return _webEngine && _webEngine->makeProfiles();
}

void DesktopApplication::preInitialize() {
    // The per-monitor DPI awareness call of other platforms has no counterpart here: Qt reads the
    // scale of each screen itself.
    QGuiApplication::setHighDpiScaleFactorRoundingPolicy(Qt::HighDpiScaleFactorRoundingPolicy::PassThrough);
    QPixmapCache::setCacheLimit(pixmapCacheKilobytes);
}

bool DesktopApplication::isProvisioned() {
    return Rurezizer::Provisioning::hasStoredProvisioning();
}

QStringView DesktopApplication::autoAnswerArgument(const QStringList& arguments) {
    for (qsizetype i = 1; i < arguments.size(); ++i)
        if (arguments[i].startsWith(autoAnswerSwitch))
            return QStringView(arguments[i]).mid(autoAnswerSwitch.size());
    return {};
}

bool DesktopApplication::autoAnswerMatches(const QStringList& arguments, QStringView displayName,
                                           QStringView callerUser) {
    if (!displayName.startsWith(extensionPrefix))
        return false;
    bool listed = false;
    for (qsizetype i = 1; i < arguments.size() && !listed; ++i)
        listed = arguments[i].startsWith(autoAnswerSwitch);
    if (!listed || callerUser.isEmpty())
        return false;
    for (QStringView item : autoAnswerArgument(arguments).split(u',')) {
        if (!item.isEmpty() && callerUser.startsWith(item))
            return true;
    }
    return false;
}

void DesktopApplication::onNewEvent(Event::Pointer event) {
    if (!event)
        return;
    if (auto dnd = Rurezizer::SdkServiceHolder::get<Rurezizer::Dnd::Service>().lock();
        dnd && dnd->isImmediateDndActive(Rurezizer::Dnd::Filter::Either())) {
        if (auto s = krel::incident::log_debug(KREL_LOCATION))
            s.message("Ignoring Incoming Call or Message Event as application is in ImmediateDND Mode");
        return;
    }
    if (event->eventType != CallEvent::kind)
        return;
    handleIncomingCallEvent(CallEvent::Pointer(static_cast<CallEvent*>(event.get())));
}

void DesktopApplication::handleIncomingCallEvent(CallEvent::Pointer callEvent) {
    if (!callEvent)
        return;
    const Rurezizer::EventHistory::RemoteUser& caller = Rurezizer::EventHistory::getRemoteUser(*callEvent);
    const krel::generic_peer_address address = krel::generic_peer_address::parse(krel::string(caller.transportUri.view()));
    const QString displayName = krel::qt::to_qstring(caller.displayName.view());
    const QString user = krel::qt::to_qstring(address.user_part());
    if (autoAnswerMatches(arguments(), displayName, user) && answerIncomingCall(callEvent))
        return;
    if (auto s = krel::incident::log_info(KREL_LOCATION)) {
        s.message("DesktopApplication::handleIncomingCallEvent\nIncoming call announced");
        s.add_field("Event", static_cast<std::int64_t>(callEvent->eventId));
    }
    Q_EMIT hasIncomingCallEvent(callEvent);
}

bool DesktopApplication::answerIncomingCall(const CallEvent::Pointer& callEvent) {
    CallHandler* handler = Rurezizer::Context::currentCallHandler();
    if (handler == nullptr)
        return false;
    if (auto s = krel::incident::log_info(KREL_LOCATION)) {
        s.message("CallManagerServiceImpl::acceptCall");
        s.add_field("Origin", krel::string("DesktopApplication"));
        s.add_field("Event", static_cast<std::int64_t>(callEvent->eventId));
    }
    return handler->answerIncoming(callEvent, answerWithAccountMedia);
}

bool DesktopApplication::notify(QObject* receiver, QEvent* event) {
    try {
        return QApplication::notify(receiver, event);
    } catch (const krel::exception& e) {
        logDroppedEvent(receiver, event, e.to_string().view());
    } catch (const std::exception& e) {
        logDroppedEvent(receiver, event, krel::string_ref(e.what()));
    } catch (...) {
        logDroppedEvent(receiver, event, krel::string_ref("an exception of unknown type"));
    }
    return false;
}
