#pragma once

#include <QHash>
#include <QString>
#include <QVariant>

class QCheckBox;
class QComboBox;
class QDoubleSpinBox;
class QLineEdit;
class QSpinBox;
class QTime;
class QTimeEdit;
class QWidget;

// What a settings page showed of the last record it was given. Each show...() puts a received
// value into an editor as well as the editor can (a range widened to take it, more decimals, an
// extra combo item for a value outside the list) and remembers what the editor then shows. A
// save asks isEdited() per field and keeps the received bytes of every field the user left
// alone, so a value the editor cannot hold goes back exactly as it came.
//
// The editor's designed range, decimals, item count and length are taken the first time the
// editor is shown and restored before every later show.
class ShownFields
{
public:
    void showNumber(QSpinBox* box, double value);
    // A value derived from the record, with the box's designed decimals.
    void showNumber(QDoubleSpinBox* box, double value);
    // A float of the record: with more decimals (up to 6) where the designed ones would round it.
    void showFloat(QDoubleSpinBox* box, float value);
    // index into the designed items; any other index shows an extra item with unlistedText.
    void showItem(QComboBox* box, int index, const QString& unlistedText);
    void showText(QLineEdit* edit, const QString& text);
    void showChecked(QCheckBox* box, bool checked);
    void showTime(QTimeEdit* edit, const QTime& time);

    // Whether the editor shows something else than what the last show or save left in it.
    bool isEdited(const QWidget* editor) const;
    // For a save: the current index of a box the user changed when it is one of the designed
    // items; -1 for a box left as shown, the extra item or none.
    int editedIndex(const QComboBox* box) const;
    // After a save: the page's copy now holds what every editor shows.
    void rememberShown();

private:
    struct Field {
        QVariant shown;
        double minimum = 0;
        double maximum = 0;
        int decimals = 0;
        int itemCount = 0;
        int maxLength = 0;
    };
    Field& designed(QWidget* editor);
    // The current index when it is one of the designed items, -1 for the extra item or none.
    int designedIndex(const QComboBox* box) const;
    void remember(const QWidget* editor);
    static QVariant currentValue(const QWidget* editor);

    QHash<const QWidget*, Field> m_fields;
};
