// Fakes of the main window's controller tests: a host that records what the controllers asked of
// the window, a translator that answers every text with its key and arguments, and a fake clock.
#pragma once

#include "Gui/MainWindowHost.h"

#include "key_translator_support.h"

#include <QWidget>

#include <chrono>
#include <memory>
#include <optional>
#include <string>
#include <utility>
#include <vector>

namespace main_window_test {

class RecordingHost final : public MainWindowHost {
public:
    ~RecordingHost() override { deleteWidgets(); }

    // The widgets it was given go before the application object does.
    void deleteWidgets() {
        delete callScreen;
        delete dndButton;
        callScreen = nullptr;
        dndButton = nullptr;
    }

    bool showNotificationBar(NotificationBarRequest request) override {
        bars.push_back(std::move(request));
        return true;
    }
    void closeNotificationBar(std::int32_t kind) override { closedBarKinds.push_back(kind); }
    void bringApplicationToFront() override { ++broughtToFront; }
    void switchToLayout(std::int32_t layout, bool userAction) override {
        layouts.emplace_back(layout, userAction);
        current = layout;
    }
    std::int32_t currentLayout() const override { return current; }
    void setDialPadNumber(const QString& number) override { dialPadNumbers.push_back(number); }
    void placeCallScreen(QWidget* screen) override { callScreen = screen; }
    bool hasCallScreen() const override { return ownCallScreen; }
    void showCallGroup(const krel::string&) override { ++shownGroups; }
    void showDialPadKeypad() override { ++dialPadKeypads; }
    void setEmptyCallScreenText(const QString& text) override { emptyCallScreenTexts.push_back(text); }
    void placeDndButton(QWidget* button) override { dndButton = button; }
    void applyAlwaysOnTop(bool onTop) override { alwaysOnTop.push_back(onTop); }
    void unloadWebPages() override { ++unloads; }
    void reloadVisibleWebTab() override { ++reloads; }

    std::vector<QString> barMessages() const {
        std::vector<QString> out;
        for (const NotificationBarRequest& bar : bars)
            out.push_back(bar.message);
        return out;
    }

    std::vector<NotificationBarRequest> bars;
    std::vector<std::int32_t> closedBarKinds;
    int broughtToFront = 0;
    std::vector<std::pair<std::int32_t, bool>> layouts;
    std::int32_t current = DialPadLayout;
    std::vector<QString> dialPadNumbers;
    QWidget* callScreen = nullptr;
    // The window has a call screen of its own; the groups brought there and its empty place's texts.
    bool ownCallScreen = false;
    int shownGroups = 0;
    int dialPadKeypads = 0;
    std::vector<QString> emptyCallScreenTexts;
    QWidget* dndButton = nullptr;
    std::vector<bool> alwaysOnTop;
    int unloads = 0;
    int reloads = 0;
};

// Every text comes back as its key, with its arguments in brackets: "registration_succeeded(Office)".
using key_translator::KeyTranslator;
// Installs the key translator while it lives.
using KeyTranslation = key_translator::KeyTranslatorScope;

struct FakeClock {
    std::chrono::steady_clock::time_point now{std::chrono::hours(1000)};
};

} // namespace main_window_test
