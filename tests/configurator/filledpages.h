#pragma once

// Fills the pages of a device tab that show data from outside the device's records: the Logger
// page with the device's logs read into the log folder, and the firmware page's tables from a
// firmware list (serve firmwareListJson() and point the list URLs at it).

#include <QJsonArray>
#include <QJsonDocument>
#include <QJsonObject>
#include <QLineEdit>
#include <QListWidget>
#include <QMessageBox>
#include <QPushButton>
#include <QTableWidget>
#include <QTest>
#include <QWidget>

namespace zyr::test {

// Firmware for the fake peer's limiter (hardware 18.3.4, firmware 26.5) and FSR logger (18.0.0,
// 1.7); the newest main firmware of each is the installed one, so no update prompt comes up.
inline QByteArray firmwareListJson()
{
    const auto entry = [](const char* type, const char* hardware, const char* version, const char* date,
                          const char* description) {
        return QJsonObject{{"firmware_type", type},
                           {"description", description},
                           {"name", QStringLiteral("%1-%2").arg(QLatin1String(type), QLatin1String(version))},
                           {"url", "https://127.0.0.1:9/none.zip"},
                           {"hash", QString(40, QLatin1Char('0'))},
                           {"hardware_version", hardware},
                           {"firmware_version", version},
                           {"firmware_date", date}};
    };
    const QJsonArray list{
        entry("main", "18.3", "26.5", "10.12.2024", "Current release"),
        entry("main", "18.3", "26.4", "03.09.2024", "Smoother energy limit at the start line, and a longer log"),
        entry("main", "18.3", "26.3", "21.05.2024", "First release with Active Energy Control"),
        entry("bootloader", "18.3", "1.2", "15.01.2024", "Faster firmware updates"),
        entry("main", "18.0", "1.7", "20.02.2025", "GPS fix in tunnels"),
        entry("main", "18.0", "1.6", "01.11.2024", "Magnet count up to ten"),
    };
    return QJsonDocument(list).toJson();
}

// Reads every log of the tab's device into the log folder and shows the header of the newest;
// false when that does not happen within timeoutMs.
inline bool readLogsOnTheLoggerPage(QWidget* tab, int timeoutMs)
{
    auto* logger = tab->findChild<QWidget*>(QStringLiteral("pLogger"));
    auto* onDevice = logger->findChild<QListWidget*>(QStringLiteral("lwDeviceLogs"));
    auto* inFolder = logger->findChild<QListWidget*>(QStringLiteral("lwReadLogs"));
    logger->findChild<QPushButton*>(QStringLiteral("pbReadLogCount"))->click();
    if (!QTest::qWaitFor([&] { return onDevice->count() > 0 && onDevice->item(0)->text().toInt() > 0; }, timeoutMs))
        return false;
    const int sessions = onDevice->count();
    logger->findChild<QPushButton*>(QStringLiteral("pbReadAllLogs"))->click();
    // "Finish reading logs" comes once the queue is done.
    const auto finished = [&] {
        auto* box = logger->findChild<QMessageBox*>();
        return inFolder->count() == sessions && box && box->isVisible();
    };
    if (!QTest::qWaitFor(finished, timeoutMs))
        return false;
    logger->findChild<QMessageBox*>()->close();
    inFolder->setCurrentRow(0);
    return QTest::qWaitFor(
        [&] { return !logger->findChild<QLineEdit*>(QStringLiteral("leSettings"))->text().isEmpty(); }, timeoutMs);
}

inline bool firmwareTablesFilled(QWidget* tab, int timeoutMs)
{
    auto* table = tab->findChild<QTableWidget*>(QStringLiteral("cbMainFirmware"));
    return QTest::qWaitFor([&] { return table->rowCount() >= 2; }, timeoutMs);
}

} // namespace zyr::test
