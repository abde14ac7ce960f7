// "Save settings" of the limiter and FSR logger tabs over the fake BlueZ peer: what the peer
// receives for the new password and for records the user only looked at.
#include "devicerecords.h"
#include "fakebluezfixture.h"
#include "fsrloggersettingswidget.h"
#include "limiterdevice.h"
#include "limitersettingswidget.h"

#include <QAbstractSpinBox>
#include <QBluetoothAddress>
#include <QBluetoothDeviceInfo>
#include <QComboBox>
#include <QGroupBox>
#include <QJsonArray>
#include <QJsonObject>
#include <QLabel>
#include <QLineEdit>
#include <QListWidget>
#include <QMessageBox>
#include <QMetaProperty>
#include <QPushButton>
#include <QScrollArea>
#include <QSpontaneKeyEvent>
#include <QStackedWidget>
#include <QStandardPaths>
#include <QTest>
#include <QWheelEvent>
#include <QtEndian>

#include <map>
#include <memory>

using zyr::test::FakeBluez;

namespace {

constexpr int kTimeout = 60000;
// How long a test waits to be sure that something does not happen.
constexpr int kQuietMs = 1000;

QString settingsUuid(int alias)
{
    return QStringLiteral("0492%1-645d-51bc-4c47-68ef788d24fb").arg(alias, 4, 16, QLatin1Char('0'));
}
const QString kCommon = settingsUuid(0x10);
const QString kPassword = settingsUuid(0x11);
const QString kMotor = settingsUuid(0x18);
QString userSetUuid(int set) { return settingsUuid(0x08 + set); }

QByteArray passwordValue(const QByteArray& utf8)
{
    QByteArray value = utf8;
    value.resize(32, '\0');
    return value;
}

// A wheel turn as the window system delivers it: spontaneous, to the window, which hands it to
// the widget under the pointer. Only such a wheel first gives the focus to a widget whose
// policy takes it by wheel; one sent to the widget itself skips that step.
void turnWheel(QWidget* window, QPoint at, int steps)
{
    QWheelEvent event(QPointF(at), QPointF(window->mapToGlobal(at)), QPoint(), QPoint(0, 120 * steps), Qt::NoButton,
                      Qt::NoModifier, Qt::NoScrollPhase, false);
    QSpontaneKeyEvent::setSpontaneous(&event);
    QCoreApplication::instance()->notify(window->windowHandle(), &event);
}

struct WheelCounter : QObject {
    int count = 0;
    bool eventFilter(QObject* watched, QEvent* event) override
    {
        if (event->type() == QEvent::Wheel)
            ++count;
        return QObject::eventFilter(watched, event);
    }
};

} // namespace

class TestTabSave : public QObject
{
    Q_OBJECT

private slots:
    void initTestCase()
    {
        QStandardPaths::setTestModeEnabled(true);
        QVERIFY2(m_bluez.start(), qPrintable(m_bluez.errorString()));
    }

    void password_data()
    {
        QTest::addColumn<QString>("type");
        QTest::addColumn<bool>("requested");
        QTest::addColumn<QString>("first");
        QTest::addColumn<QString>("repeat");
        QTest::addColumn<QByteArray>("written");
        QTest::addColumn<QString>("told");
        for (const QString& type : {QStringLiteral("limiter"), QStringLiteral("fsr_logger")}) {
            const auto row = [&](const char* name) -> QTestData& {
                return QTest::newRow(qPrintable(type + QStringLiteral(": ") + QLatin1String(name))) << type;
            };
            row("entries agree") << true << "n3w-pass" << "n3w-pass" << QByteArray("n3w-pass") << "";
            row("entries differ") << true << "n3w-pass" << "n3w-pasz" << QByteArray()
                                  << "The two password entries differ.";
            row("both entries empty") << true << "" << "" << QByteArray() << "An empty password cannot be set.";
            row("group not ticked") << false << "n3w-pass" << "other" << QByteArray() << "";
        }
        QTest::newRow("limiter: 16 two-byte characters") << QStringLiteral("limiter") << true
                                                          << QString(16, QChar(0x00E9)) << QString(16, QChar(0x00E9))
                                                          << QString(16, QChar(0x00E9)).toUtf8() << "";
    }
    void password()
    {
        QFETCH(QString, type);
        QFETCH(bool, requested);
        QFETCH(QString, first);
        QFETCH(QString, repeat);
        QFETCH(QByteArray, written);
        QFETCH(QString, told);
        // One tab per device type serves every row, as a user would try one entry after another.
        Tab& tab = m_tabs[type];
        if (!tab.widget) {
            tab.address = addDevice(type);
            tab.widget = openTab(type, tab.address);
        }
        QVERIFY(tab.widget);
        const QString& address = tab.address;
        const int commonRow = type == QStringLiteral("limiter") ? int{LimiterSettingsWidget::commonRow}
                                                                 : int{FsrLoggerSettingsWidget::commonRow};
        tab.widget->findChild<QListWidget*>(QStringLiteral("lwSettingsCategories"))->setCurrentRow(commonRow);
        auto* page = tab.widget->findChild<QWidget*>(QStringLiteral("pCommonSettings"));
        page->findChild<QGroupBox*>(QStringLiteral("gbPassword"))->setChecked(requested);
        for (const auto& [name, text] : {std::pair{"lePassword", first}, std::pair{"lePasswordRepeat", repeat}}) {
            auto* entry = page->findChild<QLineEdit*>(QString::fromLatin1(name));
            entry->clear();
            if (requested) {
                for (const QChar c : text)
                    QTest::sendKeyEvent(QTest::Click, entry, Qt::Key_unknown, QString(c), Qt::NoModifier);
            }
        }
        const QByteArray common = peerRecord(address, kCommon);
        const QString peerPassword = m_bluez.state(address).value(QStringLiteral("password")).toString();
        QVERIFY(m_bluez.clearOperations(address));
        tab.widget->findChild<QPushButton*>(QStringLiteral("pbSaveSettings"))->click();

        // The common settings go out in every case, untouched as the device sent them.
        QTRY_COMPARE_WITH_TIMEOUT(writes(address, kCommon).size(), 1, kTimeout);
        QCOMPARE(FakeBluez::valueOf(writes(address, kCommon).first()).toHex(' '), asStored(common).toHex(' '));
        // A password goes out before the settings, so it would be recorded by now.
        const QJsonArray passwords = writes(address, kPassword);
        if (written.isEmpty()) {
            QCOMPARE(passwords.size(), 0);
            QCOMPARE(m_bluez.state(address).value(QStringLiteral("password")).toString(), peerPassword);
        } else {
            QCOMPARE(passwords.size(), 1);
            QCOMPARE(FakeBluez::valueOf(passwords.first()).toHex(' '), passwordValue(written).toHex(' '));
            QCOMPARE(m_bluez.state(address).value(QStringLiteral("password")).toString(), first);
            // The password before the settings.
            const QJsonArray all = FakeBluez::select(m_bluez.operations(address), QStringLiteral("write"));
            QCOMPARE(all.first().toObject().value(QStringLiteral("uuid")).toString(), kPassword);
        }
        auto* message = page->findChild<QMessageBox*>();
        QCOMPARE(message != nullptr && message->isVisible(), !told.isEmpty());
        if (!told.isEmpty()) {
            QVERIFY2(message->text().startsWith(told), qPrintable(message->text()));
            message->close();
        }
    }

    void cleanupTestCase()
    {
        for (auto& [type, tab] : m_tabs)
            closeTab(std::move(tab.widget));
    }

    // Values outside what the editors offer go back to the device as it sent them; the default
    // sets are the device's own and are not written at all.
    void untouchedSaveSendsWhatTheDeviceSent()
    {
        const QString address = addDevice(QStringLiteral("limiter"));
        QByteArray common = peerRecord(address, kCommon);
        qToLittleEndian<quint16>(13, common.data() + 88);   // odd motor poles
        common[73] = 3;                                     // telemetry 3 Hz
        qToLittleEndian<quint16>(33, common.data() + 74);  // logger 33 Hz
        common[0] = static_cast<char>(0xE9);                // Latin-1 in the user name
        QByteArray set = peerRecord(address, userSetUuid(0));
        qToLittleEndian<quint32>(151300, set.data() + 32);  // not a whole watt-hour
        qToLittleEndian<float>(2.5F, set.data() + 36);       // half an ampere
        qToLittleEndian<float>(-10.0F, set.data() + 40);     // race time below zero
        set[50] = 2;                                         // a flag byte of 2
        setRecord(address, kCommon, common);
        setRecord(address, userSetUuid(0), set);

        std::unique_ptr<QWidget> tab = openTab(QStringLiteral("limiter"), address);
        QVERIFY(tab);
        auto* list = tab->findChild<QListWidget*>(QStringLiteral("lwSettingsCategories"));
        auto* save = tab->findChild<QPushButton*>(QStringLiteral("pbSaveSettings"));
        QTRY_VERIFY_WITH_TIMEOUT(list->item(LimiterSettingsWidget::firstUserSetRow)->flags() & Qt::ItemIsEnabled,
                                 kTimeout);
        QTRY_VERIFY_WITH_TIMEOUT(list->item(LimiterSettingsWidget::firstLimitSetRow + 5)->flags() & Qt::ItemIsEnabled,
                                 kTimeout);

        const struct {
            int row;
            QString uuid;
            QByteArray sent;
        } cases[] = {
            {LimiterSettingsWidget::commonRow, kCommon, asStored(common)},
            {LimiterSettingsWidget::firstUserSetRow, userSetUuid(0), asStoredSet(set)},
        };
        for (const auto& c : cases) {
            list->setCurrentRow(c.row);
            QVERIFY(m_bluez.clearOperations(address));
            save->click();
            QTRY_COMPARE_WITH_TIMEOUT(writes(address, c.uuid).size(), 1, kTimeout);
            QCOMPARE(FakeBluez::valueOf(writes(address, c.uuid).first()).toHex(' '), c.sent.toHex(' '));
        }

        for (int k = 0; k < zyr::device::kDefaultLimitSetCount; ++k) {
            list->setCurrentRow(LimiterSettingsWidget::firstLimitSetRow + k);
            QVERIFY(m_bluez.clearOperations(address));
            save->click();
        }
        QTest::qWait(kQuietMs);
        QCOMPARE(FakeBluez::select(m_bluez.operations(address), QStringLiteral("write")).size(), 0);
        closeTab(std::move(tab));
    }

    // An item that stands for a value outside the list saves that value, also after another
    // value was saved in between: what the box shows is what Save writes.
    void extraItemSavesWhatItShows_data()
    {
        QTest::addColumn<QString>("uuid");
        QTest::addColumn<int>("offset");
        QTest::addColumn<int>("row");
        QTest::addColumn<QString>("editor");
        QTest::addColumn<int>("received");
        QTest::addColumn<int>("other");
        QTest::addColumn<int>("otherValue");
        const int common = LimiterSettingsWidget::commonRow;
        const int esc = LimiterSettingsWidget::escRow;
        QTest::newRow("logger frequency 33 Hz") << kCommon << 74 << common << "cbLoggerWriteFreq" << 33 << 6 << 100;
        QTest::newRow("motor poles 13") << kCommon << 88 << common << "cbMotorPoles" << 13 << 0 << 2;
        QTest::newRow("motor timing mode 7") << kMotor << 24 << esc << "cbTimingMode" << 7 << 1 << 1;
        QTest::newRow("motor poles 13 on the ESC page") << kMotor << 28 << esc << "cbPoles" << 13 << 0 << 2;
    }
    void extraItemSavesWhatItShows()
    {
        QFETCH(QString, uuid);
        QFETCH(int, offset);
        QFETCH(int, row);
        QFETCH(QString, editor);
        QFETCH(int, received);
        QFETCH(int, other);
        QFETCH(int, otherValue);
        const QString address = addDevice(QStringLiteral("limiter"));
        QByteArray record = peerRecord(address, uuid);
        qToLittleEndian<quint16>(static_cast<quint16>(received), record.data() + offset);
        setRecord(address, uuid, record);
        std::unique_ptr<QWidget> tab = openTab(QStringLiteral("limiter"), address);
        QVERIFY(tab);
        auto* list = tab->findChild<QListWidget*>(QStringLiteral("lwSettingsCategories"));
        QTRY_VERIFY_WITH_TIMEOUT(list->item(LimiterSettingsWidget::escRow)->flags() & Qt::ItemIsEnabled, kTimeout);
        // The ESC row is hidden; its page is filled and saved all the same.
        list->setCurrentRow(row);
        auto* box = tab->findChild<QComboBox*>(editor);
        QCOMPARE(box->currentText(), QString::number(received));
        const int extra = box->currentIndex();
        auto* time = tab->findChild<QLabel*>(QStringLiteral("lblMaxLoggerWriteTime"));
        const QString receivedTime = time->text();
        auto* save = tab->findChild<QPushButton*>(QStringLiteral("pbSaveSettings"));
        // The field as the peer received it from Save; -1 when nothing came.
        const auto saved = [&] {
            if (!m_bluez.clearOperations(address))
                return -1;
            save->click();
            if (!QTest::qWaitFor([&] { return writes(address, uuid).size() == 1; }, kTimeout))
                return -1;
            return int{qFromLittleEndian<quint16>(FakeBluez::valueOf(writes(address, uuid).first()).constData() + offset)};
        };

        box->setCurrentIndex(other);
        QCOMPARE(saved(), otherValue);
        box->setCurrentIndex(extra);
        QCOMPARE(box->currentText(), QString::number(received));
        QCOMPARE(time->text(), receivedTime);
        QCOMPARE(saved(), received);
        closeTab(std::move(tab));
    }

    // Scrolling a page with the wheel over editors that have no focus changes nothing that Save
    // writes: the wheel goes on to the page. With the focus, the wheel is the editor's.
    void wheelWithoutFocusLeavesValues_data()
    {
        QTest::addColumn<int>("row");
        QTest::addColumn<QString>("uuid");
        QTest::newRow("common settings") << int{LimiterSettingsWidget::commonRow} << kCommon;
        QTest::newRow("user set 1") << int{LimiterSettingsWidget::firstUserSetRow} << userSetUuid(0);
    }
    void wheelWithoutFocusLeavesValues()
    {
        QFETCH(int, row);
        QFETCH(QString, uuid);
        Tab& tab = m_tabs[QStringLiteral("wheel")];
        if (!tab.widget) {
            tab.address = addDevice(QStringLiteral("limiter"));
            tab.widget = openTab(QStringLiteral("limiter"), tab.address);
        }
        QVERIFY(tab.widget);
        QWidget* window = tab.widget.get();
        auto* list = window->findChild<QListWidget*>(QStringLiteral("lwSettingsCategories"));
        QTRY_VERIFY_WITH_TIMEOUT(list->item(row)->flags() & Qt::ItemIsEnabled, kTimeout);
        list->setCurrentRow(row);
        auto* stack = window->findChild<QStackedWidget*>(QStringLiteral("swSettingsPage"));
        auto* scroll = window->findChild<QScrollArea*>(QStringLiteral("saSettingsPage"));
        QWidget* page = stack->currentWidget();
        // The user scrolls in the window they work in; only there can a wheel hand out the focus.
        window->activateWindow();
        QVERIFY(QTest::qWaitForWindowActive(window));
        list->setFocus();
        QTRY_VERIFY(list->hasFocus());

        QList<QWidget*> editors;
        for (QComboBox* box : page->findChildren<QComboBox*>())
            editors.append(box);
        for (QAbstractSpinBox* box : page->findChildren<QAbstractSpinBox*>())
            editors.append(box);
        editors.removeIf([](const QWidget* editor) { return !editor->isVisible(); });
        QVERIFY(editors.size() > 5);
        const auto value = [](const QWidget* editor) { return editor->metaObject()->userProperty().read(editor); };
        QList<QVariant> before;
        for (const QWidget* editor : std::as_const(editors))
            before.append(value(editor));

        // Over the editor's middle, brought into view first: a wheel that the page took has
        // scrolled it.
        const auto wheelOver = [&](QWidget* editor, int steps) {
            scroll->ensureWidgetVisible(editor);
            const QPoint at = editor->mapTo(window, editor->rect().center());
            QWidget* hit = window->childAt(at);
            if (hit != editor && !editor->isAncestorOf(hit))
                return false;
            turnWheel(window, at, steps);
            return true;
        };
        // Wheels that reach the stack, on their way from an editor to the scroll area.
        WheelCounter reachedPage;
        stack->installEventFilter(&reachedPage);
        int turns = 0;
        QStringList changed;
        for (qsizetype i = 0; i < editors.size(); ++i) {
            QWidget* editor = editors.at(i);
            for (const int steps : {-1, 1, -3}) {
                QVERIFY2(wheelOver(editor, steps), qPrintable(editor->objectName() + QStringLiteral(" is out of reach")));
                ++turns;
            }
            if (editor->hasFocus() || value(editor) != before.at(i))
                changed.append(editor->objectName());
        }
        stack->removeEventFilter(&reachedPage);
        QVERIFY2(changed.isEmpty(),
                 qPrintable(QStringLiteral("a wheel without the focus changed ") + changed.join(QStringLiteral(", "))));
        QCOMPARE(reachedPage.count, turns);

        // Save writes the record as the device sent it.
        QVERIFY(m_bluez.clearOperations(tab.address));
        const QByteArray stored = peerRecord(tab.address, uuid);
        const QByteArray sent = uuid == kCommon ? asStored(stored) : asStoredSet(stored);
        window->findChild<QPushButton*>(QStringLiteral("pbSaveSettings"))->click();
        QTRY_COMPARE_WITH_TIMEOUT(writes(tab.address, uuid).size(), 1, kTimeout);
        QCOMPARE(FakeBluez::valueOf(writes(tab.address, uuid).first()).toHex(' '), sent.toHex(' '));

        // With the focus the wheel changes the value: one way or the other, from either end.
        for (qsizetype i = 0; i < editors.size(); ++i) {
            QWidget* editor = editors.at(i);
            if (!editor->isEnabled())
                continue;
            editor->setFocus();
            QTRY_VERIFY(editor->hasFocus());
            const QVariant focused = value(editor);
            for (const int steps : {1, -1}) {
                QVERIFY(wheelOver(editor, steps));
                if (value(editor) != focused)
                    break;
            }
            QVERIFY2(value(editor) != focused, qPrintable(editor->objectName()));
        }
    }

private:
    QString addDevice(const QString& type)
    {
        const QString address = QStringLiteral("C0:5A:7E:00:00:%1").arg(++m_next, 2, 16, QLatin1Char('0')).toUpper();
        if (m_bluez.addDevice(type, address, {{QStringLiteral("telemetry_hz"), 0}}).isEmpty())
            qFatal("cannot add a device: %s", qPrintable(m_bluez.lastError()));
        return address;
    }

    // A tab of the type bound to the device, as the main window binds it, once its common
    // settings have arrived; nothing when they do not.
    std::unique_ptr<QWidget> openTab(const QString& type, const QString& address)
    {
        QBluetoothDeviceInfo info(QBluetoothAddress(address), QStringLiteral("ZYR-TAB"), 0);
        info.setCoreConfigurations(QBluetoothDeviceInfo::LowEnergyCoreConfiguration);
        auto device = std::make_shared<LimiterDevice>(info);
        std::unique_ptr<QWidget> tab;
        int commonRow = 0;
        if (type == QStringLiteral("limiter")) {
            auto limiter = std::make_unique<LimiterSettingsWidget>(nullptr, nullptr);
            limiter->setDevice(device);
            commonRow = LimiterSettingsWidget::commonRow;
            tab = std::move(limiter);
        } else {
            auto logger = std::make_unique<FsrLoggerSettingsWidget>(nullptr, nullptr);
            logger->setDevice(device);
            commonRow = FsrLoggerSettingsWidget::commonRow;
            tab = std::move(logger);
        }
        tab->show();
        auto* list = tab->findChild<QListWidget*>(QStringLiteral("lwSettingsCategories"));
        if (!QTest::qWaitFor([&] { return bool(list->item(commonRow)->flags() & Qt::ItemIsEnabled); }, kTimeout))
            return nullptr;
        return tab;
    }

    void closeTab(std::unique_ptr<QWidget> tab)
    {
        std::shared_ptr<LimiterDevice> device;
        if (auto* limiter = qobject_cast<LimiterSettingsWidget*>(tab.get()))
            device = limiter->device();
        else if (auto* logger = qobject_cast<FsrLoggerSettingsWidget*>(tab.get()))
            device = logger->device();
        tab.reset();
        if (device)
            device->disconnectDevice();
    }

    QJsonArray writes(const QString& address, const QString& uuid)
    {
        return FakeBluez::select(m_bluez.operations(address), QStringLiteral("write"), uuid);
    }
    QByteArray peerRecord(const QString& address, const QString& uuid)
    {
        return QByteArray::fromHex(
            m_bluez.call(address, QStringLiteral("records")).toObject().value(uuid).toString().toLatin1());
    }
    void setRecord(const QString& address, const QString& uuid, const QByteArray& value)
    {
        QVERIFY(m_bluez.call(address, QStringLiteral("set_record"),
                             {{QStringLiteral("uuid"), uuid}, {QStringLiteral("value"), QString::fromLatin1(value.toHex())}})
                    .toBool());
    }
    // The bytes of a value that the device link keeps (the others it stores as zero).
    static QByteArray asStored(const QByteArray& common) { return s_CommonUserSettBle::fromBle(common)->toBle(); }
    static QByteArray asStoredSet(const QByteArray& set) { return s_LimitSettBle::fromBle(set)->toBle(); }

    struct Tab {
        QString address;
        std::unique_ptr<QWidget> widget;
    };

    FakeBluez m_bluez;
    int m_next = 0;
    std::map<QString, Tab> m_tabs;
};

QTEST_MAIN(TestTabSave)
#include "tst_tabsave.moc"
