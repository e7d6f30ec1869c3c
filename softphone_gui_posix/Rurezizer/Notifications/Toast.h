// Notification::Toast: how the desktop program describes one system notification (a title, up to two
// more lines, a picture, up to three buttons) and learns how it ended. A toast is built on the stack,
// shown and dropped; the platform keeps a copy until the notification has gone.
//
// Results: showToast returns whether the toast went to the notification server (Unavailable when there
// is none, else Shown; the server answers later); the toast's onResult hears later, once, how it ended: dismissed (2 to 4), its body
// clicked (5, after the first default action's callback has run) or one of its buttons clicked (6 to
// 8, after that action's callback). A delivery failure reported later is Failed with the error's text.
//
// Thread: the main thread; the callbacks run on it too.
#pragma once

#include "krel_callback.h"
#include "krel_string.h"

#include <QString>

#include <cstdint>
#include <vector>

namespace Notification {

enum ToastResult : std::int32_t {
    ToastRefused = -3,
    ToastUnavailable = -2,
    ToastFailed = -1,
    ToastShown = 0,
    ToastDismissedByUser = 2,
    ToastHiddenByApplication = 3,
    ToastTimedOut = 4,
    ToastActivated = 5,
    ToastFirstButton = 6,
};

// One button. A default action also runs when the notification's body is clicked.
struct Action {
    Action() = default;
    Action(QString id, QString title, bool isDefault, krel::callback<void()> callback);
    Action(const Action&) = default;
    Action(Action&&) noexcept = default;
    Action& operator=(const Action&) = default;
    Action& operator=(Action&&) noexcept = default;
    virtual ~Action();

    QString id;
    QString title;
    bool isDefault = false;
    krel::callback<void()> callback;
};

struct Toast {
    using ResultCallback = krel::callback<void(ToastResult, QString)>;

    // The buttons a toast holds at most; later ones are dropped.
    static constexpr std::size_t maxActions = 3;

    Toast() = default;
    Toast(QString category, QString imagePath, QString title, QString line2, QString line3,
          ResultCallback onResult = {});

    QString category;
    // A picture file; empty: the program's own logo.
    QString imagePath;
    QString title;
    QString line2;
    QString line3;
    std::vector<Action> actions;
    bool silent = false;
    // Names the toast for removeToast; a later toast with the same tag takes the earlier one's place.
    krel::string tag;
    ResultCallback onResult;

    Toast& addAction(QString id, QString title, krel::callback<void()> callback);
    Toast& addDefaultAction(QString id, QString title, krel::callback<void()> callback);
    // The "DISMISS" button, which does nothing beyond closing the notification.
    Toast& addDismissAction();

    // Logs the toast's category and title and shows it.
    ToastResult show() const;

    static ToastResult showToast(const Toast& toast);
    // Takes the toast with this tag off the screen; false when notifications are not available.
    static bool removeToast(krel::string_ref tag);
    // Takes every toast of this process off the screen.
    static bool clearToastHistory();

    // What a reported result means for the toast: runs the action the result names (the first
    // default action for a click on the body, the button's for a button), then onResult.
    void deliver(ToastResult result, const QString& text);

private:
    Toast& append(Action action);
};

} // namespace Notification
