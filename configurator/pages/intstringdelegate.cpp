/*
 * Cell editor for a table. It makes a line edit that takes only ASCII digits, at most two of them.
 * It copies the cell's edit-role text in, writes the line's text back as a string, and sizes
 * itself to the cell.
 */
#include "intstringdelegate.h"

#include <QLineEdit>
#include <QRegularExpression>
#include <QRegularExpressionValidator>

namespace {
constexpr int kMaxDigits = 2;
}

QWidget* IntStringDelegate::createEditor(QWidget* parent, const QStyleOptionViewItem& /*option*/,
                                         const QModelIndex& /*index*/) const
{
    auto* editor = new QLineEdit(parent);
    // "[0-9]*" also accepts an empty text, so a cleared cell is written back as an empty string;
    // the validator is parented to the editor and goes with it.
    editor->setValidator(new QRegularExpressionValidator(QRegularExpression(QStringLiteral("[0-9]*")), editor));
    editor->setMaxLength(kMaxDigits);
    return editor;
}

void IntStringDelegate::setEditorData(QWidget* editor, const QModelIndex& index) const
{
    if (auto* line = qobject_cast<QLineEdit*>(editor))
        line->setText(index.data(Qt::EditRole).toString());
}

void IntStringDelegate::setModelData(QWidget* editor, QAbstractItemModel* model, const QModelIndex& index) const
{
    if (auto* line = qobject_cast<QLineEdit*>(editor))
        model->setData(index, line->text(), Qt::EditRole);
}

void IntStringDelegate::updateEditorGeometry(QWidget* editor, const QStyleOptionViewItem& option,
                                             const QModelIndex& /*index*/) const
{
    editor->setGeometry(option.rect);
}
