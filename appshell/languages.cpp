/*
 * Keeps the interface languages, each language's name for itself and the saved choice, and loads
 * translators for a language. setupTranslators installs a Qt and an application translator once at
 * start; switchTranslators later removes whatever list it is given and installs a new pair. The
 * application keeps only raw pointers to installed translators, so the caller must keep the
 * returned TranslatorList alive while they stay installed.
 */
#include "languages.h"

#include <QLibraryInfo>
#include <QLocale>
#include <QSettings>
#include <QTranslator>
#include <QCoreApplication>

#include <array>
#include <utility>

namespace {

// This is the order of the box; every code here needs an entry in nativeNames, or the box shows
// the bare code.
constexpr auto languageList = "en ru de zh_TW it fr es ro pl ja cs";

const std::array<std::pair<const char *, const char *>, 11> nativeNames{{
    {"en", "English"},
    {"ru", "Русский"},
    {"de", "Deutsch"},
    {"zh_TW", "中國人"},
    {"it", "Italiano"},
    {"fr", "Français"},
    {"es", "Español"},
    {"ro", "Română"},
    {"pl", "Polski"},
    {"ja", "日本語"},
    {"cs", "Čeština"},
}};

} // namespace

QStringList languageCodes()
{
    // One code per blank-separated word, eleven in all.
    return QString::fromLatin1(languageList).split(QLatin1Char(' '));
}

bool isValidLanguageCode(const QString &code)
{
    // Case counts: "zh_tw" is not valid, so it falls back to English wherever this test is used.
    return languageCodes().contains(code, Qt::CaseSensitive);
}

QString nativeLanguageName(const QString &code)
{
    for (const auto &[known, name] : nativeNames) {
        if (code == QLatin1String(known))
            return QString::fromUtf8(name);
    }
    return code;
}

QString savedLanguage()
{
    // Only the part before the first underscore: a system locale "zh_TW" gives "zh", which is not
    // in the list, so setupTranslators uses English for it.
    const QString systemLanguage = QLocale::system().name().section(QLatin1Char('_'), 0, 0);
    return QSettings().value(QStringLiteral("language"), systemLanguage).toString();
}

TranslatorList setupTranslators()
{
    auto qtTranslator = std::make_shared<QTranslator>();
    auto appTranslator = std::make_shared<QTranslator>();

    QString code = savedLanguage();
    if (!isValidLanguageCode(code))
        code = QStringLiteral("en");

    // Unlike switchTranslators, there is no English fallback for Qt's own texts here: without the
    // catalogue nothing is installed for Qt.
    if (qtTranslator->load(QStringLiteral("qtbase_") + code, QLibraryInfo::path(QLibraryInfo::TranslationsPath)))
        QCoreApplication::installTranslator(qtTranslator.get());

    // The application translator is installed even when neither catalogue loaded; it then
    // translates nothing.
    if (!appTranslator->load(QStringLiteral(":/ts/app_") + code + QStringLiteral(".qm")))
        (void)appTranslator->load(QStringLiteral(":/ts/app_en.qm"));
    QCoreApplication::installTranslator(appTranslator.get());

    return {qtTranslator, appTranslator};
}

QString switchTranslators(TranslatorList &translators, QString code)
{
    // Removed before the list lets go of them, so the application is left with no pointer to a
    // destroyed translator.
    for (const auto &translator : translators)
        QCoreApplication::removeTranslator(translator.get());
    translators.clear();
    if (!isValidLanguageCode(code))
        code = QStringLiteral("en");

    auto appTranslator = std::make_shared<QTranslator>();
    auto qtTranslator = std::make_shared<QTranslator>();
    const QString qtTranslations = QLibraryInfo::path(QLibraryInfo::TranslationsPath);
    if (!qtTranslator->load(QStringLiteral("qtbase_") + code, qtTranslations))
        (void)qtTranslator->load(QStringLiteral("qtbase_en"), qtTranslations);
    if (!appTranslator->load(QStringLiteral(":/ts/app_") + code + QStringLiteral(".qm")))
        (void)appTranslator->load(QStringLiteral(":/ts/app_en.qm"));

    // Qt asks the most recently installed translator first, so Qt's catalogue takes precedence
    // over the application's for a text both contain.
    QCoreApplication::installTranslator(appTranslator.get());
    QCoreApplication::installTranslator(qtTranslator.get());
    translators = {appTranslator, qtTranslator};
    return code;
}
