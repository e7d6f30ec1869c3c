// CallLogEntry: one row of the call-log lists, a call (with its recording) or a voicemail that the
// server's call log synchronised. QML knows it as "CallLogEntry" of the module "Tarvento" 1.0. The
// record's fields are constant properties; the entry owns the ContactItemData of its party and carries
// out the row's actions: downloading the media (with an ADPCM probe and then a WAV copy for the system's
// player), playing it there, deleting a voicemail after a confirmation, marking it read, calling back,
// opening a conversation, copying the number.
//
// Media download, by the last result: none or a retryable error (NotFound, TooEarly) starts a download;
// a running or finished download is kept (its handle held) and never repeated; a final error
// (DownloadFailure, Internal) shows the failure notification again instead. A call recording that is
// not found or not there yet fails silently; any other failure is logged and notified (1500 ms).
//
// Destroying the entry releases its download (cancelling it: no callback reaches a gone entry) and
// every other handle it holds (an open confirmation among them). It deletes no file.
//
// What it calls comes from an Environment (the SDK's and the desktop's unless a test puts its own in
// place).
//
// Thread: the GUI thread, which runs the core loop.
#pragma once

#include "Gui/CallLog/CallLogEntryTypes.h"
#include "krel_callback.h"
#include "krel_handle.h"
#include "krel_optional.h"
#include "krel_shared_ptr.h"
#include "krel_variant.h"
#include "shared/CallLog/CallLogMediaDownloadService.h"
#include "shared/CallLog/CallLogService.h"

#include <QDateTime>
#include <QObject>
#include <QString>
#include <QStringList>
#include <QUrl>

#include <cstdint>
#include <functional>
#include <variant>

#include "Gui/CallLog/ContactItemData.h"

class CallLogEntry : public QObject, public krel::enable_handle2_disposer {
    Q_OBJECT
    Q_PROPERTY(qulonglong id READ id CONSTANT)
    Q_PROPERTY(CallLogEntryTypes::Value entryType READ entryType CONSTANT)
    Q_PROPERTY(QString localUri READ localUri CONSTANT)
    Q_PROPERTY(QString remoteUri READ remoteUri CONSTANT)
    Q_PROPERTY(QDateTime timestamp READ timestamp CONSTANT)
    Q_PROPERTY(int duration READ duration CONSTANT)
    Q_PROPERTY(QString direction READ direction CONSTANT)
    Q_PROPERTY(QString result READ result CONSTANT)
    Q_PROPERTY(QString callResultIcon READ callResultIcon CONSTANT)
    Q_PROPERTY(QUrl mediaFileUrl READ mediaFileUrl CONSTANT)
    Q_PROPERTY(QString transcription READ transcription CONSTANT)
    Q_PROPERTY(bool hasVideo READ hasVideo CONSTANT)
    Q_PROPERTY(bool isRead READ isRead CONSTANT)
    Q_PROPERTY(bool canText READ canText CONSTANT)
    Q_PROPERTY(QString deletionUrl READ deletionUrl CONSTANT)
    Q_PROPERTY(bool pendingDeletion READ pendingDeletion CONSTANT)
    Q_PROPERTY(bool pendingMarkAsRead READ pendingMarkAsRead CONSTANT)
    Q_PROPERTY(QString remotePartyName READ remotePartyName CONSTANT)
    Q_PROPERTY(QString voicemailState READ voicemailState CONSTANT)
    Q_PROPERTY(bool needsExternalPlayer READ needsExternalPlayer WRITE set_needsExternalPlayer NOTIFY needsExternalPlayerChanged)
    Q_PROPERTY(QString recordingDownloadUrl READ recordingDownloadUrl CONSTANT)
    Q_PROPERTY(QUrl localMediaUrl READ localMediaUrl WRITE set_localMediaUrl NOTIFY localMediaUrlChanged)
    Q_PROPERTY(bool mediaFileLoading READ mediaFileLoading WRITE set_mediaFileLoading NOTIFY mediaFileLoadingChanged)
    Q_PROPERTY(ContactItemData* contactData READ contactData WRITE setContactData NOTIFY contactDataChanged)

public:
    enum Constants { NullDuration = -1 };
    Q_ENUM(Constants)

    using CallEntry = Rurezizer::CallLog::CallEntry;
    using VoiceMailEntry = Rurezizer::CallLog::VoiceMailEntry;
    using Record = std::variant<std::monostate, CallEntry, VoiceMailEntry>;
    using Error = Rurezizer::CallLog::Error;
    using MediaResult = Rurezizer::CallLog::MediaResult;

    struct Environment {
        krel::weak_ptr<Rurezizer::CallLog::CallLogService> callLog;
        krel::weak_ptr<Rurezizer::CallLog::CallLogMediaDownloadService> downloads;
        // The main window's notification bar, for `displayMs`.
        std::function<void(const QString& text, int displayMs)> showNotification;
        // A confirmation with "ok" (running `confirmed`) and "cancel"; its handle closes it.
        std::function<krel::handle2(const QString& title, const QString& message, std::function<void()> confirmed)>
            confirm;
        std::function<void(const QString& remoteUri)> openConversation;
        std::function<void(const QString& remoteUri)> placeCall;
        // The system's default application for a local file; whether it took it.
        std::function<bool(const QString& path)> openExternally;
        // The program's temporary folder, made when missing.
        std::function<QString()> temporaryFolder;
        // The preference "contactDetailDialActions" (comma-separated).
        std::function<QString()> dialActionsPreference;
        // The identifiers of the dial actions the call handler offers for the party.
        std::function<QStringList(const QString& remoteUri)> offeredDialActions;
    };
    static Environment sdkEnvironment();
    class ScopedEnvironment {
    public:
        explicit ScopedEnvironment(Environment environment);
        ~ScopedEnvironment();

    private:
        Environment _previous;
    };

    explicit CallLogEntry(QObject* parent = nullptr);
    CallLogEntry(std::uint64_t id, Record record);
    ~CallLogEntry() override;

    bool operator==(const CallLogEntry& other) const;

    qulonglong id() const { return _id; }
    CallLogEntryTypes::Value entryType() const;
    QString localUri() const;
    QString remoteUri() const;
    QDateTime timestamp() const;
    int duration() const;
    QString direction() const;
    QString result() const;
    QString callResultIcon() const;
    QUrl mediaFileUrl() const;
    QString transcription() const;
    bool hasVideo() const;
    bool isRead() const;
    bool canText() const;
    QString deletionUrl() const;
    bool pendingDeletion() const;
    bool pendingMarkAsRead() const;
    QString remotePartyName() const;
    QString voicemailState() const;
    bool needsExternalPlayer() const { return _needsExternalPlayer; }
    QString recordingDownloadUrl() const;
    QUrl localMediaUrl() const { return _localMediaUrl; }
    bool mediaFileLoading() const { return _mediaFileLoading; }
    ContactItemData* contactData() const { return _contactData; }
    void setContactData(ContactItemData* data);

    const Record& record() const { return _record; }
    bool downloadHandleHeld() const { return static_cast<bool>(_downloadHandle); }

    // A call entry's recording or a voicemail: the media download's type and the texts it uses.
    bool isCallEntry() const { return std::holds_alternative<CallEntry>(_record); }

    // The media state as one Info entry "CallLog media state" with the reason.
    void logMediaState(const char* reason) const;
    void downloadMediaFile(const QString& url, Rurezizer::CallLog::MediaType type,
                           std::function<void(const QString& path)> onSuccess, std::function<void(Error)> onFailure);

    Q_INVOKABLE void initiateCall();
    Q_INVOKABLE void playMediaFileInNativePlayer();
    Q_INVOKABLE void logPlaybackFailure();
    Q_INVOKABLE void showPlaybackErrorNotification();
    Q_INVOKABLE void sendMessage();
    Q_INVOKABLE void downloadMedia(const QString& mediaFileUrl);
    Q_INVOKABLE void attemptMediaDownload();
    Q_INVOKABLE void markVoiceMailAsRead(qulonglong id);
    Q_INVOKABLE void deleteVoiceMail(qulonglong id);
    Q_INVOKABLE void copyNumber(const QString& number);
    Q_INVOKABLE void addContact(const QString& uri);

Q_SIGNALS:
    void needsExternalPlayerChanged();
    void localMediaUrlChanged();
    void mediaFileLoadingChanged();
    void contactDataChanged();

public Q_SLOTS:
    void set_needsExternalPlayer(bool value);
    void set_localMediaUrl(const QUrl& value);
    void set_mediaFileLoading(bool value);

private:
    void onMediaReady(const QString& path);
    void onMediaFailure(Error error);
    void createWavCopy(const QString& path, std::function<void(const QString&)> onSuccess,
                       std::function<void(Error)> onFailure);
    void showDownloadFailure();

    bool _needsExternalPlayer = false;
    QUrl _localMediaUrl;
    bool _mediaFileLoading = false;
    ContactItemData* _contactData = nullptr;
    std::uint64_t _id = 0;
    Record _record;
    krel::handle2 _downloadHandle;
    krel::optional<MediaResult> _lastDownloadResult;
    Environment _environment;
};
