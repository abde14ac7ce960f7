/*
 * Turns a stored latitude and longitude into the place text and the web map address of a log. Both
 * format through storedDecimal, so a coordinate is printed from the shortest decimal that reads
 * back as the float, not from its exact binary value. isKnown decides whether a pair is shown at
 * all.
 */
#include "logposition.h"

#include <QCoreApplication>

#include <array>
#include <charconv>
#include <cmath>

namespace {

bool isKnown(float latitude, float longitude)
{
    return std::isfinite(latitude) && std::isfinite(longitude) && latitude != kLogNoPosition &&
           longitude != kLogNoPosition;
}

// The shortest decimal that reads back as the stored float.
double storedDecimal(float value)
{
    std::array<char, 32> text{};
    const auto written = std::to_chars(text.data(), text.data() + text.size(), value);
    double decimal = 0.0;
    std::from_chars(text.data(), written.ptr, decimal);
    return decimal;
}

} // namespace

LogPlace logPlace(float latitude, float longitude)
{
    // The no-fix marker is tested first, so a pair with one marker and one NaN gives an empty
    // place rather than "Unknown".
    if (latitude == kLogNoPosition || longitude == kLogNoPosition)
        return {};
    if (!isKnown(latitude, longitude))
        return {false, QCoreApplication::translate("LogDescriptionWidget", "Unknown")};
    return {true, QStringLiteral("[ %1; %2 ]")
                      .arg(storedDecimal(latitude), 0, 'f', 4)
                      .arg(storedDecimal(longitude), 0, 'f', 4)};
}

QUrl logMapUrl(float latitude, float longitude)
{
    if (!isKnown(latitude, longitude))
        return {};
    return QUrl(QStringLiteral(ZYR_WEB_MAP_BASE "/maps/@%1,%2,16z?entry=ttu")
                    .arg(storedDecimal(latitude), 0, 'f', 7)
                    .arg(storedDecimal(longitude), 0, 'f', 7),
                QUrl::TolerantMode);
}
