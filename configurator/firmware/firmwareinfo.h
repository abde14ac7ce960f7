#pragma once

#include <QByteArray>
#include <QDateTime>
#include <QMetaType>
#include <QString>
#include <QVersionNumber>

// One validated entry of the server's firmware list.
struct FirmwareInfo {
    // Values of `type`.
    static constexpr int kBootloader = 0;
    static constexpr int kMain = 1;
    static constexpr int kEsc = 2;

    QString name;
    QString description;
    int type = kMain;
    QVersionNumber hardwareVersion;
    QVersionNumber firmwareVersion;
    QDateTime date;
    QByteArray sha1;
    QString url;
};
Q_DECLARE_METATYPE(FirmwareInfo)
