#pragma once

#include <QByteArray>
#include <QString>

#include <cstddef>

// A DFU package (ZIP with "manifest.json", an init packet and an image), loaded in the
// constructor. Failures are kept as a status; nothing is thrown, logged or shown.
class Firmware {
public:
    // Upper bounds on what is inflated from a package, checked before and while inflating.
    static constexpr std::size_t kMaxManifestSize = 1u * 1024u * 1024u;
    static constexpr std::size_t kMaxInitSize = 64u * 1024u;
    static constexpr std::size_t kMaxImageSize = 16u * 1024u * 1024u;

    explicit Firmware(const QString& path);

    QString statusText() const;
    bool isLoaded() const;
    int kind() const;
    QByteArray initData() const;
    QByteArray image() const;

private:
    void load(const QString& path);

    QByteArray m_initData;
    QByteArray m_image;
    QString m_errorText;
    int m_status = 0;
    int m_kind = 0;
};
