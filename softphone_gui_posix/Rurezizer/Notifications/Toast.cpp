/*
 * Describes a notification, hands it to the platform layer and routes the outcome back to the
 * right callback. show logs and calls showToast, which flattens the toast into ToastContent and
 * gives the platform a callback owning a full copy; deliver later runs on that copy. A button is
 * known only by its position in `actions`, so the actions must be complete before show is called.
 */
#include "Rurezizer/Notifications/Toast.h"

#include "Posix/PlatformToast.h"
#include "Qt/krel_qt_str_utils.h"
#include "Qt/krel_qt_string.h"
#include "krel_incident.h"

#include <QDebug>

#include <utility>

namespace Notification {

Action::Action(QString id, QString title, bool isDefault, krel::callback<void()> callback)
    : id(std::move(id)), title(std::move(title)), isDefault(isDefault), callback(std::move(callback)) {}

Action::~Action() = default;

Toast::Toast(QString category, QString imagePath, QString title, QString line2, QString line3, ResultCallback onResult)
    : category(std::move(category)), imagePath(std::move(imagePath)), title(std::move(title)), line2(std::move(line2)),
      line3(std::move(line3)), onResult(std::move(onResult)) {}

// The order of calls fixes the button numbers. A fourth action is logged and dropped, and the
// chain of calls goes on with the three already held.
Toast& Toast::append(Action action) {
    if (actions.size() >= maxActions) {
        qDebug() << "Action count limit exceeded, ignoring action!";
        return *this;
    }
    actions.push_back(std::move(action));
    return *this;
}

Toast& Toast::addAction(QString id, QString title, krel::callback<void()> callback) {
    return append(Action(std::move(id), std::move(title), false, std::move(callback)));
}

Toast& Toast::addDefaultAction(QString id, QString title, krel::callback<void()> callback) {
    return append(Action(std::move(id), std::move(title), true, std::move(callback)));
}

// Takes up one of the three places like any other action; with no callback, its click reaches only
// onResult.
Toast& Toast::addDismissAction() {
    return append(Action(QStringLiteral("DISMISS"), krel::qt::to_qstring(krel::qt::translate("dismiss")), false, {}));
}

ToastResult Toast::show() const {
    if (auto s = krel::incident::log_info(KREL_LOCATION)) {
        s.message("Showing toast notification");
        s.add_field("category", krel::qt::to_string(category));
        s.add_field("title", krel::qt::to_string(title));
    }
    return showToast(*this);
}

void Toast::deliver(ToastResult result, const QString& text) {
    if (result == ToastActivated) {
        for (Action& action : actions) {
            // Only the first default action counts: the search ends there even if its callback is
            // empty.
            if (action.isDefault) {
                if (action.callback)
                    action.callback();
                break;
            }
        }
    } else if (result >= ToastFirstButton && result < ToastFirstButton + static_cast<int>(actions.size())) {
        // With two actions, result 6 runs the first and 7 the second; 8 is out of range and goes
        // to onResult alone.
        Action& action = actions[static_cast<std::size_t>(result - ToastFirstButton)];
        if (action.callback)
            action.callback();
    }
    if (onResult)
        onResult(result, text);
}

ToastResult Toast::showToast(const Toast& toast) {
    Rurezizer::posix::ToastContent content;
    content.silent = toast.silent;
    content.imagePath = toast.imagePath;
    content.line1 = toast.title;
    content.line2 = toast.line2;
    content.line3 = toast.line3;
    // Bounded by both sizes, so captions without an action stay as they were. Caption i must
    // belong to action i, because deliver maps the result back by that index.
    for (std::size_t i = 0; i < content.captions.size() && i < toast.actions.size(); ++i)
        content.captions[i] = toast.actions[i].title;
    // The copy lives in the platform's callback until the notification has gone.
    Rurezizer::posix::ToastResultCallback translate(
        [copy = toast](ToastResult result, QString text) mutable { copy.deliver(result, text); });
    // The returned value tells only whether the toast was handed over; how it ended comes through
    // the callback.
    return Rurezizer::posix::doShowToast(content, std::move(translate), toast.tag.view());
}

bool Toast::removeToast(krel::string_ref tag) {
    return Rurezizer::posix::removeToast(tag);
}

bool Toast::clearToastHistory() {
    return Rurezizer::posix::clearToastHistory();
}

} // namespace Notification
