// AudioPlayer: the media player that plays or measures recordings and voice messages, with the texts
// of a duration or a playback position: "00:ss" below a minute, "mm:ss" below an hour, "hh:mm:ss"
// from an hour on, every number at least two digits ("100:00:00" for a hundred hours).
//
// Thread: the GUI thread.
#pragma once

#include <QMediaPlayer>
#include <QString>

class AudioPlayer : public QMediaPlayer {
    Q_OBJECT

public:
    explicit AudioPlayer(QObject* parent);

    static void setLocalFile(QMediaPlayer& player, const QString& path);
    static QString formatDuration(qint32 seconds);
    static QString formatDurationMs(qint64 milliseconds);
    static QString getDurationText(const QMediaPlayer& player);
};
