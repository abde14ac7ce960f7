#pragma once

#include "plotview.h"

#include <qcustomplot.h>

#include <QSignalSpy>
#include <QTest>

// Waits until a view's load has ended; true when its plot was built.
inline bool waitForLoad(PlotView& view, int timeoutMs = 60000)
{
    if (view.state() == LogLoader::State::Loading) {
        QSignalSpy finished(&view, &PlotView::loadFinished);
        if (!finished.wait(timeoutMs))
            return false;
    }
    return view.state() == LogLoader::State::Loaded;
}
