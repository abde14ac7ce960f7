/*
 * Formats telemetry values as text for the telemetry pages: race times as hh:mm:ss and floats
 * through QString::number.
 */
#include "telemetryformat.h"

#include <QLatin1Char>

namespace zyr::widgets {

QString raceTimeText(std::uint32_t milliseconds)
{
    constexpr std::uint32_t kDayMs = 24U * 60U * 60U * 1000U;
    if (milliseconds >= kDayMs)
        return {};
    const std::uint32_t seconds = milliseconds / 1000U;
    const auto two = [](std::uint32_t v) { return QStringLiteral("%1").arg(v, 2, 10, QLatin1Char('0')); };
    // For example, 3723500 ms gives 3723 s and shows as 01:02:03; the fraction of a second is
    // dropped.
    return two(seconds / 3600U) + QLatin1Char(':') + two(seconds / 60U % 60U) + QLatin1Char(':') + two(seconds % 60U);
}

QString numberText(float value, char format, int precision)
{
    return QString::number(static_cast<double>(value), format, precision);
}

} // namespace zyr::widgets
