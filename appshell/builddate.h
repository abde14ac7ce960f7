#pragma once

// The build date as the windows' titles show it.

#include <QString>

// The compiler's date text ("Dec  4 2026", the day padded with a blank) as "Dec 4 2026".
inline QString buildDateText(const char* compilerDate)
{
    return QString::fromLatin1(compilerDate).simplified();
}
