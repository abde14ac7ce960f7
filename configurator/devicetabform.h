#pragma once

// The form that both device tabs share: the page list with its two buttons beside a stack of
// pages, one list row per page, and under them what the buttons wrote and what the device did
// not take.

#include <QGridLayout>
#include <QLabel>
#include <QListWidget>
#include <QPushButton>
#include <QScrollArea>
#include <QStackedWidget>
#include <QString>
#include <QWidget>

#include "wheelguard.h"

namespace zyr::configurator {

struct DeviceTabForm {
    QGridLayout* gridLayout = nullptr;
    QListWidget* lwSettingsCategories = nullptr;
    QPushButton* pbSaveSettings = nullptr;
    QPushButton* pbLoadDefaults = nullptr;
    // The stack sits in a scroll area: a page that needs more room than the window gives it
    // scrolls instead of growing the window.
    QScrollArea* saSettingsPage = nullptr;
    QStackedWidget* swSettingsPage = nullptr;
    QLabel* lblWrites = nullptr;

    void setupUi(QWidget* tab);
    // Adds the page to the stack and its row (disabled unless enabled) to the list. The page's
    // editors take the wheel only with the focus: the stack scrolls.
    template <typename Page>
    Page* addPage(const char* objectName, bool enabled)
    {
        auto* page = new Page;
        page->setObjectName(QString::fromLatin1(objectName));
        WheelGuard::guardEditors(page);
        swSettingsPage->addWidget(page);
        auto* item = new QListWidgetItem(lwSettingsCategories);
        if (!enabled)
            item->setFlags(Qt::NoItemFlags);
        return page;
    }
    void enableRow(int row);
    void setRowText(int row, const QString& text);
    void retranslateButtons(const QString& save, const QString& loadDefaults);
};

} // namespace zyr::configurator
