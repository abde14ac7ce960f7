#pragma once

#include <QString>
#include <QStringList>

#include <list>
#include <memory>

class QTranslator;

using TranslatorList = std::list<std::shared_ptr<QTranslator>>;

// The languages of the user interface, in the order of the language box.
QStringList languageCodes();
bool isValidLanguageCode(const QString &code);
// The language's own name for itself; the code where none is known.
QString nativeLanguageName(const QString &code);
// The saved "language", by default the system locale's language ("de_DE" gives "de").
QString savedLanguage();

// Installs the Qt translator (when Qt has the language) and the application translator for
// the saved language; returns them in that order.
TranslatorList setupTranslators();

// Removes the installed translators and installs the application translator, then Qt's, for
// code (English where either has no catalogue of it; an unknown code counts as English).
// Returns the code installed.
QString switchTranslators(TranslatorList &translators, QString code);
