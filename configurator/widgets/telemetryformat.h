#pragma once

// Value texts shared by the two telemetry pages.

#include <QString>

#include <cstdint>

namespace zyr::widgets {

// A race time in milliseconds as hh:mm:ss (whole seconds); empty from 24 hours on.
QString raceTimeText(std::uint32_t milliseconds);

// An f32 telemetry value in QString's number format ('f', 'g', ...) and precision.
QString numberText(float value, char format, int precision);

} // namespace zyr::widgets
