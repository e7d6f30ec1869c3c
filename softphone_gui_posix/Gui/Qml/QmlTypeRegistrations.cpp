#include "Gui/Qml/QmlTypeRegistrations.h"

#include "Gui/CallLog/CallLogEntry.h"
#include "Gui/CallLog/CallLogEntryTypes.h"
#include "Gui/CallLog/ContactItemData.h"
#include "Gui/Qml/QmlUtils.h"
#include "Gui/Settings/NumberRewriting/ConfigureRewritingRuleScreenItemTypes.h"
#include "Gui/Settings/NumberRewriting/ParamEditors.h"
#include "Gui/Settings/VoipTest/TestStates.h"
#include "Themes/Resources.h"

#include <QJSEngine>
#include <QString>
#include <QtQml/qqml.h>

namespace Rurezizer {

namespace {

// The holder is a gadget whose only content is its enumeration: documents read the values through
// the singular name and may not create it. It goes in by its meta-object alone: registered as a value
// type, a gadget would need a name that begins in lower case, which the documents do not use.
template <typename Holder> void registerEnumeration(const char* qmlName) {
    qmlRegisterUncreatableMetaObject(Holder::staticMetaObject, qmlModuleUri, qmlModuleMajorVersion,
                                     qmlModuleMinorVersion, qmlName,
                                     QString::fromLatin1(qmlEnumerationOnlyReason));
}

void registerAll() {
    registerEnumeration<CallLogEntryTypes>("CallLogEntryType");
    registerEnumeration<TestStates>("TestState");
    registerEnumeration<ConfigureRewritingRuleScreenItemTypes>("ConfigureRewritingRuleScreenItemType");
    registerEnumeration<ParamEditors>("ParamEditor");
    qmlRegisterType<CallLogEntry>(qmlModuleUri, qmlModuleMajorVersion, qmlModuleMinorVersion, "CallLogEntry");
    qmlRegisterType<ContactItemData>(qmlModuleUri, qmlModuleMajorVersion, qmlModuleMinorVersion, "ContactItemData");
    // The file helper and the theme, both owned by native code. The theme's object is only made when
    // a document first asks for it, once the application object exists.
    qmlRegisterSingletonInstance(qmlModuleUri, qmlModuleMajorVersion, qmlModuleMinorVersion, "QmlUtils",
                                 QmlUtils::instance());
    QJSEngine::setObjectOwnership(QmlUtils::instance(), QJSEngine::CppOwnership);
    qmlRegisterSingletonType<Resources>(qmlModuleUri, qmlModuleMajorVersion, qmlModuleMinorVersion, "Resources",
                                        [](QQmlEngine*, QJSEngine*) -> QObject* {
                                            Resources* resources = &Resources::instance();
                                            QJSEngine::setObjectOwnership(resources, QJSEngine::CppOwnership);
                                            return resources;
                                        });
}

} // namespace

void registerQmlTypes() {
    static const bool registered = (registerAll(), true);
    static_cast<void>(registered);
}

} // namespace Rurezizer
