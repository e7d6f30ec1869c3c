// Fakes of the main window's controller tests: a host that records what the controllers asked of
// the window, a translator that answers every text with its key and arguments, and a fake clock.
#pragma once

#include "Gui/MainWindowHost.h"

#include "krel_translator.h"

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
    QWidget* dndButton = nullptr;
    std::vector<bool> alwaysOnTop;
    int unloads = 0;
    int reloads = 0;
};

// Every text comes back as its key, with its arguments in brackets: "registration_succeeded(Office)".
class KeyTranslator final : public krel::translation::translator {
public:
    krel::stable_array<char> translate(const krel::stable_array<char>& key,
                                       const krel::array<krel::translation::argument>& arguments) override {
        std::string out(key.data(), static_cast<std::size_t>(key.size()));
        if (arguments.size() > 0) {
            out += '(';
            for (std::int32_t i = 0; i < arguments.size(); ++i) {
                if (i > 0)
                    out += ',';
                if (const auto* text = arguments[i].get_if<krel::string>())
                    out += std::string(text->data(), static_cast<std::size_t>(text->size()));
            }
            out += ')';
        }
        return krel::stable_array<char>(krel::array_const_ref<char>(out));
    }
    krel::stable_array<char> translate(const krel::stable_array<char>& key, std::int32_t,
                                       const krel::array<krel::translation::argument>& arguments) override {
        return translate(key, arguments);
    }
};

// Installs the key translator while it lives.
class KeyTranslation {
public:
    KeyTranslation() {
        krel::weak_ptr<KeyTranslator> weak(_translator);
        _previous = krel::translation::set_translator_lookup(
            [weak](const krel::location&) { return krel::weak_ptr<krel::translation::translator>(weak); });
    }
    ~KeyTranslation() { krel::translation::set_translator_lookup(std::move(_previous)); }

private:
    krel::shared_ptr<KeyTranslator> _translator = krel::make_shared<KeyTranslator>();
    krel::translation::translator_lookup _previous;
};

struct FakeClock {
    std::chrono::steady_clock::time_point now{std::chrono::hours(1000)};
};

} // namespace main_window_test
