#pragma once

#include <QString>
#include <QUrl>

// A position the device could not fix is stored as 2^32.
inline constexpr float kLogNoPosition = 4294967296.0f;

// Where a log was recorded, as the header views of both programs show it. A coordinate that is
// not finite reaches them from files, which store it as null and read it back as NaN.
struct LogPlace {
    bool known = false; // a place to show and to open on the map
    QString text;       // "[ 55.7520; 37.6156 ]", "Unknown" for a coordinate that is not finite,
                        // empty when the device had no fix
};
LogPlace logPlace(float latitude, float longitude);

// The web map address of a known place, each coordinate with 7 decimals of the decimal that its
// stored float stands for (37.62, not the 37.6199989 of the float's exact value); empty for a
// place that is not known. The host is a build setting.
QUrl logMapUrl(float latitude, float longitude);
