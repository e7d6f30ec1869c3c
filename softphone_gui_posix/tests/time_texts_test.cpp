// When a conversation's last event happened, across midnight and in the future, and the duration
// texts of the players.
#include "Utils/AudioPlayer.h"
#include "Utils/ElapsedTimeDisplay.h"

#include <gtest/gtest.h>

#include <string>

namespace {

// The choice follows calendar dates, not elapsed hours. With now at 00:01 on 10 March, 23:59 on
// the 9th is two minutes back and still yesterday, while 00:00 on the 10th is today. An event on
// the 12th, later than now, gets the bare time as today's events do.
TEST(ElapsedTimeDisplay, TodayYesterdayOrADateByCalendarDays) {
    const QLocale locale(QLocale::English, QLocale::UnitedKingdom);
    const QDateTime now(QDate(2026, 3, 10), QTime(0, 1));
    const struct {
        const char* name;
        QDateTime event;
        std::string expected;
    } cases[] = {
        {"two minutes ago, yesterday", QDateTime(QDate(2026, 3, 9), QTime(23, 59)), "yesterday_at_1"},
        {"today", QDateTime(QDate(2026, 3, 10), QTime(0, 0)), "00:00"},
        {"later than now", QDateTime(QDate(2026, 3, 12), QTime(9, 30)), "09:30"},
        {"two calendar days ago, a day and two minutes", QDateTime(QDate(2026, 3, 8), QTime(23, 59)),
         "08/03/2026 23:59"},
        {"a year ago", QDateTime(QDate(2025, 3, 10), QTime(12, 0)), "10/03/2025 12:00"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        const std::string got = ElapsedTimeDisplay::getTimeText(c.event, now, locale).toStdString();
        // Without a translations service the key stands for its text.
        EXPECT_EQ(got.substr(0, c.expected.size()), c.expected);
        // The row with the key is compared by its first 14 characters only, so text after the key
        // is accepted there. In the other rows trailing text is an error.
        if (c.expected != "yesterday_at_1") {
            EXPECT_EQ(got, c.expected);
        }
    }
}

// The hours field appears from 3600 seconds on and does not wrap at a day: 360000 / 3600 gives
// "100:00:00". 3725 is 3600 + 2 * 60 + 5, hence "01:02:05".
TEST(AudioPlayer, DurationTexts) {
    const std::pair<qint32, const char*> seconds[] = {{0, "00:00"},       {5, "00:05"},       {59, "00:59"},
                                                      {60, "01:00"},      {65, "01:05"},      {3599, "59:59"},
                                                      {3600, "01:00:00"}, {3725, "01:02:05"}, {360000, "100:00:00"}};
    for (const auto& [s, expected] : seconds)
        EXPECT_EQ(AudioPlayer::formatDuration(s).toStdString(), expected) << s;
    // Milliseconds are cut to whole seconds; rounding 1999 would give "00:02".
    EXPECT_EQ(AudioPlayer::formatDurationMs(1999).toStdString(), "00:01");
    EXPECT_EQ(AudioPlayer::formatDurationMs(0).toStdString(), "00:00");
}

} // namespace
