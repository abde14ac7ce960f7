#pragma once

// The pole count boxes of the pages: item i stands for (i + 1) x 2 poles.

// The item of a pole count; -1 for one that none of itemCount items stands for.
inline int poleItem(int poles, int itemCount)
{
    return poles >= 2 && poles <= 2 * itemCount && poles % 2 == 0 ? poles / 2 - 1 : -1;
}

inline int polesOfItem(int index)
{
    return (index + 1) * 2;
}
