#pragma once

#include "firmwareinfo.h"

#include <QByteArray>
#include <QList>
#include <QNetworkAccessManager>
#include <QObject>
#include <QString>
#include <QStringList>

class Firmware;
class QNetworkReply;

// The list servers, primary first; the hosts are build settings. Testing builds also take
// them from ZYR_TEST_FIRMWARE_SERVERS (hosts separated by ','), and trust the certificate
// authority in the PEM file ZYR_TEST_FIRMWARE_CA for lists and packages.
QStringList firmwareListUrls();
#ifdef ZYR_TESTING_HOOKS
// Replaces the list URLs (an empty list restores them).
void setFirmwareListUrlsForTesting(const QStringList& urls);
// Replaces the transfer time-out of downloaders created from now on (0 restores it).
void setFirmwareTransferTimeoutForTesting(int ms);
#endif

// Loads the server's firmware list (falling back to the second server) and downloads a chosen
// package, checked against the list's SHA-1 before it is loaded as a Firmware.
class FirmwareDownloader : public QObject {
    Q_OBJECT

public:
    static constexpr int kTransferTimeoutMs = 30000;
    // Bodies beyond these are refused while they arrive.
    static constexpr qint64 kMaxListSize = 1024 * 1024;
    static constexpr qint64 kMaxPackageSize = 64 * 1024 * 1024;

    explicit FirmwareDownloader(QObject* parent = nullptr);

    void refresh();
    void download(const FirmwareInfo& info);

    int listState() const { return m_listState; }
    QList<FirmwareInfo> firmwareList() const { return m_firmwareList; }
    QString errorText() const { return m_errorText; }

signals:
    void refreshFinished();
    void error();
    void downloadFinished(Firmware* firmware);

private slots:
    void refreshRequestFinished(QNetworkReply* reply);
    void downloadRequestFinished(QNetworkReply* reply);

private:
    void requestList();
    void failList(const QString& text);
    void failDownload(const QString& text);
    QNetworkReply* get(const QUrl& url, qint64 maxSize);

    QNetworkAccessManager m_network;
    QString m_errorText;
    QByteArray m_lastResponse;
    int m_listState = 0;
    FirmwareInfo m_currentDownload;
    int m_urlIndex = 0;
    QList<FirmwareInfo> m_firmwareList;
};
