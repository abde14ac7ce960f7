#pragma once

#include "devicerecords.h"
#include "logsession.h"

#include <QByteArray>
#include <QList>
#include <QListWidgetItem>
#include <QString>
#include <QTimer>
#include <QWidget>

#include <cstdint>
#include <memory>
#include <optional>

namespace Ui {
class LoggerWidget;
}

// Archive list item: ordered by the number in front of its first space where both have one.
class NumericSortWidgetItem : public QListWidgetItem
{
public:
    using QListWidgetItem::QListWidgetItem;
    bool operator<(const QListWidgetItem& other) const override;
};

// The "Logger" page of a device tab: lists the archives of the connected device and the
// sessions on the device, and reads sessions one after another into log archives.
//
// One read at a time: from the request until the device's "done" for that session (or a
// time-out) the read buttons are disabled and no other request goes out. Every status is
// checked against the session asked for: a start for another session is retried a bounded
// number of times, other statuses for other sessions are ignored, and data counts only after
// the start of the session asked for. The "done" of a stream given up at a time-out, which a
// device that only paused still sends, never ends the next read of that session.
class LoggerWidget : public QWidget
{
    Q_OBJECT

public:
    // Device list: 1 = queued for reading, 0 = not queued.
    static constexpr int kQueuedRole = Qt::UserRole;
    // Archive list: the archive's file name without directory.
    static constexpr int kFileNameRole = Qt::UserRole + 1;

    explicit LoggerWidget(QWidget* parent = nullptr);
    ~LoggerWidget() override;

    // Put into the names of the archives written; the device tab sets the device's name.
    QString sessionName;

signals:
    void readLogNumber();
    void readLog(uint32_t session);
    void clearLogs();

public slots:
    void connectedToLimiter(QString name);
    void logDataReceived(QByteArray chunk);
    void logSessionNumberReceived(s_LogSessionNum sessionNumber);
    void logStatus(s_LogReadStatus status);

private slots:
    void selectLogDirectory();
    void readAllLogs();
    void readNewLogs();
    void readLogs(int session);
    void readSelected();
    void readLogDirectory(QString directory);
    void readNextLogInQueue();
    void logSelected();
    void openLog();

protected:
    void changeEvent(QEvent* event) override;

private:
    enum class ReadState {
        Idle,      // no read under way
        Requested, // asked the device for m_requested, waiting for its start
        Streaming, // the device started m_requested; data counts
    };

    bool readingAllowed();
    void startReading(std::uint32_t session);
    void requestSession();
    void otherSessionStarted(std::uint32_t other);
    void finishSession(const s_LogReadStatus& status);
    void readTimedOut();
    // Leaves the read: the item of the session shows whether it was read, the controls return.
    void endRead(bool good);
    // Keeps what arrived as an unfinished log, never under a good name; false if nothing was saved.
    bool saveIncomplete(const LogSession& session, std::uint32_t number);
    // Writes the archive (and the CSV twin when chosen); false after telling the user why not.
    bool saveSession(const LogSession& session);
    void setQueued(QListWidgetItem* item, bool queued);
    void setReadControlsEnabled(bool enabled);
    QListWidgetItem* deviceItem(std::uint32_t session) const;
    QString selectedArchivePath() const;
    void showMessage(const QString& objectName, const QString& text, bool warning);
    static QString placeholderText();

    std::unique_ptr<Ui::LoggerWidget> ui;
    QList<LogSession> sessions;
    QString logDirectory;
    QString deviceName;
    bool m_devicePlaceholder = true;
    // A read given up while the device was streaming: the session and the size it announced.
    // Its late "done" is told from the answer to the next request by them.
    struct GivenUpStream {
        std::uint32_t session = 0;
        std::uint32_t size = 0;
    };

    ReadState m_state = ReadState::Idle;
    std::optional<GivenUpStream> m_givenUp;
    std::uint32_t m_requested = 0;
    int m_attempt = 0;
    // Restarted by every sign of the read going on; fires when the device falls silent.
    QTimer m_silence;
};
