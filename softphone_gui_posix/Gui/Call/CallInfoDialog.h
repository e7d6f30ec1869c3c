// The call information popup of the in-window call screen: the remote party of a call group (its
// initials or a plain avatar, name, number) and eight figures of the group's first call: signal
// strength as one to five stars, call state, network, codecs, account, jitter, packet loss and round
// trip. It refreshes on every tick of the refresh timer, shown or hidden, hides itself on Escape,
// reports its visibility, and closes (hides) itself when its group is gone or the group's call ends.
//
// Signal strength: a score of the jitter in whole milliseconds divided by 66 (a jitter of a second
// or more counts as none) plus the loss percentage divided by 5, both truncated; below 2 is five
// stars, 2 and 3 four, 4 three, 5 two, 6 and above one. Jitter and round trip show "N/A" where
// there is no figure: a jitter of a second or more, no incoming stream to measure yet, no round-trip
// sample yet.
//
// The call screen that shows a group makes one dialog (its parent), gives it the group through
// setCallGroupId and shows it from its call-information button; the dialog is a popup window of
// its own above that screen.
//
// What it reads of the SDK goes through Environment, so that tests give their own figures.
//
// Thread: the GUI thread.
#pragma once

#include "Rurezizer/Delegates/CallsDelegate.h"
#include "krel_callback.h"
#include "krel_handle.h"
#include "krel_optional.h"
#include "krel_string.h"
#include "shared/Call/CallBase.h"

#include <QWidget>

#include <cstdint>
#include <functional>
#include <set>
#include <vector>

class QFrame;
class QLabel;

class CallInfoDialog : public QWidget, public CallsDelegate, public krel::enable_handle2_disposer {
    Q_OBJECT

public:
    struct Statistics {
        // Network jitter in microseconds; none before the call's media have a source to measure.
        krel::optional<std::int64_t> networkJitterUs;
        // Audio lost or late since the previous statistics refresh.
        std::int32_t lossPercent = 0;
        // Average round trip; -1 before the first sample.
        std::int32_t averageRoundTripMs = -1;
    };
    struct Environment {
        // The group's live calls, the first first.
        std::function<std::vector<CallEventPointer>(const krel::string& groupId)> groupCalls;
        std::function<QString(const krel::string& groupId)> groupStatusText;
        std::function<Call::State::Type(const CallEventPointer&)> callState;
        std::function<Call::NetworkDetails(const CallEventPointer&)> networkDetails;
        std::function<Call::MediaDescriptions(const CallEventPointer&)> mediaStatus;
        std::function<QString(const krel::string& accountId)> accountName;
        std::function<Statistics(const CallEventPointer&)> statistics;
        // The call groups the SDK holds, and the group of a call (empty: none).
        std::function<std::set<krel::string>()> groupIds;
        std::function<krel::string(const CallEventPointer&)> groupOfCall;
        std::function<krel::handle2(krel::callback<void()>)> observeRefreshTicks;
    };
    static Environment sdkEnvironment();

    static constexpr int dialogWidth = 390;
    static constexpr int dialogHeight = 600;

    explicit CallInfoDialog(QWidget* parent = nullptr);
    explicit CallInfoDialog(Environment environment, QWidget* parent = nullptr);
    ~CallInfoDialog() override;

    // Shows the group: its party at once when it has a call, and its figures.
    virtual void setCallGroupId(const krel::string& callGroupId);
    const krel::string& callGroupId() const noexcept { return _callGroupId; }
    void refreshCallInfo();

    // CallsDelegate
    void onCallStateChanged(Call::State::Type state, const CallEventPointer& call) override;

    // The stars for the jitter (none: not measured) and the loss.
    static QString signalStrength(const krel::optional<std::int64_t>& networkJitterUs, std::int32_t lossPercent);
    // The codecs line: the audio codec (both directions' names joined by "/" when they differ), and
    // the video codecs the same way after ", " while video runs; "---" without audio or video.
    static QString codecsText(const Call::MediaDescriptions& media);

    // The value labels by their object names' stems: "signalStrength", "callState", "network",
    // "codecs", "account", "jitter", "packetLoss", "roundTripTime".
    QLabel* indicator(const char* stem) const;
    QLabel* titleLabel() const { return _title; }
    QLabel* numberLabel() const { return _number; }
    QLabel* stateOrDurationLabel() const { return _stateOrDuration; }
    QLabel* initialsLabel() const { return _initials; }
    QWidget* initialsContainer() const { return _initialsContainer; }
    QLabel* avatar() const { return _avatar; }

Q_SIGNALS:
    void visibilityChanged(bool isVisible);

protected:
    bool event(QEvent* event) override;

private:
    void buildForm();
    void updateContactAvatar(const QString& displayName);

    Environment _environment;
    krel::string _callGroupId;
    QFrame* _container = nullptr;
    QLabel* _title = nullptr;
    QLabel* _number = nullptr;
    QLabel* _stateOrDuration = nullptr;
    QLabel* _avatar = nullptr;
    QWidget* _initialsContainer = nullptr;
    QLabel* _initials = nullptr;
};
