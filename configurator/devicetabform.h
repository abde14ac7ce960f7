#pragma once

// The form that both device tabs share: the page list with its two buttons beside a stack of
// pages, one list row per page.

#include <QGridLayout>
#include <QListWidget>
#include <QPushButton>
#include <QStackedWidget>
#include <QString>
#include <QWidget>

namespace zyr::configurator {

struct DeviceTabForm {
    QGridLayout* gridLayout = nullptr;
    QListWidget* lwSettingsCategories = nullptr;
    QPushButton* pbSaveSettings = nullptr;
    QPushButton* pbLoadDefaults = nullptr;
    QStackedWidget* swSettingsPage = nullptr;

    void setupUi(QWidget* tab);
    // Adds the page to the stack and its row (disabled unless enabled) to the list.
    template <typename Page>
    Page* addPage(const char* objectName, bool enabled)
    {
        auto* page = new Page;
        page->setObjectName(QString::fromLatin1(objectName));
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
