// The "{0}" numbered-placeholder formatter: "{index}" or "{index:spec}", the spec being printf
// flags, width and precision (and optionally a conversion letter) or, for a DateTime, an
// strftime pattern. Never fails: malformed placeholders are dropped. Re-entrant.
#pragma once

#include <cstdint>
#include <initializer_list>
#include <string>
#include <string_view>
#include <variant>

#include "util/DateTime.h"

namespace Telvar::Util {

class FormatArgument {
public:
    using Value = std::variant<int, long, long long, unsigned int, unsigned long,
                               unsigned long long, float, double, long double, bool, std::string,
                               std::u16string, DateTime, std::uint8_t, const char*>;

    FormatArgument(int v) : value(v) {}
    FormatArgument(long v) : value(v) {}
    FormatArgument(long long v) : value(v) {}
    FormatArgument(unsigned int v) : value(v) {}
    FormatArgument(unsigned long v) : value(v) {}
    FormatArgument(unsigned long long v) : value(v) {}
    FormatArgument(float v) : value(v) {}
    FormatArgument(double v) : value(v) {}
    FormatArgument(long double v) : value(v) {}
    FormatArgument(bool v) : value(v) {}
    FormatArgument(std::string v) : value(std::move(v)) {}
    FormatArgument(std::string_view v) : value(std::string(v)) {}
    FormatArgument(std::u16string v) : value(std::move(v)) {}
    FormatArgument(const char16_t* v) : value(v ? std::u16string(v) : std::u16string()) {}
    FormatArgument(const DateTime& v) : value(v) {}
    FormatArgument(std::uint8_t v) : value(v) {}
    FormatArgument(const char* v) : value(v) {}

    // The argument converted with a placeholder's spec; at most 8192 bytes.
    std::string Format(std::string_view spec) const;

private:
    Value value;
};

std::string FormatText(std::string_view pattern, std::initializer_list<FormatArgument> arguments);

}  // namespace Telvar::Util
