/*
 * Converts between the struct's fields and seconds by reading the fields as UTC through timegm and
 * then shifting by the zone offset in force now, taken from tm_gmtoff of localtime_r. Now goes the
 * other way, through gmtime_r or localtime_r.
 */
#include "util/DateTime.h"

#include <sys/time.h>

namespace Telvar::Util {

namespace {

// Seconds east of UTC in force now (daylight time included when in effect now).
std::int64_t CurrentZoneOffset() {
    std::time_t now = std::time(nullptr);
    std::tm local{};
    if (!localtime_r(&now, &local)) return 0;
    return local.tm_gmtoff;
}

int NormalisedYear(std::uint16_t year) {
    // Example: 24 becomes 2024, 1900 becomes 2000, and 1901 stays 1901.
    return year <= 1900 ? 2000 + year % 100 : year;
}

std::tm Fields(const DateTime& value) {
    std::tm fields{};
    fields.tm_year = NormalisedYear(value.year) - 1900;
    fields.tm_mon = value.month == 0 ? 0 : value.month - 1;
    fields.tm_mday = value.day;
    fields.tm_hour = value.hour;
    fields.tm_min = value.minute;
    fields.tm_sec = value.second;
    return fields;
}

// The value's fields read as if they were UTC.
std::int64_t FieldSeconds(const DateTime& value) {
    std::tm fields = Fields(value);
    return timegm(&fields);
}

DateTime FromSeconds(std::int64_t seconds, bool utc) {
    std::time_t t = static_cast<std::time_t>(seconds);
    std::tm fields{};
    gmtime_r(&t, &fields);
    DateTime value;
    value.hour = static_cast<std::uint8_t>(fields.tm_hour);
    value.minute = static_cast<std::uint8_t>(fields.tm_min);
    value.second = static_cast<std::uint8_t>(fields.tm_sec);
    value.day = static_cast<std::uint8_t>(fields.tm_mday);
    value.month = static_cast<std::uint8_t>(fields.tm_mon + 1);
    value.year = static_cast<std::uint16_t>(fields.tm_year + 1900);
    value.utc = utc;
    return value;
}

}  // namespace

DateTime DateTime::Now(bool utc) {
    timeval now{};
    gettimeofday(&now, nullptr);
    std::tm fields{};
    if (utc) {
        gmtime_r(&now.tv_sec, &fields);
    } else {
        localtime_r(&now.tv_sec, &fields);
    }
    // The local fields are read back through timegm, so FromSeconds reproduces them unchanged
    // rather than shifting them.
    DateTime value = FromSeconds(timegm(&fields), utc);
    value.millisecond = static_cast<std::uint16_t>(now.tv_usec / 1000);
    return value;
}

DateTime DateTime::ToUtc() const {
    if (utc) return *this;
    // FromSeconds leaves millisecond at 0, which is why a converted value loses it.
    return FromSeconds(FieldSeconds(*this) - CurrentZoneOffset(), true);
}

DateTime DateTime::ToLocal() const {
    if (!utc) return *this;
    return FromSeconds(FieldSeconds(*this) + CurrentZoneOffset(), false);
}

std::int64_t DateTime::ToTimeT() const {
    // Example: local 12:00 in a zone at +3600 gives the seconds of 12:00 UTC minus 3600, which is
    // 11:00 UTC.
    return FieldSeconds(ToLocal()) - CurrentZoneOffset();
}

std::tm DateTime::ToCalendar() const {
    std::tm fields = Fields(ToLocal());
    timegm(&fields);  // fills the week day and the day of the year
    std::time_t now = std::time(nullptr);
    std::tm current{};
    localtime_r(&now, &current);
    // The zone fields are taken from the current moment, matching the offset that ToLocal used.
    fields.tm_isdst = current.tm_isdst;
    fields.tm_gmtoff = current.tm_gmtoff;
    fields.tm_zone = current.tm_zone;
    return fields;
}

}  // namespace Telvar::Util
