/*
 * Builds the text for an event's time, choosing the form by the calendar days between the two
 * times, with the default locale when the caller gives none.
 */
#include "Utils/ElapsedTimeDisplay.h"

#include "Qt/krel_qt_str_utils.h"
#include "Qt/krel_qt_string.h"

namespace ElapsedTimeDisplay {

QString getTimeText(const QDateTime& eventTime, const QDateTime& now, const QLocale& locale) {
    // From 23:59 to 00:01 is one day; a future event gives zero or less.
    const qint64 days = eventTime.daysTo(now);
    const QString time = locale.toString(eventTime.time(), QLocale::ShortFormat);
    if (days > 1)
        return locale.toString(eventTime.date(), QLocale::ShortFormat) + QLatin1Char(' ') + time;
    if (days == 1)
        return krel::qt::to_qstring(krel::qt::translate("yesterday_at_1", {time}));
    return time;
}

QString getTimeText(const QDateTime& eventTime, const QDateTime& now) {
    return getTimeText(eventTime, now, QLocale());
}

} // namespace ElapsedTimeDisplay
