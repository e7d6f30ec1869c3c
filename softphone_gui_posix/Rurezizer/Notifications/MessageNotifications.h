// New-message notifications: when a message arrives that is newer than its conversation's read mark,
// the conversations are examined and the user is told. One conversation with unread incoming messages
// gets a toast naming the sender with the message (one unread) or a count (more), then the text tone;
// several get one summary toast. While the default account's message synchronisation runs, the
// examination is put off in steps of 200 ms, so that a burst of synchronised messages gives one toast.
//
// Unread messages are only counted while the main window has a "messages" tab; without one nothing
// is ever told. A conversation the main window shows in its active window plays the message pop in
// place of a toast.
//
// Toasts are tagged with the conversation's key (the summary with the least recently active of the
// counted ones), so that a later toast of it replaces the earlier. Their buttons: "show" brings the
// program to the front and asks for the conversation (conversationRequested), "mark as read" sets the
// conversation's read mark to now.
//
// Thread: the GUI thread, which runs the core loop too; the delayed examination is a message of that
// loop, cancelled when the object goes.
#pragma once

#include "Services/Tone/TonePlayer.h"
#include "krel_callback.h"
#include "krel_string.h"
#include "shared/EventHistory/Event.h"
#include "shared/EventHistory/EventStream.h"

#include <QObject>
#include <QString>

#include <cstdint>
#include <vector>

namespace Rurezizer {

class MessageNotifications : public QObject {
    Q_OBJECT

public:
    using StreamPointer = EventHistory::StreamPointer;

    // What the examination reads and does; the SDK's unless a test gives its own.
    struct Environment {
        // Whether the main window has a "messages" tab.
        krel::callback<bool()> hasMessagesTab;
        // The default account's message synchronisation is running.
        krel::callback<bool()> defaultAccountSyncing;
        // Every conversation, the most recently active first.
        krel::callback<std::vector<StreamPointer>()> streams;
        // The conversation's incoming, visible, unread messages later than its read mark.
        krel::callback<std::int32_t(const EventHistory::EventStream&)> unreadCount;
        // The conversation's last event, or null.
        krel::callback<EventHistory::Event::Pointer(const EventHistory::EventStream&)> lastEvent;
        krel::callback<QString(const EventHistory::EventStream&)> displayName;
        // False while the conversation is the one the active main window shows.
        krel::callback<bool(const EventHistory::EventStream&)> notificationNeeded;
        krel::callback<void(Tone::ToneType)> playTone;
        // Seconds since 2001.
        krel::callback<double()> now;
        // Runs the examination again after `ms` on the core loop; a test may run it itself.
        krel::callback<void(krel::callback<void()> again, std::int32_t ms)> later;
    };
    static Environment sdkEnvironment(const void* owner);

    explicit MessageNotifications(QObject* parent = nullptr);
    ~MessageNotifications() override;

    void setEnvironment(Environment environment);

    // A new event from the SDK: an incoming message newer than its conversation's read mark starts an
    // examination, unless one is already put off.
    void onNewEvent(const EventHistory::Event::Pointer& event);
    // The examination: nothing, one conversation's toast, or the summary.
    void processNewMessageEvents();
    void notifyUnreadStream(const StreamPointer& stream);

    // A delayed examination is waiting.
    bool checkPending() const noexcept { return _checkPending; }

Q_SIGNALS:
    // A toast's "show": the program is to come to the front with the conversation.
    void conversationRequested(const QString& streamKey);
    // The summary's "show": the program is to come to the front.
    void frontRequested();

private:
    std::int32_t unreadCount(const EventHistory::EventStream& stream) const;

    Environment _environment;
    bool _checkPending = false;
};

} // namespace Rurezizer
