// Start-up translators chosen from the saved language and the system locale, and the
// embedded catalogues.
#include "languages.h"

#include <QCoreApplication>
#include <QDir>
#include <QFileInfo>
#include <QProcess>
#include <QSettings>
#include <QStandardPaths>
#include <QTemporaryDir>
#include <QTest>
#include <QTextStream>
#include <QTranslator>

#include <cstdio>

class TestLanguages : public QObject
{
    Q_OBJECT

private slots:
    // QStandardPaths test mode keeps this process's standard locations apart from the user's own,
    // so nothing the tests write lands in real settings.
    void initTestCase() { QStandardPaths::setTestModeEnabled(true); }
    void validCodes_data();
    void validCodes();
    void embeddedCatalogues();
    void startupTranslators_data();
    void startupTranslators();
};

// The rows cover an exact code, a code with region, a base code whose only catalogue has a region,
// a wrong case of a listed code, an unlisted language, empty input and two codes in one string;
// only exact matches are valid.
void TestLanguages::validCodes_data()
{
    QTest::addColumn<QString>("code");
    QTest::addColumn<bool>("valid");
    QTest::newRow("en") << "en" << true;
    QTest::newRow("zh_TW") << "zh_TW" << true;
    QTest::newRow("cs, the last one") << "cs" << true;
    QTest::newRow("zh") << "zh" << false;
    QTest::newRow("upper case EN") << "EN" << false;
    QTest::newRow("zh_tw") << "zh_tw" << false;
    QTest::newRow("pt") << "pt" << false;
    QTest::newRow("empty") << "" << false;
    QTest::newRow("two codes") << "en ru" << false;
}

void TestLanguages::validCodes()
{
    QFETCH(QString, code);
    QFETCH(bool, valid);
    QCOMPARE(isValidLanguageCode(code), valid);
}

void TestLanguages::embeddedCatalogues()
{
    const QStringList codes = languageCodes();
    // The join fixes the order of the catalogues as well as their set, so adding or reordering a
    // language changes this expected string.
    QCOMPARE(codes.join(QLatin1Char(' ')), QStringLiteral("en ru de zh_TW it fr es ro pl ja cs"));
    for (const QString &code : codes) {
        QTranslator translator;
        // Each listed code must have a compiled catalogue in the resources at :/ts/app_<code>.qm;
        // the code is printed when loading fails.
        QVERIFY2(translator.load(QStringLiteral(":/ts/app_%1.qm").arg(code)), qPrintable(code));
        // The language stored inside the catalogue must equal the code in its file name.
        QCOMPARE(translator.language(), code);
        // Every context is there with its English text (an absent entry translates to "").
        QCOMPARE(translator.translate("MainWindow", "Scanner"), QStringLiteral("Scanner"));
        QCOMPARE(translator.translate("MainWindow", "Devices family"), QStringLiteral("Devices family"));
        QCOMPARE(translator.translate("UpdateController", "An update is in progress. Please try again shortly."),
                 QStringLiteral("An update is in progress. Please try again shortly."));
        QCOMPARE(translator.translate("MainWindow", "No such text"), QString());
        // The texts the two telemetry pages share, each in the page's own context.
        for (const char *context : {"LimiterTelemetryWidget", "FsrLoggerTelemetryWidget"}) {
            for (const char *text : {"Services discovered", "Limiting engaged", "%1 rpm"})
                QCOMPARE(translator.translate(context, text), QString::fromUtf8(text));
        }
    }
}

// Per row: the language written to the settings before start, the LC_ALL the child sees, the
// application catalogue expected, the file name of the Qt translator, and the text Qt's progress
// dialog shows for "Cancel" once that translator is installed.
void TestLanguages::startupTranslators_data()
{
    QTest::addColumn<QString>("saved"); // empty: nothing saved
    QTest::addColumn<QString>("systemLocale");
    QTest::addColumn<QString>("expected");
    QTest::addColumn<QString>("qtFile"); // empty: Qt has no translation of its own
    QTest::addColumn<QString>("qtCancel");

    QTest::newRow("saved de") << "de" << "en_US.UTF-8" << "de" << "qtbase_de.qm" << "Abbrechen";
    QTest::newRow("saved zh_TW") << "zh_TW" << "en_US.UTF-8" << "zh_TW" << "qtbase_zh_TW.qm" << "取消";
    // An invalid saved code does not fall back to the system language: a German system still gets
    // English here.
    QTest::newRow("saved zh, not a language") << "zh" << "de_DE.UTF-8" << "en" << "qtbase_en.qm" << "Cancel";
    QTest::newRow("saved upper-case DE") << "DE" << "de_DE.UTF-8" << "en" << "qtbase_en.qm" << "Cancel";
    QTest::newRow("saved en on a German system") << "en" << "de_DE.UTF-8" << "en" << "qtbase_en.qm" << "Cancel";
    QTest::newRow("nothing saved, German system") << "" << "de_DE.UTF-8" << "de" << "qtbase_de.qm" << "Abbrechen";
    QTest::newRow("nothing saved, Brazilian system") << "" << "pt_BR.UTF-8" << "en" << "qtbase_en.qm" << "Cancel";
    // With nothing saved, a zh_TW system locale still ends in English, while the German and
    // Romanian rows take the system language.
    QTest::newRow("nothing saved, Taiwanese system") << "" << "zh_TW.UTF-8" << "en" << "qtbase_en.qm" << "Cancel";
    // Romanian gets the application catalogue, but the Qt translator has no file, so Qt's own
    // texts stay English.
    QTest::newRow("nothing saved, Romanian system") << "" << "ro_RO.UTF-8" << "ro" << "" << "Cancel";
}

void TestLanguages::startupTranslators()
{
    QFETCH(QString, saved);
    QFETCH(QString, systemLocale);
    QFETCH(QString, expected);
    QFETCH(QString, qtFile);
    QFETCH(QString, qtCancel);

    // A fresh home per row, so a language saved by one row never reaches the next.
    QTemporaryDir home;
    QVERIFY(home.isValid());
    const QString config = home.filePath(QStringLiteral("config"));
    if (!saved.isEmpty()) {
        // The child resolves its settings under XDG_CONFIG_HOME from the organization and
        // application names set in runTranslatorsChild; the file written here must sit at that
        // same path.
        QSettings settings(config + QStringLiteral("/ZYRRacing/Quarvel.conf"), QSettings::IniFormat);
        settings.setValue(QStringLiteral("language"), saved);
    }

    QProcess child;
    QProcessEnvironment environment = QProcessEnvironment::systemEnvironment();
    // With this variable set, main runs runTranslatorsChild instead of the test cases.
    environment.insert(QStringLiteral("ZYR_TRANSLATORS_CHILD"), QStringLiteral("1"));
    environment.insert(QStringLiteral("HOME"), home.path());
    environment.insert(QStringLiteral("XDG_CONFIG_HOME"), config);
    environment.insert(QStringLiteral("LC_ALL"), systemLocale);
    // Removed so a language list inherited from the parent's environment cannot compete with the
    // LC_ALL of the row.
    environment.remove(QStringLiteral("LANGUAGE"));
    child.setProcessEnvironment(environment);
    child.start(QCoreApplication::applicationFilePath(), {});
    QVERIFY(child.waitForFinished(60000));
    QCOMPARE(child.exitCode(), 0);
    // The child prints three lines; a short output fails the row and shows what came out, joined
    // by '|'.
    const QStringList lines = QString::fromUtf8(child.readAllStandardOutput()).split(QLatin1Char('\n'));
    QVERIFY2(lines.size() >= 3, qPrintable(lines.join(QLatin1Char('|'))));

    // The Qt translator first, then the application translator.
    QCOMPARE(lines.at(0), qtFile);
    // The second line is the application translator's resource path, then its language.
    QCOMPARE(lines.at(1), QStringLiteral(":/ts/app_%1.qm %1").arg(expected));
    // Installed: Qt's own texts come out in the language.
    QCOMPARE(lines.at(2), QStringLiteral("cancel=") + qtCancel);

    // The saved value is left as it was, valid or not.
    QSettings after(config + QStringLiteral("/ZYRRacing/Quarvel.conf"), QSettings::IniFormat);
    // Reading the setting back shows setupTranslators rewrote nothing: an invalid code stays, and
    // with nothing saved the value is still absent, which reads as empty.
    QCOMPARE(after.value(QStringLiteral("language")).toString(), saved);
}

// Runs in the child process: it sets the same organization and application names the parent wrote
// settings under, builds the translators and prints the Qt translator's file name, the application
// translator's path and language, and Qt's translation of "Cancel".
static int runTranslatorsChild(int argc, char *argv[])
{
    QCoreApplication app(argc, argv);
    QCoreApplication::setApplicationName(QStringLiteral("Quarvel"));
    QCoreApplication::setOrganizationName(QStringLiteral("ZYRRacing"));
    const TranslatorList translators = setupTranslators();
    QTextStream out(stdout);
    // The first translator is Qt's and the last the application's; only the file name is printed,
    // so the row does not depend on where Qt's translations are installed.
    out << QFileInfo(translators.front()->filePath()).fileName() << '\n';
    out << translators.back()->filePath() << ' ' << translators.back()->language() << '\n';
    // QCoreApplication::translate goes through the installed translators, so this shows they were
    // installed and not only loaded; Qt::endl flushes before the child exits.
    out << "cancel=" << QCoreApplication::translate("QProgressDialog", "Cancel") << Qt::endl;
    return 0;
}

int main(int argc, char *argv[])
{
    if (qEnvironmentVariableIsSet("ZYR_TRANSLATORS_CHILD"))
        return runTranslatorsChild(argc, argv);
    QCoreApplication app(argc, argv);
    TestLanguages test;
    return QTest::qExec(&test, argc, argv);
}

#include "tst_languages.moc"
