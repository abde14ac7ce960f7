// The main window on a display, scanning the fake BlueZ peer's virtual devices. Writes
// screenshots: the limiter list with the language box open, the FSR logger list and an open
// limiter tab.
#include "bluetoothdevicemodel.h"
#include "fakebluezfixture.h"
#include "languages.h"
#include "limiterdevice.h"
#include "limitersettingswidget.h"
#include "logging.h"
#include "mainwindow.h"

#include <QAbstractItemView>
#include <QAction>
#include <QApplication>
#include <QComboBox>
#include <QDir>
#include <QImage>
#include <QJsonObject>
#include <QListWidget>
#include <QPixmap>
#include <QScreen>
#include <QSettings>
#include <QSortFilterProxyModel>
#include <QStackedWidget>
#include <QStandardPaths>
#include <QTabWidget>
#include <QTableView>
#include <QTemporaryDir>
#include <QTest>

#include <memory>

namespace {

constexpr int scanWait = 60000;

QString screenshotDir()
{
    const QString fromEnv = qEnvironmentVariable("ZYR_SCREENSHOT_DIR");
    return fromEnv.isEmpty() ? QStringLiteral(ZYR_SCREENSHOT_DIR) : fromEnv;
}

// Every listed row has its advertised state decoded (the user name column is filled).
bool rowsDecoded(const QAbstractItemModel &model, int rows)
{
    if (model.rowCount() != rows)
        return false;
    for (int row = 0; row < rows; ++row) {
        if (model.index(row, 2).data().toString().isEmpty())
            return false;
    }
    return true;
}

bool hasSeveralColours(const QImage &image)
{
    const QRgb first = image.pixel(0, 0);
    for (int y = 0; y < image.height(); y += 7) {
        for (int x = 0; x < image.width(); x += 7) {
            if (image.pixel(x, y) != first)
                return true;
        }
    }
    return false;
}

} // namespace

class TestScreenshot : public QObject
{
    Q_OBJECT

private slots:
    void initTestCase();
    void mainWindowListsTheVirtualDevices();
    void limiterTab();

private:
    QString save(const QString &name);

    zyr::test::FakeBluez m_bluez;
};

void TestScreenshot::initTestCase()
{
    qSetMessagePattern(QString::fromLatin1(logMessagePattern));
    qInstallMessageHandler(logMessageHandler);
    if (QGuiApplication::platformName() != QLatin1String("xcb"))
        QSKIP("needs an X display (run under xvfb-run)");
    QVERIFY2(m_bluez.start(), qPrintable(m_bluez.errorString()));
    const auto device = [this](const QString &type, const QString &address, const QJsonObject &options) {
        return !m_bluez.addDevice(type, address, options).isEmpty();
    };
    QVERIFY2(device(QStringLiteral("limiter"), QStringLiteral("C0:FF:EE:00:00:01"),
                    {{QStringLiteral("name"), QStringLiteral("ZYR-LIM-0001")},
                     {QStringLiteral("adv_state"),
                      QJsonObject{{QStringLiteral("user_name"), QStringLiteral("Jane Racer")},
                                  {QStringLiteral("reg_number"), 12},
                                  {QStringLiteral("battery"), 87.5}}}}),
             qPrintable(m_bluez.lastError()));
    QVERIFY2(device(QStringLiteral("limiter"), QStringLiteral("C0:FF:EE:00:00:02"),
                    {{QStringLiteral("name"), QStringLiteral("ZYR-LIM-0002")},
                     {QStringLiteral("password"), QStringLiteral("1234")},
                     {QStringLiteral("adv_state"),
                      QJsonObject{{QStringLiteral("user_name"), QStringLiteral("Max Power")},
                                  {QStringLiteral("reg_number"), 77},
                                  {QStringLiteral("battery"), 42},
                                  {QStringLiteral("limit_set"), 7}}}}),
             qPrintable(m_bluez.lastError()));
    QVERIFY2(device(QStringLiteral("fsr_logger"), QStringLiteral("C0:FF:EE:00:00:03"),
                    {{QStringLiteral("name"), QStringLiteral("ZYR-FSR-0003")}}),
             qPrintable(m_bluez.lastError()));
}

QString TestScreenshot::save(const QString &name)
{
    QTest::qWait(500); // let the window system draw what was just shown
    const QPixmap shot = QGuiApplication::primaryScreen()->grabWindow(0);
    const QString path = QDir(screenshotDir()).filePath(name);
    if (!QDir().mkpath(screenshotDir()) || !shot.save(path, "PNG"))
        return {};
    qInfo().noquote() << "screenshot:" << path;
    return hasSeveralColours(shot.toImage()) ? path : QString();
}

void TestScreenshot::mainWindowListsTheVirtualDevices()
{
    QSettings().setValue(QStringLiteral("devicesFamilyMode"), 1);
    const TranslatorList translators = setupTranslators();
    const auto window = std::make_unique<MainWindow>(translators);
    window->show();
    QVERIFY(QTest::qWaitForWindowExposed(window.get()));

    auto *table = window->findChild<QTableView *>(QStringLiteral("tableView"));
    auto *proxy = qobject_cast<QSortFilterProxyModel *>(table->model());
    QTRY_VERIFY_WITH_TIMEOUT(rowsDecoded(*proxy, 2), scanWait);
    table->sortByColumn(0, Qt::AscendingOrder);
    QCOMPARE(proxy->index(0, 0).data().toString(), QStringLiteral("ZYR-LIM-0001"));
    QCOMPARE(proxy->index(1, 0).data().toString(), QStringLiteral("ZYR-LIM-0002"));
    QCOMPARE(proxy->index(0, 2).data().toString(), QStringLiteral("Jane Racer"));
    // The device sends its state in turns; the battery comes with another packet than the name.
    QTRY_COMPARE_WITH_TIMEOUT(proxy->index(0, BluetoothDeviceModel::batteryColumn).data().toInt(), 87, scanWait);
    QTRY_COMPARE_WITH_TIMEOUT(proxy->index(1, BluetoothDeviceModel::batteryColumn).data().toInt(), 42, scanWait);

    auto *box = window->findChild<QComboBox *>(QStringLiteral("languageBox"));
    box->showPopup();
    QTRY_VERIFY(box->view()->isVisible());
    QVERIFY(!save(QStringLiteral("mainwindow-limiters-language-box.png")).isEmpty());
    box->hidePopup();

    window->findChild<QAction *>(QStringLiteral("actionFsr_Logger"))->trigger();
    QTRY_VERIFY_WITH_TIMEOUT(rowsDecoded(*proxy, 1), scanWait);
    QCOMPARE(proxy->index(0, 0).data().toString(), QStringLiteral("ZYR-FSR-0003"));
    QVERIFY(!save(QStringLiteral("mainwindow-fsr-loggers.png")).isEmpty());
}

void TestScreenshot::limiterTab()
{
    QSettings().setValue(QStringLiteral("devicesFamilyMode"), 1);
    const TranslatorList translators = setupTranslators();
    const auto window = std::make_unique<MainWindow>(translators);
    window->show();
    QVERIFY(QTest::qWaitForWindowExposed(window.get()));

    auto *table = window->findChild<QTableView *>(QStringLiteral("tableView"));
    auto *proxy = qobject_cast<QSortFilterProxyModel *>(table->model());
    QTRY_VERIFY_WITH_TIMEOUT(rowsDecoded(*proxy, 2), scanWait);
    QTRY_VERIFY_WITH_TIMEOUT(proxy->index(0, 1).data().toString() != QStringLiteral("Reading..."), scanWait);
    table->sortByColumn(0, Qt::AscendingOrder);
    const QPoint centre = table->visualRect(proxy->index(0, 0)).center();
    QTest::mouseClick(table->viewport(), Qt::LeftButton, {}, centre);
    QTest::mouseDClick(table->viewport(), Qt::LeftButton, {}, centre);

    auto *tabs = window->findChild<QTabWidget *>(QStringLiteral("tabWidget"));
    QCOMPARE(tabs->count(), 2);
    auto *tab = qobject_cast<LimiterSettingsWidget *>(tabs->currentWidget());
    QVERIFY(tab);
    auto *list = tab->findChild<QListWidget *>(QStringLiteral("lwSettingsCategories"));
    QTRY_VERIFY_WITH_TIMEOUT(list->item(18)->text().startsWith(QStringLiteral("User mode")), scanWait);
    QVERIFY(!save(QStringLiteral("limiter-tab-telemetry.png")).isEmpty());

    list->setCurrentRow(LimiterSettingsWidget::firstUserSetRow);
    QVERIFY(!save(QStringLiteral("limiter-tab-user-set.png")).isEmpty());
    list->setCurrentRow(LimiterSettingsWidget::commonRow);
    QVERIFY(!save(QStringLiteral("limiter-tab-common.png")).isEmpty());
    window->close();
}

int main(int argc, char *argv[])
{
    QTemporaryDir home;
    qputenv("HOME", home.path().toUtf8());
    qputenv("XDG_CONFIG_HOME", (home.path() + QStringLiteral("/config")).toUtf8());
    qputenv("LC_ALL", "en_US.UTF-8");
    QStandardPaths::setTestModeEnabled(true);

    QApplication app(argc, argv);
    QApplication::setApplicationName(QStringLiteral("Quarvel"));
    QApplication::setApplicationVersion(QStringLiteral("26.2"));
    QApplication::setOrganizationName(QStringLiteral("ZYRRacing"));
    TestScreenshot test;
    return QTest::qExec(&test, argc, argv);
}

#include "tst_screenshot.moc"
