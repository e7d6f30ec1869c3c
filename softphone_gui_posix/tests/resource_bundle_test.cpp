// The resource bundle compiled into the program: the files the program opens by ":/" paths are there,
// byte for byte as shipped, from before any application object exists, and "qrc:" URLs reach them.
#include <gtest/gtest.h>

#include <QDirIterator>
#include <QFile>
#include <QFontDatabase>
#include <QGuiApplication>
#include <QQmlFile>
#include <QStringList>
#include <QUrl>

#include <fstream>
#include <iterator>
#include <string>

namespace {

struct Shipped {
    const char* resource;
    std::string source;
};

const Shipped shippedFiles[] = {
    {":/Schemes/Resources/Xml/supportedSchemes.xml",
     std::string(SOFTPHONE_SOURCE_DIR) + "/softphone_gui_posix/Resources/Xml/supportedSchemes.xml"},
    {":/Fonts/Resources/Fonts/Roboto-Medium.ttf", SOFTPHONE_ROBOTO_MEDIUM},
    {":/Sounds/Resources/Sounds/defaultRingtone.wav",
     std::string(SOFTPHONE_SOURCE_DIR) + "/softphone_gui_posix/Resources/Sounds/defaultRingtone.wav"},
    {":/Sounds/Resources/Sounds/messageSend.wav",
     std::string(SOFTPHONE_SOURCE_DIR) + "/softphone_gui_posix/Resources/Sounds/messageSend.wav"},
    {":/Sounds/Resources/Sounds/messagePop.wav",
     std::string(SOFTPHONE_SOURCE_DIR) + "/softphone_gui_posix/Resources/Sounds/messagePop.wav"},
    {":/Sounds/Resources/Sounds/dnd_notification.wav",
     std::string(SOFTPHONE_SOURCE_DIR) + "/softphone_gui_posix/Resources/Sounds/dnd_notification.wav"},
};

QByteArray fileBytes(const std::string& path) {
    std::ifstream in(path, std::ios::binary);
    const std::string bytes{std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>()};
    return QByteArray(bytes.data(), static_cast<qsizetype>(bytes.size()));
}

QByteArray resourceBytes(const QString& path) {
    QFile file(path);
    if (!file.open(QIODevice::ReadOnly))
        return {};
    return file.readAll();
}

// No application object exists in this test: the bundle is registered while the process starts.
TEST(ResourceBundle, ShippedFilesReadAsStoredThroughPathsAndUrls) {
    ASSERT_EQ(QCoreApplication::instance(), nullptr);
    QStringList listed;
    for (QDirIterator it(QStringLiteral(":/"), QDir::Files, QDirIterator::Subdirectories); it.hasNext();)
        listed.append(it.next());
    for (const Shipped& file : shippedFiles) {
        SCOPED_TRACE(file.resource);
        const QString path = QString::fromLatin1(file.resource);
        const QByteArray stored = fileBytes(file.source);
        ASSERT_FALSE(stored.isEmpty()) << file.source;
        EXPECT_EQ(resourceBytes(path), stored);
        EXPECT_TRUE(listed.contains(path));
        // A "qrc:" URL names the same file, as QML documents and web views give it.
        const QString fromUrl = QQmlFile::urlToLocalFileOrQrc(QUrl(QStringLiteral("qrc") + path));
        EXPECT_EQ(fromUrl, path);
        EXPECT_EQ(resourceBytes(fromUrl), stored);
    }
}

TEST(ResourceBundle, AFileTheBundleLacksDoesNotOpen) {
    for (const char* path :
         {":/Fonts/Resources/Fonts/Roboto-Bold.ttf", ":/Fonts/Resources/Fonts/roboto-medium.ttf",
          ":/Resources/Xml/supportedSchemes.xml", ":/Schemes/supportedSchemes.xml"}) {
        SCOPED_TRACE(path);
        QFile file(QString::fromLatin1(path));
        EXPECT_FALSE(file.open(QIODevice::ReadOnly));
    }
}

// The application object adds the bundled face to the font database by its resource path.
TEST(ResourceBundle, TheBundledFontLoadsAsRoboto) {
    int argc = 1;
    char name[] = "resource_bundle_test";
    char* argv[] = {name, nullptr};
    QGuiApplication application(argc, argv);
    const int id =
        QFontDatabase::addApplicationFont(QStringLiteral(":/Fonts/Resources/Fonts/Roboto-Medium.ttf"));
    ASSERT_GE(id, 0);
    EXPECT_TRUE(QFontDatabase::applicationFontFamilies(id).contains(QStringLiteral("Roboto")));
    EXPECT_TRUE(QFontDatabase::removeApplicationFont(id));
}

} // namespace
