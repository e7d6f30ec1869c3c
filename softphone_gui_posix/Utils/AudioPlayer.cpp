/*
 * Sets local files as a player's source and turns seconds, milliseconds or a player's duration
 * into clock text, each form reducing to formatDuration.
 */
#include "Utils/AudioPlayer.h"

#include <QUrl>

AudioPlayer::AudioPlayer(QObject* parent) : QMediaPlayer(parent) {}

void AudioPlayer::setLocalFile(QMediaPlayer& player, const QString& path) {
    player.setSource(QUrl::fromLocalFile(path));
}

QString AudioPlayer::formatDuration(qint32 seconds) {
    const auto two = [](qint64 n) { return QStringLiteral("%1").arg(n, 2, 10, QLatin1Char('0')); };
    if (seconds < 60)
        return QStringLiteral("00:") + two(seconds);
    if (seconds < 3600)
        return two(seconds / 60) + QLatin1Char(':') + two(seconds % 60);
    // For 3725 seconds: 1 hour, 125 / 60 = 2 minutes and 3725 % 60 = 5 seconds, giving "01:02:05".
    const qint64 hours = seconds / 3600;
    return two(hours) + QLatin1Char(':') + two((seconds - 3600 * hours) / 60) + QLatin1Char(':') + two(seconds % 60);
}

QString AudioPlayer::formatDurationMs(qint64 milliseconds) {
    // The division drops the part second, so 1999 ms reads "00:01".
    return formatDuration(static_cast<qint32>(milliseconds / 1000));
}

QString AudioPlayer::getDurationText(const QMediaPlayer& player) {
    return formatDurationMs(player.duration());
}
