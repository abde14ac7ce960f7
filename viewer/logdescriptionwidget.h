#pragma once

#include <nlohmann/json.hpp>

#include <QWidget>

#include <memory>

namespace Ui {
class LogDescriptionWidget;
}

// The viewer's header panel: the log header form filled from a log file's metadata.
class LogDescriptionWidget : public QWidget
{
    Q_OBJECT

public:
    explicit LogDescriptionWidget(QWidget* parent = nullptr);
    ~LogDescriptionWidget() override;

    // Fills the form in order; a missing or mistyped key stops the fill with an error text.
    void showMetadata(const nlohmann::json& metadata);

public slots:
    void openMap();

protected:
    void changeEvent(QEvent* event) override;

private:
    void applyEnglishCorrections();

    float latitude = 0.0f;
    float longitude = 0.0f;
    std::unique_ptr<Ui::LogDescriptionWidget> ui;
};
