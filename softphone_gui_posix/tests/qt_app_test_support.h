// A widget application for the tests of one case: made when none exists yet, gone after the case.
#pragma once

#include <gtest/gtest.h>

#include <QApplication>

#include <memory>

class QtAppTest : public ::testing::Test {
protected:
    void SetUp() override {
        static int argc = 1;
        static char name[] = "qt_app_test";
        static char* argv[] = {name, nullptr};
        if (QCoreApplication::instance() == nullptr)
            _application = std::make_unique<QApplication>(argc, argv);
    }
    void TearDown() override { _application.reset(); }

private:
    std::unique_ptr<QApplication> _application;
};
