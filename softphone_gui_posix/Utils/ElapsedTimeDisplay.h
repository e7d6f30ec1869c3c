// ElapsedTimeDisplay: when a conversation's last event happened, as its row says it: the time of day
// for today (or a time still to come), "yesterday_at_1" with the time for the day before, the date and
// the time for anything older. Days are calendar days of the two times given, so that the answer
// turns at midnight and not 24 hours later.
//
// Thread: the GUI thread.
#pragma once

#include <QDateTime>
#include <QLocale>
#include <QString>

namespace ElapsedTimeDisplay {

// In the process's locale.
QString getTimeText(const QDateTime& eventTime, const QDateTime& now);
QString getTimeText(const QDateTime& eventTime, const QDateTime& now, const QLocale& locale);

} // namespace ElapsedTimeDisplay
