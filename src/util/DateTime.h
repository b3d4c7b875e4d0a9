// A calendar date-time value, in UTC or local time. Conversions between the two use the zone's
// offset in force at the moment of the conversion (daylight time included when it is in effect
// now, whatever the value's own date), as the stored files of the system expect.
#pragma once

#include <cstdint>
#include <ctime>

namespace Telvar::Util {

struct DateTime {
    std::uint8_t hour = 0;
    std::uint8_t minute = 0;
    std::uint8_t second = 0;
    std::uint8_t day = 0;
    std::uint8_t month = 0;  // 1-12; 0 is read as January
    std::uint16_t year = 0;  // 1900 or earlier is read as 2000 + year % 100
    std::uint16_t millisecond = 0;
    bool utc = false;

    static DateTime Now(bool utc);

    // A value already in the requested form is returned unchanged; otherwise the millisecond
    // field becomes 0.
    DateTime ToUtc() const;
    DateTime ToLocal() const;

    // Seconds since 1970-01-01 00:00 UTC.
    std::int64_t ToTimeT() const;
    // The local-time value as C calendar fields (month 0-11, year from 1900).
    std::tm ToCalendar() const;
};

}  // namespace Telvar::Util
