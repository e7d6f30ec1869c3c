import QtQuick
import QtQuick.Controls.Basic
import QtQuick.Layouts
import QtMultimedia
import Qt.labs.platform as Platform
import Tarvento 1.0

// Plays one media file (a call recording or a voicemail). The user of the control decides what a press
// on play does (download first, hand the file to the system's player, or play()); the control pauses
// itself when the program asks media playback to stop (an incoming call, ...).
Page {
    id: root
    padding: 10

    property alias mediaUrl: player.source
    property alias mediaStatus: player.mediaStatus
    readonly property string mediaStatusStr: {
        var names = ["NoMedia", "LoadingMedia", "LoadedMedia", "StalledMedia", "BufferingMedia", "BufferedMedia",
                     "EndOfMedia", "InvalidMedia"];
        return player.mediaStatus >= 0 && player.mediaStatus < names.length ? names[player.mediaStatus]
                                                                             : String(player.mediaStatus);
    }
    property MediaDevices mediaDevices: MediaDevices {}
    property alias audioOutput: output
    property bool hasVideo: false
    property bool loading: false
    property bool shouldAutoPlay: false
    property alias statusText: statusLine.text
    property alias statusColor: statusLine.color
    property alias errorString: player.errorString
    property bool allowDiskDownload: false
    property string diskDownloadFileName: "audio.wav"
    readonly property bool mediaFailed: player.error !== MediaPlayer.NoError || player.mediaStatus === MediaPlayer.InvalidMedia
    readonly property bool mediaLoaded: [MediaPlayer.LoadedMedia, MediaPlayer.BufferingMedia, MediaPlayer.BufferedMedia,
                                         MediaPlayer.StalledMedia, MediaPlayer.EndOfMedia].indexOf(player.mediaStatus) >= 0
    readonly property bool mediaTooShort: mediaLoaded && player.duration > 0 && player.duration < 1000
    readonly property bool canBePlayed: !mediaFailed && player.mediaStatus !== MediaPlayer.NoMedia
                                        && player.seekable && player.source.toString() !== ""
    readonly property bool inError: mediaFailed || mediaTooShort || (mediaLoaded && player.duration === 0)
    readonly property bool inLoading: !mediaFailed && (loading || player.mediaStatus === MediaPlayer.LoadingMedia)

    signal playbackInterrupted(string reason)
    signal playPressed()

    function logState(event) {
        var text = "AudioPlayer"
            + " event[" + event + "]"
            + " source[" + (player.source.toString().indexOf("file:") === 0 ? player.source.toString() : "non-local/empty") + "]"
            + " status[" + mediaStatusStr + "]"
            + " playback[" + player.playbackState + "]"
            + " durationMs[" + player.duration + "]"
            + " positionMs[" + player.position + "]"
            + " seekable[" + player.seekable + "]"
            + " audio[" + player.hasAudio + "]"
            + " video[" + player.hasVideo + "]"
            + " downloading[" + loading + "]"
            + " autoPlay[" + shouldAutoPlay + "]"
            + " error[" + player.error + ": " + player.errorString + "]"
            + " output[" + output.device.description + "]"
            + " muted[" + output.muted + "]"
            + " volume[" + output.volume + "]";
        if (event === "player error")
            krelError(text);
        else
            krelInfo(text);
    }
    function play() {
        logState("play requested");
        player.play();
    }
    // Plays on the output device the calls use: the sound server's device of that name, once Qt
    // Multimedia lists it.
    function useOutputDevice(deviceUid) {
        var outputs = mediaDevices.audioOutputs;
        for (var i = 0; i < outputs.length; ++i) {
            var id = String(outputs[i].id);
            if (id === deviceUid) {
                output.device = outputs[i];
                return true;
            }
        }
        return false;
    }
    function pause() { player.pause(); }
    function stop() { player.stop(); }
    function timeText(ms) {
        var seconds = Math.max(0, Math.floor(ms / 1000));
        var s = seconds % 60;
        return Math.floor(seconds / 60) + ":" + (s < 10 ? "0" : "") + s;
    }

    onLoadingChanged: logState("download state changed")

    MediaPlayer {
        id: player
        audioOutput: AudioOutput {
            id: output
            device: root.mediaDevices.defaultAudioOutput
        }
        videoOutput: videoOutput
        onSourceChanged: root.logState("source changed")
        onMediaStatusChanged: root.logState("media status changed")
        onPlaybackStateChanged: root.logState("playback state changed")
        onDurationChanged: root.logState("duration changed")
        onErrorOccurred: root.logState("player error")
    }

    Connections {
        target: PlaybackControlService
        function onPlaybackInterruptionRequested(reason) {
            krelInfo("playback interruption request received: " + reason);
            root.playbackInterrupted(reason);
            player.pause();
        }
        function onCurrentAudioDeviceChanged(deviceUid) {
            if (!root.useOutputDevice(deviceUid))
                krelWarning("AudioPlayer: no output device " + deviceUid);
        }
    }

    ColumnLayout {
        anchors.left: parent.left
        anchors.right: parent.right
        anchors.top: parent.top
        spacing: 10

        Rectangle {
            Layout.fillWidth: true
            Layout.preferredHeight: 300
            color: "black"
            visible: root.hasVideo && root.mediaUrl.toString() !== ""
            VideoOutput { id: videoOutput; anchors.fill: parent }
        }

        RowLayout {
            Layout.alignment: Qt.AlignHCenter
            Layout.fillWidth: true

            BusyIndicator {
                objectName: "busyIndicator"
                visible: root.inLoading
                running: visible
                Layout.preferredWidth: 38
                Layout.preferredHeight: 38
            }
            CustomButton {
                id: playButton
                objectName: "playButton"
                flat: true
                padding: 0
                spacing: 0
                Layout.preferredWidth: 38
                Layout.preferredHeight: 38
                icon.width: 32
                icon.height: 32
                icon.source: enabled && hovered ? "asset:/Images/Resources/Images/Playback/play_btn_hover.svg"
                                                : "asset:/Images/Resources/Images/Playback/play_btn.svg"
                visible: !root.inLoading && (root.inError || player.playbackState !== MediaPlayer.PlayingState)
                enabled: !root.inError
                onClicked: root.playPressed()
            }
            CustomButton {
                id: pauseButton
                objectName: "pauseButton"
                flat: true
                padding: 0
                spacing: 0
                Layout.preferredWidth: 38
                Layout.preferredHeight: 38
                icon.width: 32
                icon.height: 32
                icon.source: hovered ? "asset:/Images/Resources/Images/Playback/pause_btn_hover.svg"
                                     : "asset:/Images/Resources/Images/Playback/pause_btn.svg"
                visible: !root.inLoading && !root.inError && player.playbackState === MediaPlayer.PlayingState
                enabled: root.canBePlayed
                onClicked: root.pause()
            }
            Slider {
                id: slider
                objectName: "positionSlider"
                Layout.fillWidth: true
                enabled: root.canBePlayed && !root.inError
                from: 0
                to: 1
                value: player.duration > 0 ? player.position / player.duration : 0
                onMoved: player.position = value * player.duration

                ElidedLabel {
                    id: statusLine
                    objectName: "statusLine"
                    anchors.left: parent.left
                    anchors.leftMargin: 8
                    anchors.right: saveButton.left
                    anchors.verticalCenter: parent.bottom
                    anchors.verticalCenterOffset: -6
                    font.bold: false
                    font.italic: true
                    text: root.inLoading ? krelTr(root.loading ? "downloading" : "loading")
                        : root.inError ? (player.duration === 0 && root.mediaLoaded ? krelTr("audio_player_error_loading")
                                          : root.mediaFailed ? krelTr("audio_player_error")
                                          : krelTr("audio_player_error_too_short"))
                        : ""
                    color: root.inError ? "red" : desktopth_color_text_detail_headings
                }
                ToolButton {
                    id: saveButton
                    objectName: "saveButton"
                    width: 24
                    height: 24
                    anchors.right: parent.right
                    anchors.rightMargin: 6
                    anchors.verticalCenter: parent.bottom
                    anchors.verticalCenterOffset: -8
                    visible: root.allowDiskDownload && root.canBePlayed
                    icon.source: "asset:/Images/Resources/Images/StreamEvents/streamEventsDownloadAttachment.svg"
                    icon.color: Qt.rgba(slider.palette.highlight.r, slider.palette.highlight.g, slider.palette.highlight.b, 0.66)
                    ToolTip.visible: hovered
                    ToolTip.text: krelTr("download")
                    onClicked: {
                        saveDialog.currentFile = Platform.StandardPaths.writableLocation(Platform.StandardPaths.DownloadLocation)
                            + "/" + root.diskDownloadFileName;
                        saveDialog.open();
                    }
                }
            }
            Text {
                objectName: "timeText"
                Layout.minimumWidth: 50
                Layout.minimumHeight: 18
                Layout.preferredWidth: 65
                horizontalAlignment: Text.AlignRight
                color: desktopth_color_text_detail_headings
                text: root.mediaUrl, root.timeText(player.position) + " / " + root.timeText(player.duration)
            }
        }
    }

    Platform.FileDialog {
        id: saveDialog
        title: krelTr("save")
        folder: Platform.StandardPaths.writableLocation(Platform.StandardPaths.DownloadLocation)
        fileMode: Platform.FileDialog.SaveFile
        nameFilters: ["Audio files (*.wav)"]
        onAccepted: {
            if (!QmlUtils.copyFile(player.source.toString(), file.toString()))
                krelError("Error saving audio file to " + file);
        }
    }
}
