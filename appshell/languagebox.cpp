/*
 * Builds a main window's language selector from languageCodes and hands every text change to the
 * caller's callback. The saved language is selected last, so selecting it already goes through
 * that callback.
 */
#include "languagebox.h"

#include "languages.h"

#include <QAbstractItemView>
#include <QComboBox>
#include <QIcon>
#include <QMainWindow>
#include <QMenuBar>
#include <QStyle>

QComboBox* createLanguageBox(QMainWindow* window, const std::function<void(QComboBox*)>& changeLanguage)
{
    const QStringList codes = languageCodes();
    auto* box = new QComboBox(window);
    box->setObjectName(QStringLiteral("languageBox"));
    box->setSizeAdjustPolicy(QComboBox::AdjustToContents);
    // Room for every entry, eleven with the current list, so the popup shows all of them at once.
    box->setMaxVisibleItems(static_cast<int>(codes.size()));
    for (const QString& code : codes)
        box->addItem(QIcon(QStringLiteral(":/res/") + code + QStringLiteral(".png")), nativeLanguageName(code), code);
    // The popup is as wide as the closed box plus a scroll bar, so a native name keeps its full
    // width even if a scroll bar appears.
    box->view()->setMinimumWidth(box->sizeHint().width() + box->style()->pixelMetric(QStyle::PM_ScrollBarExtent));
    window->menuBar()->setCornerWidget(box, Qt::TopRightCorner);
    QObject::connect(box, &QComboBox::currentTextChanged, window, [box, changeLanguage] { changeLanguage(box); });

    const int saved = box->findText(nativeLanguageName(savedLanguage()));
    if (saved >= 0)
        box->setCurrentIndex(saved);
    return box;
}
