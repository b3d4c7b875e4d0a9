/*
 * Tests DateTime conversions under controlled time zones. ZoneGuard sets TZ for the length of one
 * test, so the results do not depend on the host's zone. The checks cover how two-digit years and
 * month zero are normalised, conversion between UTC and local time using the offset in force now,
 * and carrying across a day and year boundary. A last test compares Now with the system clock.
 */
#include "util/DateTime.h"

#include <gtest/gtest.h>

#include <cstdlib>
#include <ctime>
#include <string>

namespace Telvar::Util {
namespace {

// Sets a time zone for one test and restores the previous one.
class ZoneGuard {
public:
    explicit ZoneGuard(const char* zone) {
        const char* old = std::getenv("TZ");
        hadOld = old != nullptr;
        if (old) previous = old;
        // tzset must follow setenv, so that the C library reads the new TZ before the next
        // local-time conversion.
        setenv("TZ", zone, 1);
        tzset();
    }
    ~ZoneGuard() {
        if (hadOld) {
            setenv("TZ", previous.c_str(), 1);
        } else {
            // If TZ was unset before, it is unset again rather than set to an empty value, which
            // would name a different zone.
            unsetenv("TZ");
        }
        tzset();
    }

private:
    bool hadOld = false;
    std::string previous;
};

DateTime Make(int year, int month, int day, int hour, int minute, bool utc) {
    DateTime value;
    value.year = static_cast<std::uint16_t>(year);
    value.month = static_cast<std::uint8_t>(month);
    value.day = static_cast<std::uint8_t>(day);
    value.hour = static_cast<std::uint8_t>(hour);
    value.minute = static_cast<std::uint8_t>(minute);
    // A nonzero millisecond lets the tests see which conversions keep it and which drop it.
    value.millisecond = 500;
    value.utc = utc;
    return value;
}

TEST(DateTime, ShortYearsAndMonthZeroAreNormalised) {
    ZoneGuard zone("UTC0");
    // A two-digit year is read as 2000 plus the year, so 24 and 2024 give the same instant. Month
    // 0 is treated like month 1.
    EXPECT_EQ(Make(24, 1, 1, 0, 0, true).ToTimeT(), 1704067200);
    EXPECT_EQ(Make(2024, 0, 1, 0, 0, true).ToTimeT(), 1704067200);
    EXPECT_EQ(Make(1900, 1, 1, 0, 0, true).ToTimeT(), 946684800);
    std::tm calendar = Make(24, 0, 2, 3, 4, false).ToCalendar();
    EXPECT_EQ(calendar.tm_year, 124);
    EXPECT_EQ(calendar.tm_mon, 0);
    EXPECT_EQ(calendar.tm_mday, 2);
    EXPECT_EQ(calendar.tm_wday, 2);  // 2 January 2024 was a Tuesday
}

TEST(DateTime, ConversionsUseTheOffsetInForceNow) {
    // Daylight time all year: a winter date still gets the daylight shift.
    ZoneGuard zone("XST-1XDT,0/0,J365/25");
    // Skips on systems whose TZ handling does not put this all-year daylight rule in force.
    std::time_t now = std::time(nullptr);
    std::tm probe{};
    localtime_r(&now, &probe);
    if (probe.tm_isdst != 1) GTEST_SKIP() << "permanent daylight zone not supported";

    DateTime winter = Make(2024, 1, 10, 12, 0, true);
    DateTime local = winter.ToLocal();
    EXPECT_FALSE(local.utc);
    // In POSIX form "XST-1" is one hour ahead of UTC, and daylight time adds another hour by
    // default, so 12:00 UTC becomes 14:00.
    EXPECT_EQ(local.hour, 14);
    // ToLocal drops the milliseconds, while ToUtc on a value that is already UTC returns it as it
    // is.
    EXPECT_EQ(local.millisecond, 0);
    DateTime back = local.ToUtc();
    EXPECT_TRUE(back.utc);
    EXPECT_EQ(back.hour, 12);
    EXPECT_EQ(back.day, 10);
    EXPECT_EQ(local.ToTimeT(), winter.ToTimeT());
    EXPECT_EQ(winter.ToTimeT(), 1704888000);
    EXPECT_EQ(winter.ToUtc().millisecond, 500);  // already UTC: unchanged
}

TEST(DateTime, ConversionCrossesDayAndYearBoundaries) {
    ZoneGuard zone("XST-3");
    DateTime late = Make(2023, 12, 31, 22, 30, true).ToLocal();
    EXPECT_EQ(late.year, 2024);
    EXPECT_EQ(late.month, 1);
    EXPECT_EQ(late.day, 1);
    // Three hours ahead of UTC, 22:30 on the last day of 2023 becomes 01:30 the next day, so year,
    // month and day all roll over.
    EXPECT_EQ(late.hour, 1);
    EXPECT_EQ(late.minute, 30);
}

TEST(DateTime, NowAgreesWithTheSystemClock) {
    DateTime now = DateTime::Now(true);
    EXPECT_TRUE(now.utc);
    std::int64_t difference = now.ToTimeT() - static_cast<std::int64_t>(std::time(nullptr));
    // Allows two seconds for the clock to tick between the two readings.
    EXPECT_LE(std::llabs(difference), 2);
    EXPECT_LT(now.millisecond, 1000);
    EXPECT_FALSE(DateTime::Now(false).utc);
}

}  // namespace
}  // namespace Telvar::Util
