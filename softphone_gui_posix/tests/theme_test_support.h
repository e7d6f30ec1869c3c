// A theme test's surroundings: an application object (off screen), a data folder of its own for the
// theme folders, and the process-wide theme object put back as new before and after each test.
#pragma once

#include "Themes/Resources.h"

#include <gtest/gtest.h>

#include <QApplication>
#include <QDir>
#include <QFile>
#include <QFileInfo>
#include <QTemporaryDir>

#include <memory>

class ThemeTest : public ::testing::Test {
protected:
    void SetUp() override {
        static int argc = 1;
        static char name[] = "theme_test";
        static char* argv[] = {name, nullptr};
        if (QCoreApplication::instance() == nullptr)
            application = std::make_unique<QApplication>(argc, argv);
        ASSERT_TRUE(data.isValid());
        Resources::instance().resetForTests();
        Resources::instance().setDataDirectory(data.path());
    }
    void TearDown() override {
        Resources::instance().resetForTests();
        application.reset();
    }

    Resources& resources() { return Resources::instance(); }
    QString themeFolder() const { return data.path() + QStringLiteral("/theme"); }
    void writeMeta(const QByteArray& text) {
        QDir().mkpath(themeFolder());
        QFile file(themeFolder() + QStringLiteral("/meta.json"));
        ASSERT_TRUE(file.open(QIODevice::WriteOnly | QIODevice::Truncate));
        file.write(text);
    }
    static std::string str(const QString& text) { return text.toStdString(); }

    std::unique_ptr<QApplication> application;
    QTemporaryDir data;
};
