// Toasts on the freedesktop notification server (org.freedesktop.Notifications on the session bus).
//
// A toast becomes one Notify call: the title as the summary, the second and third lines as the body
// (markup-escaped, since servers that announce "body-markup" read it as markup), each text cut to its
// first 1000 characters; the actions "default" (a click on the body) and "6", "7", "8" for the
// buttons that have a caption; the hints "image-path" (a file URL) and, for a silent toast,
// "suppress-sound". The notification's id is kept under the toast's tag, so that a later toast with
// the same tag replaces it and removeToast can close it.
//
// Nothing here waits for the server: Notify and CloseNotification are sent and their answers taken
// from the event loop. A toast shown while an earlier one of its tag is still unanswered cannot name
// that one's id to replace: it goes out as a new notification, the earlier one's callback is dropped
// at once (as a replaced toast's is) and its notification is closed when its id comes. A toast removed
// before its answer came is closed as soon as its id is known, and reports 3 like any other.
//
// Results: ActionInvoked reports 5 for "default" (text empty) and 6 to 8 for a button (text its
// key), once per notification; the notification is then closed. NotificationClosed of a notification
// that reported no action gives 4 (expired), 2 (dismissed, or an undefined reason) or 3 (closed by a
// call, or by removeToast / clearToastHistory of this process). A Notify that the server answers with
// an error reports -1 with the error's text. Either way the notification's result callback is dropped
// when it closes, and all of them, answered or not, when the server leaves the bus.
// doShowToast returns Unavailable when the bus or the server is missing (the bus daemon says whether
// the server's name is owned or can be activated), Shown otherwise.
//
// clearToastHistory closes the notifications this process showed; the server offers no way to find
// those of an earlier run.
//
// Thread: the main thread (the one with the Qt event loop that delivers the server's signals).
#pragma once

#include "Rurezizer/Notifications/Toast.h"

#include <QDBusConnection>
#include <QString>

#include <array>
#include <cstddef>
#include <optional>

namespace Rurezizer::posix {

struct ToastContent {
    bool silent = false;
    QString imagePath;
    QString line1;
    QString line2;
    QString line3;
    // Empty: no such button.
    std::array<QString, 3> captions;
};

using ToastResultCallback = krel::callback<void(Notification::ToastResult, QString)>;

Notification::ToastResult doShowToast(const ToastContent& content, ToastResultCallback onResult,
                                      krel::string_ref tag);
bool removeToast(krel::string_ref tag);
bool clearToastHistory();

// The tag as the notifications are filed under it: "0" for the empty tag, the SHA-256 digest in
// lowercase hexadecimal for one longer than 64 UTF-16 units, else the tag itself.
QString platformTag(krel::string_ref tag);
// &, < and > as entities, for the markup subset of the notification body.
QString escapeBodyMarkup(const QString& text);

// The bus the toasts go to: by default the session bus, taken when the first toast is shown. Giving
// another (or none, to go back to the default) drops the notifications known so far with their
// callbacks.
void setToastBus(std::optional<QDBusConnection> bus);
// How many toasts, shown or on their way, still hold a result callback.
std::size_t pendingToastCount();
// How many Notify and CloseNotification calls still wait for the server's answer.
std::size_t unansweredToastCallCount();

} // namespace Rurezizer::posix
