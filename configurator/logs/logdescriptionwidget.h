#pragma once

#include "logheader.h"

#include <QString>
#include <QWidget>

#include <memory>

namespace Ui {
class LogDescriptionWidget;
}

// Read-only view of one log header: race time, user, place, settings set and device versions.
class LogDescriptionWidget : public QWidget
{
    Q_OBJECT

public:
    explicit LogDescriptionWidget(QWidget* parent = nullptr);
    ~LogDescriptionWidget() override;

    void setHeader(const LogHeader& header);
    void showError();

public slots:
    void openMap();

protected:
    void changeEvent(QEvent* event) override;

private:
    LogHeader m_header{};
    std::unique_ptr<Ui::LogDescriptionWidget> ui;
};
