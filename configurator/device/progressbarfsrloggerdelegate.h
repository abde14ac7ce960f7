#pragma once

#include "progressbardelegate.h"

// The same bar for an FSR logger column; the main window does not use it.
class ProgressBarFsrLoggerDelegate : public ProgressBarDelegate
{
    Q_OBJECT

public:
    using ProgressBarDelegate::ProgressBarDelegate;
};
