/*
 * Converts shortcuts between QKeySequence and preference text, and defines the desktop's
 * preference keys with their defaults and validators. Parsing tries Qt's exact spelling first and
 * then a tolerant reading of typed text. The factory builds the key container on a given KeyRing
 * and takes the default age verification strategy from AgeVerificationService, so
 * acquire_dependencies has to run before create.
 */
#include "PreferenceKeys/GuiKeys_Desktop.h"

#include "Qt/krel_qt_string.h"
#include "krel_exception.h"
#include "krel_location.h"
#include "shared/PreferenceKeys/KeyValidator.h"
#include "shared/PreferenceKeys/PreferenceKeysServiceImpl.h"

#include <QStringList>

namespace PreferenceKeys {

namespace {

// Qt turns a key name it can't read into Key_unknown inside a sequence that is not empty, so
// testing for emptiness alone would accept bad text. An empty sequence is refused too.
bool namesOnlyKnownKeys(const QKeySequence& sequence) {
    if (sequence.isEmpty())
        return false;
    for (int i = 0; i < sequence.count(); ++i)
        if (sequence[i].key() == Qt::Key_unknown)
            return false;
    return true;
}

// Turns one typed part into a spelling Qt reads: " cmd " becomes "Meta", "e" becomes "E" and "f5"
// becomes "F5".
QString lenientPart(const QString& part) {
    const QString lower = part.trimmed().toLower();
    if (lower == u"option" || lower == u"opt" || lower == u"alt")
        return QStringLiteral("Alt");
    if (lower == u"control" || lower == u"ctrl")
        return QStringLiteral("Ctrl");
    if (lower == u"shift")
        return QStringLiteral("Shift");
    if (lower == u"meta" || lower == u"cmd" || lower == u"command")
        return QStringLiteral("Meta");
    if (lower == u"enter" || lower == u"return")
        return QStringLiteral("Return");
    if (lower == u"esc" || lower == u"escape")
        return QStringLiteral("Escape");
    // Also covers a part of blanks only, which is empty after trimming; front() below needs at
    // least one character.
    if (lower.size() <= 1)
        return lower.toUpper();
    return lower.front().toUpper() + lower.mid(1);
}

} // namespace

krel::string ValueText<QKeySequence>::format(const QKeySequence& value) {
    return krel::qt::to_string(value.toString(QKeySequence::NativeText));
}

QKeySequence ValueText<QKeySequence>::parse(krel::string_ref text) {
    const QString written = krel::qt::to_qstring(text);
    if (written.isEmpty())
        return QKeySequence();
    // Qt's own spelling is taken as it is; anything else is what a person typed, read by the rules
    // below, so that "alt+enter" is the Return key people mean, not the keypad's Enter that Qt's
    // reader would make of it.
    const QKeySequence portable = QKeySequence::fromString(written, QKeySequence::PortableText);
    // The round trip proves the exact spelling: "Alt+Return" comes back unchanged and is taken,
    // while "alt+return" comes back with capitals and goes on to the tolerant reading. "Ctrl++"
    // must be caught here, since the split below would drop its plus key.
    if (namesOnlyKnownKeys(portable) && portable.toString(QKeySequence::PortableText) == written)
        return portable;
    QStringList parts;
    for (const QString& part : written.split(u'+', Qt::SkipEmptyParts)) {
        const QString normalised = lenientPart(part);
        if (!normalised.isEmpty())
            parts.push_back(normalised);
    }
    if (parts.isEmpty())
        return QKeySequence();
    // For example "alt + enter" is split into "alt " and " enter", normalised to "Alt" and
    // "Return", and read as "Alt+Return". With "alt+foo" the key is unknown, so the result is the
    // empty sequence.
    const QKeySequence lenient = QKeySequence::fromString(parts.join(u'+'), QKeySequence::NativeText);
    return namesOnlyKnownKeys(lenient) ? lenient : QKeySequence();
}

} // namespace PreferenceKeys

namespace Rurezizer::PreferenceKeys {

namespace {

// A shortcut's default, as the native text of the sequence the text names.
QKeySequence shortcut(const char* text) {
    return QKeySequence::fromString(QString::fromLatin1(text), QKeySequence::NativeText);
}

krel::auto_ptr<::PreferenceKeys::KeyValidator> strategies() {
    return krel::auto_ptr<::PreferenceKeys::KeyValidator>(
        new ::PreferenceKeys::StringEnumValidator<GuiKeys_Desktop::AgeVerificationStrategy>());
}

// The names a tab list may hold; the default tabOrder uses four of them. A new tab's name has to
// be added here to be accepted.
krel::auto_ptr<::PreferenceKeys::KeyValidator> tabNames() {
    return krel::auto_ptr<::PreferenceKeys::KeyValidator>(new ::PreferenceKeys::CollectionValidator(
        false, krel::auto_ptr<::PreferenceKeys::KeyValidator>(new ::PreferenceKeys::SetValidator<krel::default_compare_functor>(
                   {"keypad", "history", "server_history", "contacts", "conferencing", "messages", "qd", "browser",
                    "jaxter_messaging"}))));
}

krel::array<krel::string> allowedInstallers() {
    krel::array<krel::string> installers;
    installers.push_back(krel::string("AppxStore"));
    return installers;
}

} // namespace

// The strategy's text is converted while the members are initialised, so if the conversion throws,
// no container is made and the exception leaves through the factory's create.
GuiKeys_Desktop::GuiKeys_Desktop(::PreferenceKeys::KeyRing& ring, krel::string_ref defaultStrategy)
    : acceptCallShortcutKey(ring, "acceptCallShortcutKey", shortcut("Alt+Return")),
      endCallShortcutKey(ring, "endCallShortcutKey", shortcut("Alt+E")),
      holdUnholdShortcutKey(ring, "holdUnholdShortcutKey", shortcut("Alt+H")),
      muteShortcutKey(ring, "muteShortcutKey", shortcut("Alt+M")),
      recordShortcutKey(ring, "recordShortcutKey", shortcut("Alt+R")),
      skipInstallerCertificateVerification(ring, "skipInstallerCertificateVerification", false),
      installerListAllowedForAgeVerification(ring, "installerListAllowedForAgeVerification", allowedInstallers()),
      ageVerificationStrategy(ring, "ageVerificationStrategy",
                              AgeVerificationStrategy::from_string_or_throw(defaultStrategy, false), strategies()),
      tabOrder(ring, "tabOrder", krel::string(krel::string_ref("keypad,history,contacts,browser")), tabNames()) {}

GuiKeys_Desktop::~GuiKeys_Desktop() = default;

// Registers two services: the preference service for these keys, and the factory that makes their
// container.
void GuiDesktopKeysFactoryImpl::registerServices(krel::service_collection& bundle) {
    using Service = PreferenceKeysServiceImpl<GuiKeys_Desktop>;
    bundle.register_service(krel::service_definition::make<Service, PreferenceKeysService<GuiKeys_Desktop>>(
        [] { return krel::shared_ptr<krel::service_base>(krel::make_shared<Service>()); }));
    bundle.register_service(
        krel::service_definition::make<GuiDesktopKeysFactoryImpl, KeyContainerFactory<GuiKeys_Desktop>>(
            [] { return krel::shared_ptr<krel::service_base>(krel::make_shared<GuiDesktopKeysFactoryImpl>()); }));
}

krel::auto_ptr<GuiKeys_Desktop> GuiDesktopKeysFactoryImpl::create(::PreferenceKeys::KeyRing& ring) {
    // The reference is held weakly; locking it keeps the service alive for the rest of this call,
    // and a service that is gone or was never resolved raises the exception below.
    const krel::shared_ptr<AgeVerification::AgeVerificationService> ageVerification = _ageVerification.lock();
    if (!ageVerification)
        krel::raise(krel::runtime_exception("Trying to create the desktop keys without age verification"),
                    KREL_LOCATION);
    // Kept in a local because the constructor receives only a view of the text, which must stay
    // valid until the strategy has been converted.
    const krel::string strategy = ageVerification->defaultStrategy();
    return krel::auto_ptr<GuiKeys_Desktop>(new GuiKeys_Desktop(ring, strategy.view()));
}

void GuiDesktopKeysFactoryImpl::acquire_dependencies(const krel::service_resolver* resolver) {
    _ageVerification = resolver->resolve<AgeVerification::AgeVerificationService>();
}

} // namespace Rurezizer::PreferenceKeys
