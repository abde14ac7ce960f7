#pragma once

#include <QHash>
#include <QList>
#include <QObject>
#include <QString>
#include <QVariant>

#include <functional>
#include <optional>

class QAbstractSpinBox;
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
// alone, so a value the editor cannot hold goes back exactly as it came. An extra combo item
// always stands for the value it shows, also when another item was saved in between.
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
    // index into the designed items; any other index shows an extra item that stands for
    // unlistedValue, the value the record holds, with unlistedText or else that value in decimal.
    void showItem(QComboBox* box, int index, int unlistedValue);
    void showItem(QComboBox* box, int index, int unlistedValue, const QString& unlistedText);
    void showText(QLineEdit* edit, const QString& text);
    void showChecked(QCheckBox* box, bool checked);
    void showTime(QTimeEdit* edit, const QTime& time);

    // Whether the editor shows something else than what the last show or save left in it.
    bool isEdited(const QWidget* editor) const;
    // The value the box's current item stands for: valueOfItem(index) for a designed item, the
    // received value for the extra item; none without a current item.
    using ValueOfItem = std::function<int(int)>;
    std::optional<int> itemValue(const QComboBox* box, const ValueOfItem& valueOfItem) const;
    // For a save: itemValue of a box the user changed; none for a box left as shown. Without
    // valueOfItem, designed item i stands for i.
    std::optional<int> editedValue(const QComboBox* box, const ValueOfItem& valueOfItem) const;
    std::optional<int> editedValue(const QComboBox* box) const;
    // After a save: the page's copy now holds what every editor shows.
    void rememberShown();

    enum class StepRounding { Nearest, TowardZero };
    // A box whose value the device keeps in coarser steps than the box shows. Once the user
    // finishes an entry that changed the box, and in snapEdited(), its value goes onto the step
    // that a save writes (kept inside the box's range), so the box never shows one value while
    // the device gets another. A value as the last show or save left it is never moved.
    void keepOnSteps(QSpinBox* box, int step, StepRounding rounding);
    void keepOnSteps(QDoubleSpinBox* box, double step, StepRounding rounding);
    // Puts every changed box of keepOnSteps() onto its steps; a save calls it before it reads
    // the boxes, as a save may come before the entry was finished.
    void snapEdited();

private:
    struct Field {
        QVariant shown;
        double minimum = 0;
        double maximum = 0;
        int decimals = 0;
        int itemCount = 0;
        int unlistedValue = 0;
        int maxLength = 0;
        double step = 0; // keepOnSteps(); 0 for a box without steps
        StepRounding rounding = StepRounding::Nearest;
    };
    Field& designed(QWidget* editor);
    // The current index when it is one of the designed items, -1 for the extra item or none.
    int designedIndex(const QComboBox* box) const;
    void remember(const QWidget* editor);
    static QVariant currentValue(const QWidget* editor);
    void addStepped(QAbstractSpinBox* box, double step, StepRounding rounding);
    void snapIfEdited(QAbstractSpinBox* box);

    QHash<const QWidget*, Field> m_fields;
    QList<QAbstractSpinBox*> m_stepped;
    // Context of the entry connections: they end with this object, before the page's children
    // go (a focused box sends editingFinished when it loses focus).
    QObject m_connections;
};
