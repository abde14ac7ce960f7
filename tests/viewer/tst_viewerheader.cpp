/*
 * Exercises LogDescriptionWidget, the panel that turns one log's metadata JSON into read-only text
 * fields, and it also tests ProgressMessageBox. Most tests start from the valid object from
 * goodMetadata, then change one key, fill the panel a second time or pass a malformed document.
 * They read the fields back by object name through findChild. The checks pin the formatting of
 * each field and the cases that show "Unknown" or an empty field. They also check that a failed
 * fill clears what an earlier fill left and disables the map button and the ESC version widgets,
 * and that the map slot hands its URL to QDesktopServices.
 */
#include "viewer/logdescriptionwidget.h"
#include "viewer/progressmessagebox.h"
#include "viewertestutil.h"

#include "logsession.h"

#include <QApplication>
#include <QDesktopServices>
#include <QLabel>
#include <QLineEdit>
#include <QPushButton>
#include <QScopeGuard>
#include <QTest>

using nlohmann::json;

// Registers json as a metatype so that mapOpensTheStoredPlace_data can put json values in QTest
// data columns.
Q_DECLARE_METATYPE(json)

namespace {

// Holds every key the panel reads, with values chosen so that fillsEveryField can compare each
// field with one fixed text. For example, energyRefJ 75600 gives 75600 / 3600 = 21 Wh.
json goodMetadata()
{
    return json{{"userName", "Racer1"},
                {"userRegNum", {{"country", "GB"}, {"num", 42}}},
                {"latitude", 55.752},
                {"longitude", 37.6156},
                {"date", 0x14122400u},
                {"time", 0x10304500u},
                {"settSetName", "Wet"},
                {"settingsSet", 3},
                {"motorPoles", 14},
                {"energyRefJ", 75600},
                {"loggerFreqHz", 50},
                {"hwVersion", 0x1103},
                {"fwVersion", 0x0205},
                {"blVersion", 0x0101},
                {"escVersion", 0x0302}};
}

} // namespace

class TestViewerHeader : public QObject
{
    Q_OBJECT

private slots:
    void fillsEveryField();
    void fieldVariants_data();
    void fieldVariants();
    void eachFillShowsOnlyItsFile_data();
    void eachFillShowsOnlyItsFile();
    void wrongKindsFailTheFill_data();
    void wrongKindsFailTheFill();
    void mapOpensTheStoredPlace_data();
    void mapOpensTheStoredPlace();
    void englishLabelsAreMended();
    void progressBoxIsModalToItsWindow();

private:
    // Both helpers dereference the result of findChild without a check, so an object name that is
    // missing from the widget crashes the test instead of failing a comparison.
    static QString text(const LogDescriptionWidget& w, const char* name)
    {
        return w.findChild<QLineEdit*>(QLatin1String(name))->text();
    }
    static bool enabled(const LogDescriptionWidget& w, const char* name)
    {
        return w.findChild<QWidget*>(QLatin1String(name))->isEnabled();
    }
};

void TestViewerHeader::fillsEveryField()
{
    LogDescriptionWidget w;
    w.showMetadata(goodMetadata());
    QCOMPARE(text(w, "leUser"), QStringLiteral("Racer1 [GB-42]"));
    QCOMPARE(text(w, "leCoordinates"), QStringLiteral("[ 55.7520; 37.6156 ]"));
    QVERIFY(enabled(w, "pbOpenMap"));
    QCOMPARE(text(w, "leCreatedAt"), QDateTime(QDate(2024, 12, 14), QTime(10, 30, 45)).toString(Qt::TextDate));
    QCOMPARE(text(w, "leSettings"), QStringLiteral("Wet"));
    QCOMPARE(text(w, "leMotorPoles"), QStringLiteral("14"));
    QCOMPARE(text(w, "leEnergyRefj"), QStringLiteral("21 Wh"));
    QCOMPARE(text(w, "leLogFreqHZ"), QStringLiteral("50 Hz"));
    QCOMPARE(text(w, "leHWVersion"), QStringLiteral("17.0.3"));
    QCOMPARE(text(w, "leFwVersion"), QStringLiteral("2.5"));
    QCOMPARE(text(w, "leBootloaderVersion"), QStringLiteral("1.1"));
    QCOMPARE(text(w, "leEscVersion"), QStringLiteral("3.2"));
    QVERIFY(enabled(w, "leEscVersion"));
    QVERIFY(enabled(w, "lblESCVersion"));
}

void TestViewerHeader::fieldVariants_data()
{
    QTest::addColumn<QString>("key");
    QTest::addColumn<QVariant>("value");
    QTest::addColumn<QString>("field");
    QTest::addColumn<QString>("expected");

    // 4294967296.0 is 2^32. This row expects it to leave leCoordinates empty with the map
    // disabled, while a null coordinate shows "Unknown" instead.
    QTest::newRow("no position") << "latitude" << QVariant(4294967296.0) << "leCoordinates" << QString();
    // The log writer stores a coordinate that is not finite as null.
    QTest::newRow("latitude null") << "latitude" << QVariant() << "leCoordinates" << "Unknown";
    QTest::newRow("longitude null") << "longitude" << QVariant() << "leCoordinates" << "Unknown";
    // A zero date is not shown as a date; the field reads "Unknown".
    QTest::newRow("no date") << "date" << QVariant(0) << "leCreatedAt" << "Unknown";
    // 3599 J is just under 3600 J, and the expected "0 Wh" shows that the value is cut toward
    // zero, not rounded to 1.
    QTest::newRow("energy below one Wh") << "energyRefJ" << QVariant(3599) << "leEnergyRefj" << "0 Wh";
    // 4294963696 is 2^32 − 3600. Read as a signed 32-bit word it is −3600 J, which gives −1 Wh.
    QTest::newRow("energy as signed word") << "energyRefJ" << QVariant(4294963696.0) << "leEnergyRefj" << "-1 Wh";
    // With this hwVersion the ESC version field must stay empty, and fieldVariants also checks
    // that both ESC widgets are disabled.
    QTest::newRow("no motor controller") << "hwVersion" << QVariant(0x0FFF) << "leEscVersion" << QString();
    // 14.9 must show as 14, so a float in an integer field is truncated and not rounded.
    QTest::newRow("float read as integer") << "motorPoles" << QVariant(14.9) << "leMotorPoles" << "14";
}

void TestViewerHeader::fieldVariants()
{
    QFETCH(QString, key);
    QFETCH(QVariant, value);
    QFETCH(QString, field);
    QFETCH(QString, expected);
    LogDescriptionWidget w;
    json m = goodMetadata();
    // Converts the QVariant into json by kind: an invalid QVariant becomes json null, a double
    // stays a double, and anything else becomes an integer. This lets each data row control which
    // JSON type the widget sees.
    m[key.toStdString()] = !value.isValid()                      ? json()
                           : value.typeId() == QMetaType::Double ? json(value.toDouble())
                                                                 : json(value.toLongLong());
    w.showMetadata(m);
    QCOMPARE(text(w, qPrintable(field)), expected);
    // An unchanged user field proves that the row's one change did not fail the whole fill.
    QCOMPARE(text(w, "leUser"), QStringLiteral("Racer1 [GB-42]"));
    if (field == QLatin1String("leCoordinates")) {
        // Only coordinates shown in brackets enable both the map button and the coordinates field;
        // "Unknown" and an empty field leave both disabled.
        const bool place = expected.startsWith(u'[');
        QCOMPARE(enabled(w, "pbOpenMap"), place);
        QCOMPARE(enabled(w, "leCoordinates"), place);
    }
    if (key == QLatin1String("hwVersion"))
        QVERIFY(!enabled(w, "leEscVersion") && !enabled(w, "lblESCVersion"));
}

// Each row removes one key from a second metadata object. Fields listed as filled must show that
// second file's values, and fields listed as empty must be cleared, not keep the text of the first
// fill.
void TestViewerHeader::eachFillShowsOnlyItsFile_data()
{
    QTest::addColumn<QString>("missing");
    QTest::addColumn<QStringList>("filled");
    QTest::addColumn<QStringList>("empty");
    const QStringList afterPoles{"leMotorPoles", "leEnergyRefj", "leLogFreqHZ", "leHWVersion",
                                 "leFwVersion",  "leBootloaderVersion", "leEscVersion"};
    QTest::newRow("without motor poles") << "motorPoles" << QStringList{"leCoordinates", "leCreatedAt", "leSettings"}
                                         << afterPoles;
    QTest::newRow("without a position") << "longitude" << QStringList{}
                                        << QStringList{"leCoordinates", "leCreatedAt", "leSettings"} + afterPoles;
    QTest::newRow("without versions") << "fwVersion"
                                      << QStringList{"leCoordinates", "leSettings", "leMotorPoles", "leHWVersion"}
                                      << QStringList{"leFwVersion", "leBootloaderVersion", "leEscVersion"};
}

void TestViewerHeader::eachFillShowsOnlyItsFile()
{
    QFETCH(QString, missing);
    QFETCH(QStringList, filled);
    QFETCH(QStringList, empty);
    LogDescriptionWidget w;
    w.showMetadata(goodMetadata());
    QVERIFY(enabled(w, "pbOpenMap"));
    QVERIFY(enabled(w, "leEscVersion"));

    json second = goodMetadata();
    second.erase(missing.toStdString());
    // "Dry" and latitude 1.5 differ from the first fill, so a filled field can be told apart from
    // text left over from it.
    second["settSetName"] = "Dry";
    second["latitude"] = 1.5;
    w.showMetadata(second);
    // A removed key fails the fill as a whole: the user field shows the error text even though
    // some other fields are still filled.
    QCOMPARE(text(w, "leUser"), QStringLiteral("File is corrupted or unsupported"));
    for (const QString& field : filled)
        QVERIFY2(!text(w, qPrintable(field)).isEmpty(), qPrintable(field));
    for (const QString& field : empty)
        QVERIFY2(text(w, qPrintable(field)).isEmpty(), qPrintable(field + QStringLiteral(": ") + text(w, qPrintable(field))));
    if (filled.contains(QStringLiteral("leSettings")))
        QCOMPARE(text(w, "leSettings"), QStringLiteral("Dry"));
    // The map button follows the coordinates field, so it is enabled only when the row fills that
    // field.
    QCOMPARE(enabled(w, "pbOpenMap"), filled.contains(QStringLiteral("leCoordinates")));
    // After a failed fill the ESC widgets are disabled even though hwVersion is still present.
    QVERIFY(!enabled(w, "leEscVersion"));
    QVERIFY(!enabled(w, "lblESCVersion"));
}

// Each row is a document that parses as JSON but holds the wrong kind or range of value. The rows
// are a registration number given as a string, an array where an object belongs, a latitude of
// 1e39 (beyond the float maximum of about 3.4e38), and a boolean longitude.
void TestViewerHeader::wrongKindsFailTheFill_data()
{
    QTest::addColumn<QByteArray>("metadata");
    json wrongType = goodMetadata();
    wrongType["userRegNum"]["num"] = "42";
    QTest::newRow("a string where a number belongs") << QByteArray::fromStdString(wrongType.dump());
    QTest::newRow("no object at all") << QByteArray("[]");
    json farAway = goodMetadata();
    farAway["latitude"] = 1e39;
    QTest::newRow("latitude beyond the float range") << QByteArray::fromStdString(farAway.dump());
    json flag = goodMetadata();
    flag["longitude"] = true;
    QTest::newRow("longitude a boolean") << QByteArray::fromStdString(flag.dump());
}

void TestViewerHeader::wrongKindsFailTheFill()
{
    QFETCH(QByteArray, metadata);
    LogDescriptionWidget w;
    // Filling goodMetadata first means the checks show that the failed fill cleared leSettings and
    // disabled the map. Without it, those fields would simply be empty from construction.
    w.showMetadata(goodMetadata());
    w.showMetadata(json::parse(metadata.toStdString()));
    QCOMPARE(text(w, "leUser"), QStringLiteral("File is corrupted or unsupported"));
    QVERIFY(text(w, "leSettings").isEmpty());
    QVERIFY(!enabled(w, "pbOpenMap"));
}

void TestViewerHeader::mapOpensTheStoredPlace_data()
{
    QTest::addColumn<json>("latitude");
    QTest::addColumn<json>("longitude");
    QTest::addColumn<QString>("path"); // empty: no map
    // The file holds the float's exact value; the map gets the decimal it stands for.
    QTest::newRow("stored decimals") << json(static_cast<double>(55.752f)) << json(static_cast<double>(37.6156f))
                                     << "/maps/@55.7520000,37.6156000,16z";
    QTest::newRow("two decimals") << json(static_cast<double>(55.75f)) << json(static_cast<double>(37.62f))
                                  << "/maps/@55.7500000,37.6200000,16z";
    QTest::newRow("southern and western") << json(static_cast<double>(-33.8568f)) << json(static_cast<double>(-151.2153f))
                                          << "/maps/@-33.8568000,-151.2153000,16z";
    // A null in either coordinate, or 2^32 as the latitude, gives an empty path, meaning no URL
    // may be opened.
    QTest::newRow("latitude null") << json() << json(12.5) << "";
    QTest::newRow("longitude null") << json(45.0) << json() << "";
    QTest::newRow("no position") << json(4294967296.0) << json(12.5) << "";
}

void TestViewerHeader::mapOpensTheStoredPlace()
{
    QFETCH(json, latitude);
    QFETCH(json, longitude);
    QFETCH(QString, path);
    // UrlSink collects the https URLs that QDesktopServices is asked to open, so no browser
    // starts. The scope guard unregisters the handler even when a QCOMPARE returns early.
    UrlSink sink;
    QDesktopServices::setUrlHandler(QStringLiteral("https"), &sink, "open");
    const auto unset = qScopeGuard([] { QDesktopServices::unsetUrlHandler(QStringLiteral("https")); });
    LogDescriptionWidget w;
    json m = goodMetadata();
    m["latitude"] = latitude;
    m["longitude"] = longitude;
    w.showMetadata(m);
    QCOMPARE(text(w, "leUser"), QStringLiteral("Racer1 [GB-42]"));
    QCOMPARE(enabled(w, "pbOpenMap"), !path.isEmpty());
    // The click reaches openMap only while the button is enabled.
    QTest::mouseClick(w.findChild<QPushButton*>(QStringLiteral("pbOpenMap")), Qt::LeftButton);
    // Called past the disabled button, the slot still opens no map without a place.
    QVERIFY(QMetaObject::invokeMethod(&w, "openMap"));

    // A place gives two URLs, one from the click and one from the direct call. Without a place
    // both must open nothing.
    QCOMPARE(sink.urls.size(), path.isEmpty() ? 0 : 2);
    for (const QUrl& url : sink.urls)
        QCOMPARE(url.toString(), QStringLiteral(ZYR_WEB_MAP_BASE) + path + QStringLiteral("?entry=ttu"));
}

void TestViewerHeader::englishLabelsAreMended()
{
    LogDescriptionWidget w;
    QStringList texts;
    // Collects the text of every QLabel in the widget, so the check does not depend on any one
    // label's object name.
    for (const QLabel* label : w.findChildren<QLabel*>())
        texts << label->text();
    QVERIFY(texts.contains(QStringLiteral("Bootloader version:")));
    QVERIFY(texts.contains(QStringLiteral("ESC fw version:")));
    // The misspelled label text must not appear anywhere.
    QVERIFY(!texts.contains(QStringLiteral("Booloader version:")));
}

void TestViewerHeader::progressBoxIsModalToItsWindow()
{
    QWidget window;
    window.show();
    // Constructing the box with a parent is enough to show it; no show() call comes before the
    // checks.
    ProgressMessageBox box(&window);
    QVERIFY(box.isVisible());
    QCOMPARE(box.windowModality(), Qt::WindowModal);
    QVERIFY(box.isWindow());
    QVERIFY(box.minimumWidth() >= 360);
    // No close button hint, so the title bar offers no way to dismiss the box during a load.
    QVERIFY(!(box.windowFlags() & Qt::WindowCloseButtonHint));
    // As the active modal widget, the box blocks input to its parent window while it is up.
    QCOMPARE(QApplication::activeModalWidget(), &box);
    // The range and value setters behave like a progress bar's: the values given are read back
    // unchanged.
    box.setMaximum(1000);
    box.setValue(250);
    QCOMPARE(box.value(), 250);
    QCOMPARE(box.maximum(), 1000);
}

QTEST_MAIN(TestViewerHeader)
#include "tst_viewerheader.moc"
