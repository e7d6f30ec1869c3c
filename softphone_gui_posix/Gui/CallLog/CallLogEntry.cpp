/*
 * Presents one call log record, a call or a voicemail, to the user interface and carries out the
 * actions on it. The getters look into the record variant and return a neutral value when its kind
 * has no such field. Media runs from attemptMediaDownload through downloadMedia to
 * downloadMediaFile, whose result callback ends in onMediaReady or onMediaFailure, with a detour
 * through createWavCopy for files that need an external player. The retained download handle and
 * the last result decide whether a further attempt asks the service again. Dialogs, notices,
 * downloads and calls go through the environment that the entry copies when it is constructed.
 */
#include "Gui/CallLog/CallLogEntry.h"

#include "Gui/CallLog/ContactItemData.h"
#include "Qt/krel_qt_str_utils.h"
#include "Rurezizer/SoftphoneSDKAppInterface.h"
#include "Rurezizer/Utils/CallUtils/CallUtils.h"
#include "Services/Call/CallManagerService.h"
#include "Utils/CodecTypeDetector.h"
#include "krel_incident.h"
#include "krel_peer_address.h"
#include "krel_uuid.h"
#include "shared/Filesystem/PathService.h"
#include "shared/PreferenceKeys/LibtessaraSharedKeys.h"
#include "shared/SdkServiceHolder.h"
#include "shared/SoftphoneContext.h"

#include <QAbstractButton>
#include <QClipboard>
#include <QPushButton>
#include <QDesktopServices>
#include <QDir>
#include <QFile>
#include <QFileInfo>
#include <QGuiApplication>
#include <QMessageBox>
#include <QPointer>

#include <cerrno>
#include <cstring>

namespace {

using Rurezizer::CallLog::MediaType;

// Built on first use and not at program start. The two service pointers inside are looked up at
// that moment, while the lambdas look up what they need each time they run.
CallLogEntry::Environment& currentEnvironment() {
    static CallLogEntry::Environment environment = CallLogEntry::sdkEnvironment();
    return environment;
}

QString text(const krel::string& value) {
    return krel::qt::to_qstring(value.view());
}

QString optionalText(const krel::optional<krel::string>& value) {
    return value ? text(*value) : QString();
}

// Reduces a URI to the text of its parsed address, so that calls and voicemails hand out remote
// parties in the same form.
QString normalised(const krel::string& uri) {
    return text(krel::generic_peer_address::parse(uri).text);
}

// The length is taken with strlen, so the key must be a null-terminated string.
QString translated(const char* key) {
    return krel::qt::to_qstring(krel::qt::translate(krel::array_const_ref<char>(key, static_cast<std::int32_t>(std::strlen(key)))));
}

constexpr int downloadFailureMs = 1500;
constexpr int playbackNoticeMs = 3000;

} // namespace

CallLogEntry::Environment CallLogEntry::sdkEnvironment() {
    Environment environment;
    // Both services are held weakly: the environment does not extend their life, and each use has
    // to lock the pointer and cope with null.
    environment.callLog = Rurezizer::SdkServiceHolder::get<Rurezizer::CallLog::CallLogService>();
    environment.downloads = Rurezizer::SdkServiceHolder::get<Rurezizer::CallLog::CallLogMediaDownloadService>();
    environment.showNotification = [](const QString& message, int displayMs) {
        Rurezizer::SoftphoneSDKAppInterface* sdk = Rurezizer::SoftphoneSDKAppInterface::current();
        Rurezizer::MainScreenInterface* window = sdk != nullptr ? sdk->window() : nullptr;
        // Without a main window there is nowhere to show the notice; it is logged and dropped, not
        // queued.
        if (window == nullptr) {
            if (auto s = krel::incident::log_warning(KREL_LOCATION))
                s.message("Cannot show notification bar, main application screen does not exist");
            return;
        }
        NotificationBarRequest request;
        request.message = message;
        request.displayTimeMs = displayMs;
        request.position = NotificationBarRequest::Top;
        request.showCompanyAvatar = 1;
        window->showNotificationBar(std::move(request));
    };
    environment.confirm = [](const QString& title, const QString& message, std::function<void()> confirmed) {
        // The box deletes itself when closed, so both the connection and the returned handle may
        // outlive it; QPointer turns null at that point where a plain pointer would dangle.
        QPointer<QMessageBox> box = new QMessageBox(QMessageBox::Question, title, message);
        QPushButton* ok = box->addButton(translated("ok"), QMessageBox::AcceptRole);
        box->addButton(translated("cancel"), QMessageBox::RejectRole);
        box->setAttribute(Qt::WA_DeleteOnClose);
        // Only the ok button leads to the action; a click on cancel arrives here too and is
        // ignored. The callback is captured by value because the answer comes after this function
        // has returned.
        QObject::connect(box, &QMessageBox::buttonClicked, box, [ok, confirmed](QAbstractButton* chosen) {
            if (chosen == static_cast<QAbstractButton*>(ok) && confirmed)
                confirmed();
        });
        // open() does not block, unlike exec(), so the caller gets its handle while the question
        // is still on the screen.
        box->open();
        return krel::make_handle2([box] {
            if (box)
                box->close();
        });
    };
    environment.openConversation = [](const QString& remoteUri) {
        // No conversation screen is part of the program yet.
        if (auto s = krel::incident::log_warning(KREL_LOCATION)) {
            s.message("Unable to get event stream, no conversation screen");
            s.add_field("Recipient", krel::qt::to_string(remoteUri));
        }
    };
    environment.placeCall = [](const QString& remoteUri) {
        // Without a call manager the request has no effect. The call is marked as coming from the
        // server history and uses the default account.
        if (const auto manager = Rurezizer::Calls::callManager())
            manager->initiateCallWithDefaultAccount(remoteUri, CallUtils::CallSource::ServerHistory(),
                                                    Rurezizer::DialAction::Id{krel::string("voiceCall")}, nullptr);
    };
    environment.openExternally = [](const QString& path) { return QDesktopServices::openUrl(QUrl::fromLocalFile(path)); };
    environment.temporaryFolder = [] {
        const auto paths = Rurezizer::SdkServiceHolder::get<Rurezizer::Filesystem::PathService>().lock();
        // An empty result means that there is no usable folder; createWavCopy treats it as a
        // failed copy.
        if (!paths)
            return QString();
        const QString folder = text(paths->getTempPath().to_string());
        // Creates the folder with any missing parents, so that a copy into it does not fail merely
        // because nobody has used it yet.
        QDir().mkpath(folder);
        return folder;
    };
    environment.dialActionsPreference = [] {
        const Rurezizer::Context* context = Rurezizer::Context::currentOrNull();
        // Without a context the preference cannot be read, so a fixed list in the same
        // comma-separated form stands in for it, which canText can split as usual.
        if (context == nullptr)
            return QStringLiteral("voiceCall,videoCall,text,jaxterText");
        return krel::qt::to_qstring(context->sharedKeys().contactDetailDialActions.getStringValue().view());
    };
    // The call handler offers no dial actions per party to the desktop yet.
    environment.offeredDialActions = [](const QString&) { return QStringList(); };
    return environment;
}

// Installs the new environment and keeps the former one for the destructor. Only entries
// constructed during the scope pick it up, since each entry keeps its own copy. Nested scopes must
// end in reverse order, or an older environment would be put back over the wrong one.
CallLogEntry::ScopedEnvironment::ScopedEnvironment(Environment environment)
    : _previous(std::exchange(currentEnvironment(), std::move(environment))) {}

CallLogEntry::ScopedEnvironment::~ScopedEnvironment() {
    currentEnvironment() = std::move(_previous);
}

// This form sets neither record nor contact data; the getters then return their neutral values.
CallLogEntry::CallLogEntry(QObject* parent) : QObject(parent), _environment(currentEnvironment()) {}

CallLogEntry::CallLogEntry(std::uint64_t id, Record record)
    : _id(id), _record(std::move(record)), _environment(currentEnvironment()) {
    // Runs in the body, after the record has been moved in, because remoteUri and remotePartyName
    // both read it.
    setContactData(new ContactItemData(remoteUri(), remotePartyName(), this));
}

CallLogEntry::~CallLogEntry() {
    // Logged before the resets below, since the log reports the handle and the last result.
    // Entries that never touched media stay silent.
    if (_downloadHandle || !_localMediaUrl.isEmpty())
        logMediaState("entry destroyed: releasing download handle");
    _lastDownloadResult.reset();
    // Releasing the handle here cancels a running download while the entry's members are all still
    // alive, so its callbacks cannot meet a half-destroyed entry.
    _downloadHandle.reset();
}

// Equality covers the identity and the record only; download state, local file and contact data do
// not count.
bool CallLogEntry::operator==(const CallLogEntry& other) const {
    return _id == other._id && _record == other._record;
}

// Only missed calls get a type of their own; answered and rejected ones both count as AllCalls.
CallLogEntryTypes::Value CallLogEntry::entryType() const {
    if (const auto* call = std::get_if<CallEntry>(&_record))
        return call->result == CallEntry::Result::Missed ? CallLogEntryTypes::MissedCalls : CallLogEntryTypes::AllCalls;
    if (std::holds_alternative<VoiceMailEntry>(_record))
        return CallLogEntryTypes::VoiceMail;
    // An entry without a record serves no list; it counts with all calls.
    return CallLogEntryTypes::AllCalls;
}

QString CallLogEntry::localUri() const {
    const auto* call = std::get_if<CallEntry>(&_record);
    return call != nullptr ? optionalText(call->localUri) : QString();
}

QString CallLogEntry::remoteUri() const {
    if (const auto* call = std::get_if<CallEntry>(&_record))
        return normalised(call->remoteUri);
    if (const auto* voicemail = std::get_if<VoiceMailEntry>(&_record))
        return normalised(voicemail->fromUri);
    return QString();
}

// Records store whole seconds and Qt wants milliseconds, so 1700000000 becomes 1700000000000,
// which needs the 64-bit type. An entry without a record gives the epoch and not an invalid date.
QDateTime CallLogEntry::timestamp() const {
    std::int64_t seconds = 0;
    if (const auto* call = std::get_if<CallEntry>(&_record))
        seconds = call->timestamp;
    else if (const auto* voicemail = std::get_if<VoiceMailEntry>(&_record))
        seconds = voicemail->time;
    return QDateTime::fromMSecsSinceEpoch(seconds * 1000, Qt::LocalTime);
}

// Converts microseconds to milliseconds and drops the remainder: 2500000 gives 2500 and 1999 gives
// 1. NullDuration marks an unknown duration, which is different from a call that lasted 0.
int CallLogEntry::duration() const {
    if (const auto* call = std::get_if<CallEntry>(&_record))
        return call->durationUs ? static_cast<int>(*call->durationUs / 1000) : NullDuration;
    if (const auto* voicemail = std::get_if<VoiceMailEntry>(&_record))
        return static_cast<int>(voicemail->durationUs / 1000);
    return NullDuration;
}

QString CallLogEntry::direction() const {
    const auto* call = std::get_if<CallEntry>(&_record);
    if (call == nullptr)
        return QString();
    return call->direction == CallEntry::Direction::Outgoing ? QStringLiteral("Outgoing") : QStringLiteral("Incoming");
}

QString CallLogEntry::result() const {
    const auto* call = std::get_if<CallEntry>(&_record);
    if (call == nullptr)
        return QString();
    switch (call->result) {
    case CallEntry::Result::Answered:
        return QStringLiteral("Answered");
    case CallEntry::Result::Missed:
        return QStringLiteral("Missed");
    case CallEntry::Result::Rejected:
        return QStringLiteral("Rejected");
    }
    return QString();
}

// The direction matters for answered calls only; missed and rejected calls share one icon
// whichever way they went.
QString CallLogEntry::callResultIcon() const {
    const auto* call = std::get_if<CallEntry>(&_record);
    if (call == nullptr)
        return QString();
    if (call->result == CallEntry::Result::Answered)
        return call->direction == CallEntry::Direction::Outgoing
                   ? QStringLiteral("asset:/Images/Resources/Images/EventStream/callIndicatorOutgoing.svg")
                   : QStringLiteral("asset:/Images/Resources/Images/EventStream/callIndicatorIncoming.svg");
    return QStringLiteral("asset:/Images/Resources/Images/EventStream/callIndicatorMissed.svg");
}

QUrl CallLogEntry::mediaFileUrl() const {
    const auto* voicemail = std::get_if<VoiceMailEntry>(&_record);
    return voicemail != nullptr && !voicemail->mediaFileUrl.empty() ? QUrl(text(voicemail->mediaFileUrl)) : QUrl();
}

QString CallLogEntry::transcription() const {
    const auto* voicemail = std::get_if<VoiceMailEntry>(&_record);
    return voicemail != nullptr ? optionalText(voicemail->transcription) : QString();
}

bool CallLogEntry::hasVideo() const {
    const auto* voicemail = std::get_if<VoiceMailEntry>(&_record);
    return voicemail != nullptr && voicemail->hasVideo;
}

// Only a voicemail explicitly recorded as unread is unread. Calls count as read, and so does a
// voicemail whose read state is unknown.
bool CallLogEntry::isRead() const {
    const auto* voicemail = std::get_if<VoiceMailEntry>(&_record);
    return voicemail == nullptr || voicemail->isRead.value_or(true);
}

// An action must be both offered for the party and allowed by the preference, and it must be a
// text action. With "voiceCall, text" allowed and "videoCall" and "text" offered, the first is
// skipped as not allowed and the second gives true. An empty offer, which is what the SDK
// environment returns, gives false.
bool CallLogEntry::canText() const {
    const QString preference = _environment.dialActionsPreference ? _environment.dialActionsPreference() : QString();
    QStringList allowed;
    // Trimmed because a list written as "voiceCall, text" would otherwise yield " text", which
    // never equals the offered "text".
    for (const QString& part : preference.split(QLatin1Char(',')))
        allowed.append(part.trimmed());
    const QStringList offered = _environment.offeredDialActions ? _environment.offeredDialActions(remoteUri()) : QStringList();
    for (const QString& action : offered) {
        if (!allowed.contains(action))
            continue;
        if (action == QLatin1String("jaxterText") || action == QLatin1String("text") ||
            action.endsWith(QLatin1String("text"), Qt::CaseInsensitive))
            return true;
    }
    return false;
}

QString CallLogEntry::deletionUrl() const {
    const auto* voicemail = std::get_if<VoiceMailEntry>(&_record);
    return voicemail != nullptr ? optionalText(voicemail->deletionUrl) : QString();
}

bool CallLogEntry::pendingDeletion() const {
    const auto* voicemail = std::get_if<VoiceMailEntry>(&_record);
    return voicemail != nullptr && voicemail->pendingDeletion;
}

bool CallLogEntry::pendingMarkAsRead() const {
    const auto* voicemail = std::get_if<VoiceMailEntry>(&_record);
    return voicemail != nullptr && voicemail->pendingMarkAsRead;
}

QString CallLogEntry::remotePartyName() const {
    if (const auto* call = std::get_if<CallEntry>(&_record))
        return optionalText(call->remotePartyName);
    if (const auto* voicemail = std::get_if<VoiceMailEntry>(&_record))
        return optionalText(voicemail->fromName);
    return QString();
}

// The order sets the priority: a pending deletion hides a pending mark-as-read, and either hides
// the stored read state. An unread voicemail whose marking is under way therefore shows as being
// marked, not as unread.
QString CallLogEntry::voicemailState() const {
    const auto* voicemail = std::get_if<VoiceMailEntry>(&_record);
    if (voicemail == nullptr)
        return QString();
    if (voicemail->pendingDeletion)
        return translated("deleting");
    if (voicemail->pendingMarkAsRead)
        return translated("marking_as_read");
    if (isRead())
        return translated("delivery_message_read");
    return translated("unread");
}

QString CallLogEntry::recordingDownloadUrl() const {
    const auto* call = std::get_if<CallEntry>(&_record);
    return call != nullptr ? optionalText(call->recordingDownloadUrl) : QString();
}

// The entry becomes the parent and so the owner of the new object. The earlier one is not deleted
// here; it only stops being the current one. Null is accepted and leaves the entry without contact
// data.
void CallLogEntry::setContactData(ContactItemData* data) {
    if (data == _contactData)
        return;
    _contactData = data;
    if (data != nullptr)
        data->setParent(this);
    Q_EMIT contactDataChanged();
}

// Like the two setters below, this stores first and signals afterwards, so a slot reads the new
// value, and it stays silent when nothing changes, which keeps bindings from being evaluated
// needlessly.
void CallLogEntry::set_needsExternalPlayer(bool value) {
    if (_needsExternalPlayer == value)
        return;
    _needsExternalPlayer = value;
    Q_EMIT needsExternalPlayerChanged();
}

void CallLogEntry::set_localMediaUrl(const QUrl& value) {
    if (_localMediaUrl == value)
        return;
    _localMediaUrl = value;
    Q_EMIT localMediaUrlChanged();
}

void CallLogEntry::set_mediaFileLoading(bool value) {
    if (_mediaFileLoading == value)
        return;
    _mediaFileLoading = value;
    Q_EMIT mediaFileLoadingChanged();
}

void CallLogEntry::logMediaState(const char* reason) const {
    auto s = krel::incident::log_info(KREL_LOCATION);
    // Leaves before the file is examined, so that a disabled log costs no file system access.
    if (!s)
        return;
    const QString file = _localMediaUrl.toLocalFile();
    const QFileInfo info(file);
    // The URL is empty until a download has succeeded; the checks after this depend on exists, so
    // that a missing file is logged as unreadable with 0 bytes.
    const bool exists = !file.isEmpty() && info.exists();
    s.message("CallLog media state");
    s.add_field("Reason", krel::string_ref(reason));
    s.add_field("Id", _id);
    s.add_field("Call recording", isCallEntry());
    s.add_field("File", krel::qt::to_string(file));
    s.add_field("Exists", exists);
    s.add_field("Readable", exists && info.isReadable());
    s.add_field("Bytes", static_cast<std::int64_t>(exists ? info.size() : 0));
    s.add_field("Expected duration ms", static_cast<std::int64_t>(duration()));
    s.add_field("Downloading", _mediaFileLoading);
    s.add_field("Download handle retained", static_cast<bool>(_downloadHandle));
    // There are two levels: the optional tells whether any download has finished, the result
    // inside it whether that one succeeded.
    s.add_field("Last download succeeded", _lastDownloadResult.has_value() && _lastDownloadResult->has_value());
    s.add_field("External player", _needsExternalPlayer);
    s.add_field("Qt media backend override", krel::qt::to_string(qEnvironmentVariable("QT_MEDIA_BACKEND")));
}

// Decides whether a download makes sense before asking for one. A voicemail's URL must parse as
// valid, while a recording's URL is passed on as it stands. A string that is still null after both
// branches means that the record has nothing to fetch.
void CallLogEntry::attemptMediaDownload() {
    QString url;
    if (const auto* voicemail = std::get_if<VoiceMailEntry>(&_record)) {
        const QUrl parsed(text(voicemail->mediaFileUrl));
        if (!voicemail->mediaFileUrl.empty() && parsed.isValid())
            url = parsed.toString();
    } else if (const auto* call = std::get_if<CallEntry>(&_record)) {
        if (call->recordingDownloadUrl)
            url = text(*call->recordingDownloadUrl);
    }
    if (url.isNull()) {
        logMediaState("download skipped: no URL");
        return;
    }
    if (_lastDownloadResult && _lastDownloadResult->has_error()) {
        const Error error = _lastDownloadResult->error();
        // These two errors are final for this entry: the user gets the notice again and the
        // service is not asked. Other errors, such as NotFound or TooEarly, fall through to a new
        // request, as a recording may turn up later.
        if (error == Error::DownloadFailure() || error == Error::Internal()) {
            logMediaState("download skipped: previous failure");
            showDownloadFailure();
            return;
        }
    }
    downloadMedia(url);
}

// The callbacks capture the bare entry pointer, which holds only because the entry owns the
// download handle and releases it in its destructor.
void CallLogEntry::downloadMedia(const QString& mediaFileUrl) {
    const MediaType type = isCallEntry() ? MediaType::CallRecording : MediaType::VoiceMail;
    downloadMediaFile(
        mediaFileUrl, type, [this](const QString& path) { onMediaReady(path); },
        [this](Error error) { onMediaFailure(error); });
}

void CallLogEntry::downloadMediaFile(const QString& url, MediaType type, std::function<void(const QString&)> onSuccess,
                                     std::function<void(Error)> onFailure) {
    // One handle stands for one download, running or completed. It is kept after success, so a
    // further attempt does not fetch the file again; a failed download gives it up and thereby
    // allows a retry.
    if (_downloadHandle) {
        logMediaState("download skipped: handle retained");
        return;
    }
    logMediaState("download requested");
    set_mediaFileLoading(true);
    const auto downloads = _environment.downloads.lock();
    // The error stored in this branch also makes the next attemptMediaDownload stop early with the
    // failure notice, without coming back here.
    if (!downloads) {
        // No service to ask: a final failure, told like any other.
        _lastDownloadResult = MediaResult(Error::Internal());
        set_mediaFileLoading(false);
        onFailure(Error::Internal());
        return;
    }
    // Every fetch gets a fresh random name, so two downloads, even of the same entry, do not
    // collide on it.
    krel::string name;
    krel::uuid::to_string(name, krel::uuid::random());
    Rurezizer::CallLog::Callbacks callbacks;
    // The download's handle is the entry's: releasing it (the entry's end) cancels the download, so
    // these never reach a gone entry.
    callbacks.onResult = [this, onSuccess, onFailure](const MediaResult& result) {
        // Stored before anything else happens, because the log lines and the check in
        // attemptMediaDownload rely on the latest result.
        _lastDownloadResult = result;
        if (result.has_value()) {
            const QString path = text(result.value().path.to_string());
            if (auto s = krel::incident::log_info(KREL_LOCATION)) {
                s.message("CallLog download completed");
                s.add_field("Id", _id);
                s.add_field("File", krel::qt::to_string(path));
            }
            // Either ADPCM kind is beyond the QML player: the system's player gets a .wav copy.
            if (CodecTypeDetector::detectFile(krel::filesystem2::path(krel::qt::to_string(path).view())))
                createWavCopy(path, onSuccess, onFailure);
            else
                onSuccess(path);
            // Cleared only after the success path has set the local URL, so a view that reacts to
            // the end of loading already finds the file.
            set_mediaFileLoading(false);
            logMediaState("download and codec probe completed");
            return;
        }
        if (auto s = krel::incident::log_warning(KREL_LOCATION)) {
            s.message("CallLog download failed");
            s.add_field("Id", _id);
            s.add_field("Error", result.error().to_string());
        }
        // Has to run before the handle is given up below, since onFailure is captured in the
        // callback that the release destroys.
        onFailure(result.error());
        set_mediaFileLoading(false);
        // Moved out first: the handle's release destroys this callback while it runs.
        krel::handle2 finished = std::move(_downloadHandle);
        (void)finished;
    };
    // Progress can only switch the loading state on, at the start or while the size is unknown;
    // switching it off is left to the result callback. A report of 40 percent changes nothing.
    callbacks.onProgress = [this](const Rurezizer::CallLog::ProgressInfo& progress) {
        if (progress.indeterminate || progress.percentage == 0)
            set_mediaFileLoading(true);
    };
    // The returned handle must be kept: dropping it would cancel the download that has just been
    // started.
    _downloadHandle = downloads->fetchMedia(krel::qt::to_string(url).view(), type, _id, name.view(), std::move(callbacks));
}

// Setting the URL emits localMediaUrlChanged if it differs, which is how a listener learns that
// the media can be played.
void CallLogEntry::onMediaReady(const QString& path) {
    set_localMediaUrl(QUrl::fromLocalFile(path));
}

void CallLogEntry::createWavCopy(const QString& path, std::function<void(const QString&)> onSuccess,
                                 std::function<void(Error)> onFailure) {
    // Set before onSuccess publishes the file, so that whoever reacts to the new URL already knows
    // which player it needs.
    set_needsExternalPlayer(true);
    const QString folder = _environment.temporaryFolder ? _environment.temporaryFolder() : QString();
    const QFileInfo source(path);
    // Only the last suffix is replaced: "msg.01.au" becomes "msg.01.wav". The content is copied
    // byte for byte and not converted.
    const QString target = QDir(folder).filePath(source.completeBaseName() + QLatin1String(".wav"));
    bool copied = !folder.isEmpty();
    if (copied) {
        // The copy replaces a file of its name: it is the same media fetched again.
        QFile::remove(target);
        // QFile::copy refuses to overwrite, so without the removal before it a leftover of the
        // same name would make the copy fail.
        copied = QFile::copy(path, target);
    }
    if (!copied) {
        if (auto s = krel::incident::log_warning(KREL_LOCATION)) {
            s.message("Failed to create WAV copy of voicemail file");
            s.add_field("Error", static_cast<std::int64_t>(errno));
            s.add_field("File", krel::qt::to_string(path));
            s.add_field("Temp", krel::qt::to_string(target));
        }
        onFailure(Error::Internal());
        return;
    }
    onSuccess(target);
}

// A call recording that is not found or not ready yet is an expected case and passes without log
// or notice; attemptMediaDownload does not treat these errors as final either. For a voicemail the
// same errors are reported.
void CallLogEntry::onMediaFailure(Error error) {
    if (isCallEntry() && (error == Error::NotFound() || error == Error::TooEarly()))
        return;
    if (auto s = krel::incident::log_warning(KREL_LOCATION)) {
        s.message(isCallEntry() ? "Download of call recording failed" : "Download of voicemail failed");
        s.add_field("Error", error.to_string());
    }
    showDownloadFailure();
}

void CallLogEntry::showDownloadFailure() {
    if (_environment.showNotification)
        _environment.showNotification(translated(isCallEntry() ? "call_recording_download_failed" : "voice_mail_download_failed"),
                                      downloadFailureMs);
}

void CallLogEntry::logPlaybackFailure() {
    logMediaState("playback failed");
}

void CallLogEntry::showPlaybackErrorNotification() {
    logPlaybackFailure();
    if (_environment.showNotification)
        _environment.showNotification(translated("playback_error"), playbackNoticeMs);
}

void CallLogEntry::playMediaFileInNativePlayer() {
    if (_environment.showNotification)
        _environment.showNotification(translated("playing_voicemail_in_external_player"), playbackNoticeMs);
    // The local URL already points to the .wav copy when one was made, so the system's player gets
    // that file and not the downloaded original.
    if (_environment.openExternally)
        _environment.openExternally(_localMediaUrl.toLocalFile());
}

// Nothing is deleted before the user confirms, and without a confirm function in the environment
// the request is dropped. The id is the caller's and is not compared with the entry's own.
void CallLogEntry::deleteVoiceMail(qulonglong id) {
    if (!_environment.confirm)
        return;
    const QPointer<CallLogEntry> guarded(this);
    // The confirmation captures this weak pointer and the id in place of the entry, so it neither
    // touches the entry later nor keeps the service alive while the question is open.
    const krel::weak_ptr<Rurezizer::CallLog::CallLogService> callLog = _environment.callLog;
    add(_environment.confirm(translated("confirm_deletion"), translated("are_you_sure_you_want_to_delete_this"), [callLog, id] {
        const auto service = callLog.lock();
        if (!service)
            return;
        service->deleteVoiceMail(id, [](const krel::result<void, krel::error_stack>& outcome) {
            // Success needs no action here: the entry's record is not changed by this method, and
            // only a failure is logged.
            if (!outcome.has_error())
                return;
            if (auto s = krel::incident::log_warning(KREL_LOCATION)) {
                s.message("Deletion of voicemail from CallLogService failed");
                s.add_field("Error", outcome.error());
            }
        });
    }));
}

void CallLogEntry::markVoiceMailAsRead(qulonglong id) {
    const auto* voicemail = std::get_if<VoiceMailEntry>(&_record);
    // A request goes out only for a voicemail known to be unread with no marking under way. An
    // unknown read state stops here too, in line with isRead, which counts it as read; this also
    // makes repeated calls harmless once the record shows the request as pending.
    if (voicemail == nullptr || !voicemail->isRead || *voicemail->isRead || voicemail->pendingMarkAsRead)
        return;
    const auto service = _environment.callLog.lock();
    if (!service)
        return;
    // The callback captures nothing, so it may arrive after the entry is gone. The record stays as
    // it is here, whatever the outcome.
    service->markVoiceMailAsRead(id, [](const krel::result<void, krel::error_stack>& outcome) {
        if (!outcome.has_error())
            return;
        if (auto s = krel::incident::log_warning(KREL_LOCATION))
            s.message("Marking voicemail as read failed");
    });
}

void CallLogEntry::sendMessage() {
    // No branded messaging exists in the program: the conversation with the party opens.
    if (_environment.openConversation)
        _environment.openConversation(remoteUri());
}

// The party is passed in the normalised form of remoteUri, which is empty for an entry without a
// record; that case is left to the environment's function.
void CallLogEntry::initiateCall() {
    if (_environment.placeCall)
        _environment.placeCall(remoteUri());
}

void CallLogEntry::copyNumber(const QString& number) {
    // The mode names the regular clipboard, as opposed to the mouse selection that X11 keeps
    // separately.
    QGuiApplication::clipboard()->setText(number, QClipboard::Clipboard);
}

void CallLogEntry::addContact(const QString& uri) {
    // The contact forms are not part of the program yet.
    if (auto s = krel::incident::log_info(KREL_LOCATION)) {
        s.message("Adding a contact is not available");
        s.add_field("Uri", krel::qt::to_string(uri));
    }
}
