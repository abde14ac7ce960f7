// The forms of the device tab pages without a device link: password dialog, terminal
// console, value texts and language changes.

#include "authorizationdialog.h"
#include "limiterdevice.h"
#include "limiterterminal.h"
#include "limitertelemetrywidget.h"
#include "fsrloggertelemetrywidget.h"
#include "markingtranslator.h"
#include "telemetryformat.h"

#include <QApplication>
#include <QDialogButtonBox>
#include <QLabel>
#include <QLineEdit>
#include <QPlainTextEdit>
#include <QPushButton>
#include <QTest>

#include <memory>

namespace {

// Finds a descendant of parent by object name and type; findChild searches recursively by default.
// A missing child ends the whole run through qFatal, so every caller may dereference the result,
// and a renamed widget in a form stops the tests with its name in the message.
template <class T>
T* child(QWidget& parent, const char* name)
{
    auto* widget = parent.findChild<T*>(QLatin1String(name));
    if (!widget)
        qFatal("no child %s", name);
    return widget;
}

} // namespace

using zyr::test::MarkingTranslator;

// Checks the forms with no link at all. Each slot builds its own dialog, terminal or page on the
// stack. Where a device is needed, it is a default-constructed LimiterDevice that never connects,
// and its signals are emitted by hand.
class TestWidgets : public QObject
{
    Q_OBJECT

private slots:
    // A fresh dialog must open with masked, empty input, Qt's default length limit, an unchecked
    // eye toggle, and exactly Ok and Cancel.
    void dialogStartsHiddenAndEmpty()
    {
        AuthorizationDialog dialog;
        auto* entry = child<QLineEdit>(dialog, "lePassword");
        auto* eye = child<QPushButton>(dialog, "pbShowPassword");
        QCOMPARE(dialog.windowTitle(), QStringLiteral("Password request"));
        QCOMPARE(child<QLabel>(dialog, "label")->text(), QStringLiteral("Please enter limiter access password"));
        QCOMPARE(entry->echoMode(), QLineEdit::Password);
        QVERIFY(entry->text().isEmpty());
        QCOMPARE(entry->maxLength(), 32767); // QLineEdit's own: no limit of ours
        QVERIFY(eye->isCheckable());
        QVERIFY(!eye->isChecked());
        // The expected eye label is written as raw UTF-8 bytes, so the form's text and this
        // literal must match byte for byte.
        QCOMPARE(eye->text(), QString::fromUtf8("\xF0\x9F\x91\x81"));
        const auto buttons = child<QDialogButtonBox>(dialog, "buttonBox")->standardButtons();
        QCOMPARE(buttons, QDialogButtonBox::Ok | QDialogButtonBox::Cancel);
    }

    // Typing goes through keyClicks so the entry's own key handling runs. While masked,
    // displayText differs from text. Two clicks of the eye go to Normal and back to Password, and
    // password() returns the typed text in every mode.
    void eyeButtonShowsAndHidesThePassword()
    {
        AuthorizationDialog dialog;
        auto* entry = child<QLineEdit>(dialog, "lePassword");
        auto* eye = child<QPushButton>(dialog, "pbShowPassword");
        QTest::keyClicks(entry, QStringLiteral("p4ss word"));
        QCOMPARE(dialog.password(), QStringLiteral("p4ss word"));
        QCOMPARE(entry->displayText() == entry->text(), false);

        eye->click();
        QCOMPARE(entry->echoMode(), QLineEdit::Normal);
        QCOMPARE(entry->displayText(), QStringLiteral("p4ss word"));
        eye->click();
        QCOMPARE(entry->echoMode(), QLineEdit::Password);
        QVERIFY(entry->displayText() != entry->text());
        QCOMPARE(dialog.password(), QStringLiteral("p4ss word"));
    }

    // The button column holds a StandardButton and the result column a DialogCode, both stored as
    // int; the test casts the button back before looking it up in the box.
    void dialogButtonsGiveItsResult_data()
    {
        QTest::addColumn<int>("button");
        QTest::addColumn<int>("result");
        QTest::newRow("ok") << int(QDialogButtonBox::Ok) << int(QDialog::Accepted);
        QTest::newRow("cancel") << int(QDialogButtonBox::Cancel) << int(QDialog::Rejected);
    }

    // The dialog is shown first so that the final isVisible check proves the click closed it.
    // result() must then be Accepted for Ok and Rejected for Cancel.
    void dialogButtonsGiveItsResult()
    {
        QFETCH(int, button);
        QFETCH(int, result);
        AuthorizationDialog dialog;
        dialog.show();
        auto* box = child<QDialogButtonBox>(dialog, "buttonBox");
        box->button(static_cast<QDialogButtonBox::StandardButton>(button))->click();
        QCOMPARE(dialog.result(), result);
        QVERIFY(!dialog.isVisible());
    }

    // Both widgets hold user input before the language changes: the typed password, half a command
    // and earlier console output must survive retranslation while captions change. The expected
    // strings show source texts wrapped in angle brackets for the two listed contexts.
    void languageChangeKeepsWhatTheUserEntered()
    {
        AuthorizationDialog dialog;
        LimiterTerminal terminal;
        auto* entry = child<QLineEdit>(dialog, "lePassword");
        auto* command = child<QLineEdit>(terminal, "leCommand");
        entry->setText(QStringLiteral("typed"));
        command->setText(QStringLiteral("half a command"));
        child<QPlainTextEdit>(terminal, "ptConsole")->appendPlainText(QStringLiteral("earlier output"));

        MarkingTranslator translator({QStringLiteral("AuthorizationDialog"), QStringLiteral("LimiterTerminal")});
        QCoreApplication::installTranslator(&translator);
        QCoreApplication::sendPostedEvents(); // the language change is posted
        QCOMPARE(dialog.windowTitle(), QStringLiteral("<Password request>"));
        QCOMPARE(child<QLabel>(dialog, "label")->text(), QStringLiteral("<Please enter limiter access password>"));
        QCOMPARE(child<QPushButton>(terminal, "pbSend")->text(), QStringLiteral("<Send>"));
        QCOMPARE(dialog.password(), QStringLiteral("typed"));
        QCOMPARE(command->text(), QStringLiteral("half a command"));
        QCOMPARE(child<QPlainTextEdit>(terminal, "ptConsole")->toPlainText(), QStringLiteral("earlier output"));

        // Removing the translator posts a second change, and the captions must fall back to their
        // source texts.
        QCoreApplication::removeTranslator(&translator);
        QCoreApplication::sendPostedEvents();
        QCOMPARE(dialog.windowTitle(), QStringLiteral("Password request"));
        QCOMPARE(child<QPushButton>(terminal, "pbSend")->text(), QStringLiteral("Send"));
    }

    // Value labels get numbers as if a frame had arrived. After retranslation they must show the
    // placeholder "...", marked while the translator is installed, rather than keep the stale
    // number, and captions take their marked texts.
    void telemetryPagesRetranslateCaptionsAndResetValues()
    {
        LimiterTelemetryWidget limiter;
        FsrLoggerTelemetryWidget logger;
        child<QLabel>(limiter, "lblVoltage")->setText(QStringLiteral("7.400"));
        child<QLabel>(logger, "lblSpeed")->setText(QStringLiteral("55.5"));

        MarkingTranslator translator({QStringLiteral("LimiterTelemetryWidget"), QStringLiteral("FsrLoggerTelemetryWidget")});
        QCoreApplication::installTranslator(&translator);
        QCoreApplication::sendPostedEvents(); // the language change is posted
        QCOMPARE(child<QLabel>(limiter, "lblVoltagaName")->text(), QStringLiteral("<Voltage (V):>"));
        QCOMPARE(child<QLabel>(limiter, "lblPowerToSpeedName")->text(), QStringLiteral("<Power to speed>"));
        QCOMPARE(child<QLabel>(logger, "lblReserved0Name")->text(), QStringLiteral("<Reserved 0:>"));
        QCOMPARE(child<QLabel>(limiter, "lblVoltage")->text(), QStringLiteral("<...>"));
        QCOMPARE(child<QLabel>(logger, "lblSpeed")->text(), QStringLiteral("<...>"));
        QCoreApplication::removeTranslator(&translator);
        QCoreApplication::sendPostedEvents();
        QCOMPARE(child<QLabel>(limiter, "lblVoltage")->text(), QStringLiteral("..."));
    }

    // Each form row is a caption label plus a value label, hence 2 * 28 labels on the limiter page
    // and 2 * 16 on the logger page. Both pages have a row named lblReserved5Name with different
    // captions, and every limiter label must use a 12-point font.
    void telemetryFormsHoldTheirRows()
    {
        LimiterTelemetryWidget limiter;
        FsrLoggerTelemetryWidget logger;
        QCOMPARE(limiter.findChildren<QLabel*>().size(), 2 * 28);
        QCOMPARE(logger.findChildren<QLabel*>().size(), 2 * 16);
        QCOMPARE(child<QLabel>(limiter, "lblReserved5Name")->text(), QStringLiteral("Reserved 5 (raceTimeRelative):"));
        QCOMPARE(child<QLabel>(logger, "lblReserved5Name")->text(), QStringLiteral("Reserved 5:"));
        // The logger page shows no energy limit and no electrical values.
        for (const char* name : {"lblEnergyLimit", "lblVoltage", "lblCurrent", "lblEnergy", "lblPower", "lblKV"})
            QVERIFY2(!logger.findChild<QLabel*>(QLatin1String(name)), name);
        for (auto* label : limiter.findChildren<QLabel*>())
            QCOMPARE(label->font().pointSize(), 12);
    }

    // Worked rows: 3723500 ms is 3723 s plus 500 ms, which is 1 h 2 min 3 s, and the half second
    // is dropped, giving 01:02:03. 86399999 is one millisecond short of a day and still reads
    // 23:59:59. A full day, 2147483648 (2^31, beyond a signed 32-bit int) and 0xFFFFFFFF all give
    // an empty string.
    void raceTimeText_data()
    {
        QTest::addColumn<quint32>("milliseconds");
        QTest::addColumn<QString>("text");
        QTest::newRow("zero") << 0U << QStringLiteral("00:00:00");
        QTest::newRow("half second cut") << 3723500U << QStringLiteral("01:02:03");
        QTest::newRow("last of the day") << 86399999U << QStringLiteral("23:59:59");
        QTest::newRow("24 hours") << 86400000U << QString();
        QTest::newRow("beyond signed 32 bits") << 2147483648U << QString();
        QTest::newRow("all ones") << 0xFFFFFFFFU << QString();
    }

    // Calls the free formatting function directly, with no widget involved.
    void raceTimeText()
    {
        QFETCH(quint32, milliseconds);
        QFETCH(QString, text);
        QCOMPARE(zyr::widgets::raceTimeText(milliseconds), text);
    }

    // Each chunk should appear as its UTF-8 text followed by a colon-separated lowercase hex dump
    // of its bytes. The text is only checked as a prefix after the earlier line. So for invalid
    // UTF-8 only the leading replacement character is pinned, and for the zero byte only the
    // leading a, while the dump must still hold every byte. The placeholder row checks that %1 and
    // %2 are shown unsubstituted.
    void receivedChunksShowTextAndDump_data()
    {
        QTest::addColumn<QByteArray>("chunk");
        QTest::addColumn<QString>("text");
        QTest::addColumn<QString>("dump");
        QTest::newRow("line") << QByteArray("OK\n") << QStringLiteral("OK\n") << QStringLiteral("4f:4b:0a");
        QTest::newRow("placeholder kept") << QByteArray("at %1 and %2") << QStringLiteral("at %1 and %2")
                                          << QStringLiteral("61:74:20:25:31:20:61:6e:64:20:25:32");
        QTest::newRow("invalid utf-8") << QByteArray("\xff\xfe" "A") << QString(QChar::ReplacementCharacter)
                                       << QStringLiteral("ff:fe:41");
        QTest::newRow("utf-8") << QByteArray("\xc2\xb0" "C") << QStringLiteral("\u00b0C") << QStringLiteral("c2:b0:43");
        QTest::newRow("zero byte") << QByteArray("a\0b", 3) << QStringLiteral("a") << QStringLiteral("61:00:62");
    }

    // A device that never connects is bound, and its terminalDataReceived signal is emitted
    // directly, as the link would emit it. Received output goes after the existing console text,
    // on a new line.
    void receivedChunksShowTextAndDump()
    {
        QFETCH(QByteArray, chunk);
        QFETCH(QString, text);
        QFETCH(QString, dump);
        auto device = std::make_shared<LimiterDevice>();
        LimiterTerminal terminal;
        terminal.setDevice(device);
        auto* console = child<QPlainTextEdit>(terminal, "ptConsole");
        console->appendPlainText(QStringLiteral("before"));

        emit device->terminalDataReceived(chunk);
        const QString shown = console->toPlainText();
        QVERIFY2(shown.startsWith(QStringLiteral("before\n") + text), qPrintable(shown));
        QVERIFY2(shown.contains(dump), qPrintable(shown));

        // Each chunk is a paragraph of its own.
        emit device->terminalDataReceived(QByteArray("x"));
        // The dump follows the text after a space, in brackets: 'x' is byte 0x78, so its paragraph
        // reads x [78].
        QVERIFY(console->toPlainText().endsWith(QStringLiteral("\nx [78]")));
    }

    // After switching to the second device, a use_count of 1 on the first shows the terminal kept
    // no shared_ptr to it. The first device's later data must not reach the console; only the
    // second's chunk appears, as new [6e:65:77].
    void terminalFollowsOnlyItsCurrentDevice()
    {
        auto first = std::make_shared<LimiterDevice>();
        auto second = std::make_shared<LimiterDevice>();
        LimiterTerminal terminal;
        terminal.setDevice(first);
        terminal.setDevice(second);
        QCOMPARE(first.use_count(), 1);
        emit first->terminalDataReceived(QByteArray("old"));
        emit second->terminalDataReceived(QByteArray("new"));
        QCOMPARE(child<QPlainTextEdit>(terminal, "ptConsole")->toPlainText(), QStringLiteral("new [6e:65:77]"));
    }

    // A command that cannot go out stays in the entry and is never shown as sent.
    void unsentCommandStaysInTheEntry_data()
    {
        // Without a device the console stays empty; with one that never connected, each attempt
        // adds the not-connected reason line.
        QTest::addColumn<bool>("withDevice");
        QTest::addColumn<QString>("console");
        QTest::newRow("no device") << false << QString();
        QTest::newRow("device never connected") << true << QStringLiteral(" ! Not sent: the device is not connected.");
    }

    // The command is tried twice, by the button and by Return. The expected console is therefore
    // the reason line twice, joined by a newline, or empty without a device. No " > " line, which
    // marks a sent command, may appear, and the entry keeps ver.
    void unsentCommandStaysInTheEntry()
    {
        QFETCH(bool, withDevice);
        QFETCH(QString, console);
        LimiterTerminal terminal;
        if (withDevice)
            terminal.setDevice(std::make_shared<LimiterDevice>());
        auto* command = child<QLineEdit>(terminal, "leCommand");
        command->setText(QStringLiteral("ver"));
        child<QPushButton>(terminal, "pbSend")->click();
        QTest::keyClick(command, Qt::Key_Return);
        QCOMPARE(command->text(), QStringLiteral("ver"));
        const QString shown = child<QPlainTextEdit>(terminal, "ptConsole")->toPlainText();
        QVERIFY2(!shown.contains(QStringLiteral(" > ")), qPrintable(shown));
        QCOMPARE(shown, console.isEmpty() ? QString() : console + QLatin1Char('\n') + console);
    }

    // The dialog is shown and exposed so that focus and the real mouse click work. The click on
    // the eye may move focus to the button. Return goes to whichever widget holds focus and must
    // still accept the dialog, leave the eye checked and keep the typed password.
    void enterAfterTheEyeButtonConfirms()
    {
        AuthorizationDialog dialog;
        dialog.show();
        QVERIFY(QTest::qWaitForWindowExposed(&dialog));
        auto* entry = child<QLineEdit>(dialog, "lePassword");
        auto* eye = child<QPushButton>(dialog, "pbShowPassword");
        QTest::keyClicks(entry, QStringLiteral("1234"));
        QTest::mouseClick(eye, Qt::LeftButton);
        QVERIFY(eye->isChecked());
        QWidget* focused = QApplication::focusWidget();
        QVERIFY(focused);
        QTest::keyClick(focused, Qt::Key_Return);
        QCOMPARE(dialog.result(), int(QDialog::Accepted));
        QVERIFY(!dialog.isVisible());
        QVERIFY(eye->isChecked());
        QCOMPARE(dialog.password(), QStringLiteral("1234"));
    }
};

// QTEST_MAIN supplies main, creates the application object and runs the private slots in
// declaration order. The .moc include provides the meta-object for the Q_OBJECT class defined in
// this source file.
QTEST_MAIN(TestWidgets)
#include "tst_widgets.moc"
