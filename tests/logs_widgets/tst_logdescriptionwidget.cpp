// The log header view: every field from a header, the error state and the map address.

#include "logdescriptionwidget.h"

#include <QApplication>
#include <QDesktopServices>
#include <QLabel>
#include <QEvent>
#include <QLineEdit>
#include <QPushButton>
#include <QTest>

#include <limits>

// Registers LogHeader with the meta-type system, so variations_data can make it a QTest data
// column and QFETCH can take it back out.
Q_DECLARE_METATYPE(LogHeader)

namespace {

// The marker the widget reads as "no position at all". The rows below expect empty coordinate text
// and a disabled map button for it, while NaN or infinity gives "Unknown".
constexpr float kNoPosition = 4294967296.0f;

// A header with every field set. fillsEveryField pins the text each one gives, and the data rows
// start from it and change one field at a time.
LogHeader sampleHeader()
{
    // Value-initialised, so any field not set below is zero rather than leftover stack bytes.
    LogHeader h{};
    h.date = 0x14122400;
    h.time = 0x10304500;
    h.latitude = 55.752f;
    h.longitude = 37.6156f;
    h.hwVersion = 0x1103;
    h.fwVersion = 0x0205;
    h.blVersion = 0x0103;
    h.escVersion = 0x0A0B;
    // setLogText writes into the header's fixed text fields. The row "texts filling their fields"
    // gives 40 characters where only 32 are shown.
    setLogText(h.userName, "Racer1");
    setLogText(h.country, "GB");
    h.num = 42;
    // In joules: fillsEveryField expects "21 Wh", since 75600 / 3600 = 21.
    h.energyRefJ = 75600;
    setLogText(h.settSetName, "Final");
    h.settingsSet = 3;
    h.motorPoles = 14;
    h.loggerFreqHz = 25;
    return h;
}

// Receives the addresses that the widget hands to the desktop services.
class UrlSink : public QObject
{
    Q_OBJECT
public:
    // Every address the widget opened, in order, so a test can count them and check each one.
    QList<QUrl> urls;
public slots:
    // A slot because QDesktopServices::setUrlHandler calls the handler by its method name
    // ("open").
    void open(const QUrl& url) { urls.append(url); }
};

} // namespace

class TestLogDescriptionWidget : public QObject
{
    Q_OBJECT

private:
    // If no line edit has the name, this returns a text naming it. A renamed field then fails
    // QCOMPARE with a readable value instead of crashing on a null pointer.
    static QString field(const LogDescriptionWidget& w, const char* name)
    {
        auto* edit = w.findChild<QLineEdit*>(QLatin1String(name));
        return edit ? edit->text() : QStringLiteral("<missing %1>").arg(QLatin1String(name));
    }
    // A widget that is missing counts as disabled.
    static bool enabled(const LogDescriptionWidget& w, const char* name)
    {
        auto* widget = w.findChild<QWidget*>(QLatin1String(name));
        return widget && widget->isEnabled();
    }

private slots:
    // Before any header is set, no field holds text, no field can be edited, and the coordinate,
    // map and motor controller widgets are disabled.
    void startsEmptyWithPositionAndEscRowDisabled()
    {
        LogDescriptionWidget w;
        // Eleven read-only edits: a field added to or dropped from the widget changes this count.
        QCOMPARE(w.findChildren<QLineEdit*>().size(), 11);
        for (QLineEdit* edit : w.findChildren<QLineEdit*>()) {
            QVERIFY(edit->isReadOnly());
            QVERIFY(edit->text().isEmpty());
        }
        QVERIFY(!enabled(w, "leCoordinates"));
        QVERIFY(!enabled(w, "pbOpenMap"));
        QVERIFY(!enabled(w, "lblESCVersion"));
        QVERIFY(!enabled(w, "leEscVersion"));
        // The map button shows the Unicode world-map symbol (U+1F5FA) rather than a word.
        QCOMPARE(w.findChild<QPushButton*>(QStringLiteral("pbOpenMap"))->text(), QString::fromUcs4(U"\U0001F5FA"));
    }

    void fillsEveryField()
    {
        LogDescriptionWidget w;
        w.setHeader(sampleHeader());
        // The name is followed by country and number, and the number is padded to four digits (42
        // becomes "0042"). The five-digit row shows a longer number kept whole.
        QCOMPARE(field(w, "leUser"), QStringLiteral("Racer1 [GB-0042]"));
        QCOMPARE(field(w, "leCoordinates"), QStringLiteral("[ 55.7520; 37.6156 ]"));
        QCOMPARE(field(w, "leCreatedAt"), QDateTime(QDate(2024, 12, 14), QTime(10, 30, 45)).toString(Qt::TextDate));
        // The settings set name, then ". ", then the set's number.
        QCOMPARE(field(w, "leSettings"), QStringLiteral("Final. 3"));
        QCOMPARE(field(w, "leMotorPoles"), QStringLiteral("14"));
        QCOMPARE(field(w, "leEnergyRefj"), QStringLiteral("21 Wh"));
        QCOMPARE(field(w, "leLogFreqHZ"), QStringLiteral("25 Hz"));
        // The hardware version is shown in three parts and the other versions in two. The motor
        // controller row only shows for hardware versions from 0x1000 up (see the two hwVersion
        // rows).
        QCOMPARE(field(w, "leHWVersion"), QStringLiteral("17.0.3"));
        QCOMPARE(field(w, "leFwVersion"), QStringLiteral("2.5"));
        QCOMPARE(field(w, "leBootloaderVersion"), QStringLiteral("1.3"));
        QCOMPARE(field(w, "leEscVersion"), QStringLiteral("10.11"));
        QVERIFY(enabled(w, "leCoordinates"));
        QVERIFY(enabled(w, "pbOpenMap"));
        QVERIFY(enabled(w, "lblESCVersion"));
        QVERIFY(enabled(w, "leEscVersion"));
    }

    // Each row gives a header that differs from sampleHeader in one place, the edit to look at,
    // and the text that edit must hold.
    void variations_data()
    {
        QTest::addColumn<LogHeader>("header");
        QTest::addColumn<QString>("fieldName");
        QTest::addColumn<QString>("expected");

        const LogHeader base = sampleHeader();
        // h is reset to base before every row, so the rows never add up their changes.
        LogHeader h = base;
        h.num = 12345;
        QTest::newRow("five-digit registration") << h << "leUser" << "Racer1 [GB-12345]";
        h = base;
        setLogText(h.country, "");
        // An empty country still leaves the dash before the number.
        QTest::newRow("empty country") << h << "leUser" << "Racer1 [-0042]";
        h = base;
        setLogText(h.country, "GBRX");
        setLogText(h.userName, QByteArray(40, 'a'));
        // The name takes every byte given, but only 32 characters are shown. The four-letter
        // country still appears whole.
        QTest::newRow("texts filling their fields") << h << "leUser" << QString(32, u'a') + " [GBRX-0042]";
        h = base;
        h.energyRefJ = 3599;
        // 3599 J is just under one watt-hour and shows as "0 Wh", so the figure is cut down, not
        // rounded to the nearest.
        QTest::newRow("energy rounds down") << h << "leEnergyRefj" << "0 Wh";
        h = base;
        h.date = 0;
        // A zero date and a date that cannot be formed both show "Unknown" instead of a wrong
        // date.
        QTest::newRow("no date") << h << "leCreatedAt" << "Unknown";
        h = base;
        h.date = 0x31022400;
        QTest::newRow("impossible date") << h << "leCreatedAt" << "Unknown";
        h = base;
        h.hwVersion = 0x0FFF;
        // Hardware just below 0x1000 has no motor controller row: empty text, and (checked in
        // variations) the edit and its label disabled.
        QTest::newRow("hardware without motor controller") << h << "leEscVersion" << "";
        h = base;
        h.hwVersion = 0x1000;
        QTest::newRow("first hardware with motor controller") << h << "leEscVersion" << "10.11";
        h = base;
        h.latitude = kNoPosition;
        // The no-position marker in either coordinate alone is enough to empty the text and
        // disable the map.
        QTest::newRow("no latitude") << h << "leCoordinates" << "";
        h = base;
        h.longitude = kNoPosition;
        QTest::newRow("no longitude") << h << "leCoordinates" << "";
        h = base;
        h.latitude = -33.8568f;
        h.longitude = 151.2153f;
        QTest::newRow("southern and eastern") << h << "leCoordinates" << "[ -33.8568; 151.2153 ]";
        h = base;
        h.latitude = std::numeric_limits<float>::quiet_NaN();
        QTest::newRow("latitude not a number") << h << "leCoordinates" << "Unknown";
        h = base;
        h.longitude = std::numeric_limits<float>::infinity();
        QTest::newRow("infinite longitude") << h << "leCoordinates" << "Unknown";
        h = base;
        h.latitude = -std::numeric_limits<float>::infinity();
        h.longitude = std::numeric_limits<float>::quiet_NaN();
        QTest::newRow("both not finite") << h << "leCoordinates" << "Unknown";
        h = base;
        h.latitude = std::numeric_limits<float>::quiet_NaN();
        h.longitude = kNoPosition;
        // With NaN in one coordinate and the marker in the other, the marker decides: empty text,
        // not "Unknown".
        QTest::newRow("no position wins over not a number") << h << "leCoordinates" << "";
    }

    // After the text, the enabled state is checked where it depends on it. The motor controller
    // row is on exactly when it shows text. The coordinates and map are on only for a real
    // position, i.e. text starting with '['; "Unknown" and empty both turn them off.
    void variations()
    {
        QFETCH(LogHeader, header);
        QFETCH(QString, fieldName);
        QFETCH(QString, expected);
        LogDescriptionWidget w;
        w.setHeader(header);
        QCOMPARE(field(w, fieldName.toLatin1().constData()), expected);
        if (fieldName == QLatin1String("leEscVersion")) {
            QCOMPARE(enabled(w, "leEscVersion"), !expected.isEmpty());
            QCOMPARE(enabled(w, "lblESCVersion"), !expected.isEmpty());
        }
        if (fieldName == QLatin1String("leCoordinates")) {
            const bool position = expected.startsWith(u'[');
            QCOMPARE(enabled(w, "leCoordinates"), position);
            QCOMPARE(enabled(w, "pbOpenMap"), position);
        }
    }

    // A second setHeader must undo what the first one turned on: the map and the motor controller
    // row go off, and the old version text is cleared.
    void positionComesAndGoesWithTheHeader()
    {
        LogDescriptionWidget w;
        LogHeader h = sampleHeader();
        w.setHeader(h);
        QVERIFY(enabled(w, "pbOpenMap"));
        h.latitude = kNoPosition;
        h.hwVersion = 0x0100;
        w.setHeader(h);
        QVERIFY(!enabled(w, "pbOpenMap"));
        QVERIFY(!enabled(w, "leCoordinates"));
        QVERIFY(!enabled(w, "leEscVersion"));
        QVERIFY(field(w, "leEscVersion").isEmpty());
    }

    // showError puts its message into the creation field and empties the other ten, but leaves the
    // enabled states alone. The next setHeader then fills all eleven fields again.
    void errorClearsAndNextHeaderFillsAgain()
    {
        LogDescriptionWidget w;
        w.setHeader(sampleHeader());
        w.showError();
        QCOMPARE(field(w, "leCreatedAt"), QStringLiteral("Error reading log file"));
        for (QLineEdit* edit : w.findChildren<QLineEdit*>()) {
            if (edit->objectName() != QLatin1String("leCreatedAt"))
                QVERIFY2(edit->text().isEmpty(), qPrintable(edit->objectName()));
        }
        // The enabled states are left as they were.
        QVERIFY(enabled(w, "pbOpenMap"));
        QVERIFY(enabled(w, "leEscVersion"));

        w.setHeader(sampleHeader());
        for (QLineEdit* edit : w.findChildren<QLineEdit*>())
            QVERIFY2(!edit->text().isEmpty(), qPrintable(edit->objectName()));
        QCOMPARE(field(w, "leUser"), QStringLiteral("Racer1 [GB-0042]"));
    }

    // One row per position. An empty path means the button must be off and no address may be
    // opened at all.
    void mapButtonOpensThePosition_data()
    {
        QTest::addColumn<float>("latitude");
        QTest::addColumn<float>("longitude");
        QTest::addColumn<QString>("path"); // empty: no map
        // The stored value with 7 decimals, not the float's binary noise (55.7519989...).
        QTest::newRow("stored decimals") << 55.752f << 37.6156f << "/maps/@55.7520000,37.6156000,16z";
        QTest::newRow("two decimals") << 55.75f << 37.62f << "/maps/@55.7500000,37.6200000,16z";
        QTest::newRow("southern and western") << -33.8568f << -151.2153f << "/maps/@-33.8568000,-151.2153000,16z";
        // The smallest value the seventh decimal can hold still reaches the address.
        QTest::newRow("seventh decimal") << 0.0000001f << 12.5f << "/maps/@0.0000001,12.5000000,16z";
        QTest::newRow("latitude not a number") << std::numeric_limits<float>::quiet_NaN() << 12.5f << "";
        QTest::newRow("infinite longitude") << 45.0f << std::numeric_limits<float>::infinity() << "";
        // The no-position marker gives no address, just as the non-finite rows do.
        QTest::newRow("no position") << kNoPosition << 12.5f << "";
    }

    // The map is asked for twice, by a click and by calling the slot directly. A row with a
    // position therefore yields two addresses, and a row without one yields none.
    void mapButtonOpensThePosition()
    {
        QFETCH(float, latitude);
        QFETCH(float, longitude);
        QFETCH(QString, path);
        UrlSink sink;
        // https addresses go to the sink instead of a browser. The handler is removed at the end,
        // before the sink is destroyed.
        QDesktopServices::setUrlHandler(QStringLiteral("https"), &sink, "open");
        LogDescriptionWidget w;
        LogHeader h = sampleHeader();
        h.latitude = latitude;
        h.longitude = longitude;
        w.setHeader(h);
        QCOMPARE(enabled(w, "pbOpenMap"), !path.isEmpty());
        // A click on a disabled button delivers nothing, so in the rows without a place only the
        // direct call below could still open a map.
        QTest::mouseClick(w.findChild<QPushButton*>(QStringLiteral("pbOpenMap")), Qt::LeftButton);
        // Called past the disabled button, the slot still opens no map without a place.
        QVERIFY(QMetaObject::invokeMethod(&w, "openMap"));
        QDesktopServices::unsetUrlHandler(QStringLiteral("https"));

        // Two addresses: one from the click and one from the direct call.
        QCOMPARE(sink.urls.size(), path.isEmpty() ? 0 : 2);
        for (const QUrl& url : sink.urls) {
            QCOMPARE(url.scheme(), QStringLiteral("https"));
            // Only the host's presence is checked; the path and query carry the position and zoom.
            QVERIFY(!url.host().isEmpty());
            QCOMPARE(url.path(), path);
            QCOMPARE(url.query(), QStringLiteral("entry=ttu"));
        }
    }

    // A language change retranslates the labels but must not wipe the header text already shown.
    void languageChangeKeepsTheFields()
    {
        LogDescriptionWidget w;
        w.setHeader(sampleHeader());
        QEvent change(QEvent::LanguageChange);
        QApplication::sendEvent(&w, &change);
        QCOMPARE(field(w, "leUser"), QStringLiteral("Racer1 [GB-0042]"));
        QCOMPARE(w.findChild<QLabel*>(QStringLiteral("lblCreatedAt"))->text(), QStringLiteral("Created at:"));
    }
};

// Builds the QApplication the widgets need and runs every private slot of the test class.
QTEST_MAIN(TestLogDescriptionWidget)
#include "tst_logdescriptionwidget.moc"
