#pragma once

#include <QObject>

class QWidget;

// Lets the editors of device values (combo boxes and spin boxes) take the mouse wheel only
// while they have the keyboard focus. Qt's default turns a wheel over any of them into a new
// value, so scrolling a page would change what the next save writes; a wheel over an editor
// without focus goes on to the page, which scrolls.
class WheelGuard : public QObject
{
    Q_OBJECT

public:
    // Guards every editor under root that exists now; the guard lives as long as root.
    static void guardEditors(QWidget* root);

protected:
    bool eventFilter(QObject* watched, QEvent* event) override;

private:
    explicit WheelGuard(QObject* parent);
};
