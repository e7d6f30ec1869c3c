// The QML module "Tarvento" 1.0 as a document sees it, on the off-screen platform: each registered
// type resolves by its QML name with its values, enumeration holders refuse to be created, and no
// other version of the module exists. Start-up's registration is repeated here, as a second call
// must leave the module as it was.
#include "Gui/Qml/QmlTypeRegistrations.h"

#include <gtest/gtest.h>

#include <QGuiApplication>
#include <QQmlComponent>
#include <QQmlEngine>
#include <QUrl>

#include <memory>
#include <string>
#include <vector>

namespace {

class QmlTypes : public ::testing::Test {
protected:
    QmlTypes() : _application(_argc, _argv) { Rurezizer::registerQmlTypes(); }

    // Compiles `document` in the test's engine (which keeps the object's QML properties, so it
    // outlives the object) and creates its root object; `errors` gets the engine's complaint when
    // either step fails.
    std::unique_ptr<QObject> create(const QByteArray& document, QString* errors = nullptr) {
        QQmlComponent component(_engine.get());
        component.setData(document, QUrl(QStringLiteral("qrc:/test/Document.qml")));
        std::unique_ptr<QObject> object(component.create());
        if (errors)
            *errors = component.errorString();
        return object;
    }

private:
    int _argc = 1;
    char _name[16] = "qml_types_test";
    char* _argv[2] = {_name, nullptr};
    QGuiApplication _application;
    std::unique_ptr<QQmlEngine> _engine = std::make_unique<QQmlEngine>();
};

TEST_F(QmlTypes, EnumerationValuesAreReadThroughTheRegisteredNames) {
    const std::vector<std::pair<std::string, int>> values = {
        {"CallLogEntryType.AllCalls", 0},
        {"CallLogEntryType.MissedCalls", 1},
        {"CallLogEntryType.VoiceMail", 2},
        {"TestState.NotRun", 0},
        {"TestState.InProgress", 1},
        {"TestState.Info", 2},
        {"TestState.Warning", 3},
        {"TestState.Error", 4},
        {"ConfigureRewritingRuleScreenItemType.Condition", 0},
        {"ConfigureRewritingRuleScreenItemType.Action", 1},
        {"ParamEditor.TextParamEditor", 0},
        {"ParamEditor.ComboBoxParamEditor", 1},
        {"ParamEditor.NoParamEditor", 2},
    };
    std::string document = "import QtQml\nimport Tarvento 1.0\nQtObject {\n";
    for (std::size_t i = 0; i < values.size(); ++i)
        document += "    property int v" + std::to_string(i) + ": " + values[i].first + "\n";
    document += "}\n";
    QString errors;
    const std::unique_ptr<QObject> object = create(QByteArray::fromStdString(document), &errors);
    ASSERT_NE(object, nullptr) << errors.toStdString();
    for (std::size_t i = 0; i < values.size(); ++i) {
        SCOPED_TRACE(values[i].first);
        const QVariant value = object->property(("v" + std::to_string(i)).c_str());
        ASSERT_TRUE(value.isValid());
        EXPECT_EQ(value.toInt(), values[i].second);
    }
}

TEST_F(QmlTypes, EnumerationHoldersCannotBeCreated) {
    for (const char* name :
         {"CallLogEntryType", "TestState", "ConfigureRewritingRuleScreenItemType", "ParamEditor"}) {
        SCOPED_TRACE(name);
        QString errors;
        const std::unique_ptr<QObject> object =
            create(QByteArray("import Tarvento 1.0\n") + name + " {}\n", &errors);
        EXPECT_EQ(object, nullptr);
        EXPECT_TRUE(errors.contains(QString::fromLatin1(Rurezizer::qmlEnumerationOnlyReason)))
            << errors.toStdString();
    }
}

TEST_F(QmlTypes, OnlyVersionOneZeroOfTheModuleExists) {
    for (const char* version : {"2.0", "0.9"}) {
        SCOPED_TRACE(version);
        QString errors;
        const std::unique_ptr<QObject> object =
            create(QByteArray("import QtQml\nimport Tarvento ") + version + "\nQtObject {}\n", &errors);
        EXPECT_EQ(object, nullptr);
        EXPECT_TRUE(errors.contains(QStringLiteral("Tarvento"))) << errors.toStdString();
    }
    // The module holds the QML names, not the native class names.
    QString errors;
    const std::unique_ptr<QObject> object =
        create("import QtQml\nimport Tarvento 1.0\nQtObject {\n"
               "    property string singular: typeof CallLogEntryType\n"
               "    property string plural: typeof CallLogEntryTypes\n}\n",
               &errors);
    ASSERT_NE(object, nullptr) << errors.toStdString();
    EXPECT_EQ(object->property("singular").toString(), QStringLiteral("object"));
    EXPECT_EQ(object->property("plural").toString(), QStringLiteral("undefined"));
}

// Every engine of the process sees one registration per name: a later call of start-up's
// registration adds none, so the names stay unambiguous.
TEST_F(QmlTypes, RegisteringAgainChangesNothing) {
    const int before = qmlTypeId(Rurezizer::qmlModuleUri, 1, 0, "TestState");
    ASSERT_GE(before, 0);
    Rurezizer::registerQmlTypes();
    EXPECT_EQ(qmlTypeId(Rurezizer::qmlModuleUri, 1, 0, "TestState"), before);
    for (int i = 0; i < 2; ++i) {
        QString errors;
        EXPECT_NE(create("import QtQml\nimport Tarvento 1.0\nQtObject { property int v: TestState.Error }\n",
                         &errors),
                  nullptr)
            << errors.toStdString();
    }
}

} // namespace
