#include "shownfields.h"

#include <QCheckBox>
#include <QComboBox>
#include <QDoubleSpinBox>
#include <QLineEdit>
#include <QSpinBox>
#include <QTimeEdit>

#include <algorithm>
#include <cmath>
#include <utility>

namespace {

// A received number further out than this is shown clamped: widening a box that far would make
// it wider than the page. Its bytes are kept all the same.
constexpr double kWidestShown = 1.0e9;
constexpr int kMostDecimals = 6;

// The fewest decimals, from `least` up, whose text reads back as the same float.
int decimalsFor(float value, int least)
{
    if (!std::isfinite(value))
        return least;
    for (int d = least; d <= kMostDecimals; ++d) {
        if (static_cast<float>(QString::number(static_cast<double>(value), 'f', d).toDouble()) == value)
            return d;
    }
    return kMostDecimals;
}

// Where a value falls on a box designed for [minimum, maximum]: the range widened to take a
// showable value, or the value clamped into the designed range when it cannot be shown.
struct Placement {
    double value;
    double minimum;
    double maximum;
};

Placement place(double value, double minimum, double maximum)
{
    if (std::isnan(value))
        return {minimum, minimum, maximum};
    if (std::abs(value) > kWidestShown)
        return {std::clamp(value, minimum, maximum), minimum, maximum};
    return {value, std::min(minimum, value), std::max(maximum, value)};
}

// The value on a grid of `step`, at the nearest step inside [minimum, maximum] when the
// rounding leaves the range; a range without a step leaves the value as it is.
double onSteps(double value, double step, ShownFields::StepRounding rounding, double minimum, double maximum)
{
    const double lowest = std::ceil(minimum / step) * step;
    const double highest = std::floor(maximum / step) * step;
    if (lowest > highest)
        return value;
    const double steps = value / step;
    const double snapped = (rounding == ShownFields::StepRounding::Nearest ? std::round(steps) : std::trunc(steps)) * step;
    return std::clamp(snapped, lowest, highest);
}

} // namespace

ShownFields::Field& ShownFields::designed(QWidget* editor)
{
    auto it = m_fields.find(editor);
    if (it != m_fields.end())
        return *it;
    Field field;
    if (const auto* box = qobject_cast<const QSpinBox*>(editor)) {
        field.minimum = box->minimum();
        field.maximum = box->maximum();
    } else if (const auto* dbox = qobject_cast<const QDoubleSpinBox*>(editor)) {
        field.minimum = dbox->minimum();
        field.maximum = dbox->maximum();
        field.decimals = dbox->decimals();
    } else if (const auto* combo = qobject_cast<const QComboBox*>(editor)) {
        field.itemCount = combo->count();
    } else if (const auto* edit = qobject_cast<const QLineEdit*>(editor)) {
        field.maxLength = edit->maxLength();
    }
    return *m_fields.insert(editor, field);
}

void ShownFields::showNumber(QSpinBox* box, double value)
{
    const Field& field = designed(box);
    const Placement p = place(std::trunc(value), field.minimum, field.maximum);
    box->setRange(static_cast<int>(p.minimum), static_cast<int>(p.maximum));
    box->setValue(static_cast<int>(p.value));
    remember(box);
}

void ShownFields::showNumber(QDoubleSpinBox* box, double value)
{
    const Field& field = designed(box);
    const Placement p = place(value, field.minimum, field.maximum);
    box->setDecimals(field.decimals);
    box->setRange(p.minimum, p.maximum);
    box->setValue(p.value);
    remember(box);
}

void ShownFields::showFloat(QDoubleSpinBox* box, float value)
{
    const Field& field = designed(box);
    const Placement p = place(static_cast<double>(value), field.minimum, field.maximum);
    // Decimals first: the box rounds its range and value to them.
    box->setDecimals(decimalsFor(value, field.decimals));
    box->setRange(p.minimum, p.maximum);
    box->setValue(p.value);
    remember(box);
}

void ShownFields::showItem(QComboBox* box, int index, int unlistedValue)
{
    showItem(box, index, unlistedValue, QString::number(unlistedValue));
}

void ShownFields::showItem(QComboBox* box, int index, int unlistedValue, const QString& unlistedText)
{
    Field& field = designed(box);
    field.unlistedValue = unlistedValue;
    while (box->count() > field.itemCount)
        box->removeItem(box->count() - 1);
    if (index >= 0 && index < field.itemCount) {
        box->setCurrentIndex(index);
    } else {
        box->addItem(unlistedText);
        box->setCurrentIndex(field.itemCount);
    }
    remember(box);
}

void ShownFields::showText(QLineEdit* edit, const QString& text)
{
    const Field& field = designed(edit);
    edit->setMaxLength(std::max(field.maxLength, static_cast<int>(text.size())));
    edit->setText(text);
    remember(edit);
}

void ShownFields::showChecked(QCheckBox* box, bool checked)
{
    designed(box);
    box->setChecked(checked);
    remember(box);
}

void ShownFields::showTime(QTimeEdit* edit, const QTime& time)
{
    designed(edit);
    edit->setTime(time);
    remember(edit);
}

bool ShownFields::isEdited(const QWidget* editor) const
{
    // An editor that never showed a record holds only what the user gave it.
    const auto it = m_fields.constFind(editor);
    return it == m_fields.cend() || currentValue(editor) != it->shown;
}

std::optional<int> ShownFields::itemValue(const QComboBox* box, const ValueOfItem& valueOfItem) const
{
    if (const int index = designedIndex(box); index >= 0)
        return valueOfItem(index);
    if (box->currentIndex() < 0)
        return std::nullopt;
    // The extra item: what the device sent, whatever the page's copy holds since a save.
    const auto it = m_fields.constFind(box);
    return it == m_fields.cend() ? std::nullopt : std::optional<int>(it->unlistedValue);
}

std::optional<int> ShownFields::editedValue(const QComboBox* box, const ValueOfItem& valueOfItem) const
{
    return isEdited(box) ? itemValue(box, valueOfItem) : std::nullopt;
}

std::optional<int> ShownFields::editedValue(const QComboBox* box) const
{
    return editedValue(box, [](int index) { return index; });
}

int ShownFields::designedIndex(const QComboBox* box) const
{
    const auto it = m_fields.constFind(box);
    const int count = it == m_fields.cend() ? box->count() : it->itemCount;
    const int index = box->currentIndex();
    return index >= 0 && index < count ? index : -1;
}

void ShownFields::rememberShown()
{
    for (auto it = m_fields.begin(); it != m_fields.end(); ++it)
        it->shown = currentValue(it.key());
}

void ShownFields::keepOnSteps(QSpinBox* box, int step, StepRounding rounding)
{
    addStepped(box, step, rounding);
}

void ShownFields::keepOnSteps(QDoubleSpinBox* box, double step, StepRounding rounding)
{
    addStepped(box, step, rounding);
}

void ShownFields::addStepped(QAbstractSpinBox* box, double step, StepRounding rounding)
{
    Field& field = designed(box);
    field.step = step;
    field.rounding = rounding;
    m_stepped.append(box);
    QObject::connect(box, &QAbstractSpinBox::editingFinished, &m_connections, [this, box] { snapIfEdited(box); });
}

void ShownFields::snapEdited()
{
    for (QAbstractSpinBox* box : std::as_const(m_stepped))
        snapIfEdited(box);
}

void ShownFields::snapIfEdited(QAbstractSpinBox* box)
{
    const auto it = m_fields.constFind(box);
    if (it == m_fields.cend() || it->step <= 0 || !isEdited(box))
        return;
    if (auto* whole = qobject_cast<QSpinBox*>(box))
        whole->setValue(static_cast<int>(onSteps(whole->value(), it->step, it->rounding, whole->minimum(), whole->maximum())));
    else if (auto* real = qobject_cast<QDoubleSpinBox*>(box))
        real->setValue(onSteps(real->value(), it->step, it->rounding, real->minimum(), real->maximum()));
}

void ShownFields::remember(const QWidget* editor)
{
    m_fields[editor].shown = currentValue(editor);
}

QVariant ShownFields::currentValue(const QWidget* editor)
{
    // Combo boxes by index: their item texts change with the language.
    if (const auto* combo = qobject_cast<const QComboBox*>(editor))
        return combo->currentIndex();
    if (const auto* box = qobject_cast<const QSpinBox*>(editor))
        return box->value();
    if (const auto* dbox = qobject_cast<const QDoubleSpinBox*>(editor))
        return dbox->value();
    if (const auto* time = qobject_cast<const QTimeEdit*>(editor))
        return time->time();
    if (const auto* edit = qobject_cast<const QLineEdit*>(editor))
        return edit->text();
    if (const auto* check = qobject_cast<const QCheckBox*>(editor))
        return check->isChecked();
    return {};
}
