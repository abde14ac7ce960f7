#pragma once

// Answers the password dialogs as a user would, one after the other. It works from a timer,
// whatever event loop runs the dialog, so a test sees a wrong wiring fail rather than hang.
// Each answer may run something once its dialog is seen (drop the link, close the tab) and
// may wait for a condition before it is given (the link came back).

#include "authorizationdialog.h"

#include <QApplication>
#include <QDialogButtonBox>
#include <QLabel>
#include <QLineEdit>
#include <QPointer>
#include <QPushButton>
#include <QTest>
#include <QTimer>

#include <functional>
#include <utility>

namespace zyr::test {

class PasswordDialogDriver : public QObject
{
public:
    // An answer of this text presses Cancel; any other is typed and confirmed with Ok.
    static QString cancel() { return QStringLiteral("\x01" "cancel"); }

    struct Answer {
        QString text;
        std::function<void()> whenShown = {};
        std::function<bool()> answerWhen = {};
    };

    explicit PasswordDialogDriver(QList<Answer> answers)
        : m_answers(std::move(answers))
    {
        connect(&m_timer, &QTimer::timeout, this, &PasswordDialogDriver::poll);
        m_timer.start(20);
    }

    explicit PasswordDialogDriver(const QStringList& texts, std::function<void()> whenFirstShown = {})
        : PasswordDialogDriver(answersOf(texts, std::move(whenFirstShown)))
    {
    }

    // Dialogs seen so far.
    int shown() const { return m_shown; }
    // Every planned answer given (or its dialog gone before it could be).
    bool done() const { return m_finished >= m_answers.size(); }
    QStringList problems() const { return m_problems; }
    // For each dialog seen, whether it said that the device refused the password.
    QList<bool> refusals() const { return m_refusals; }

    // The open, unanswered password dialog, if any.
    static AuthorizationDialog* openDialog()
    {
        for (QWidget* window : QApplication::topLevelWidgets()) {
            auto* dialog = qobject_cast<AuthorizationDialog*>(window);
            if (dialog && dialog->isVisible())
                return dialog;
        }
        return nullptr;
    }

private:
    static QList<Answer> answersOf(const QStringList& texts, std::function<void()> whenFirstShown)
    {
        QList<Answer> answers;
        for (const QString& text : texts)
            answers.append({text});
        if (!answers.isEmpty())
            answers.first().whenShown = std::move(whenFirstShown);
        return answers;
    }

    int visibleDialogs() const
    {
        int count = 0;
        for (QWidget* window : QApplication::topLevelWidgets()) {
            if (qobject_cast<AuthorizationDialog*>(window) && window->isVisible())
                ++count;
        }
        return count;
    }

    void poll()
    {
        if (visibleDialogs() > 1)
            note(QStringLiteral("%1 password dialogs open at once").arg(visibleDialogs()));
        if (m_waiting) {
            if (!m_current) {
                // Gone before it was answered (its tab closed): nothing to answer.
                m_waiting = false;
                ++m_finished;
                return;
            }
            const Answer& answer = m_answers.at(m_shown - 1);
            if (!answer.answerWhen || answer.answerWhen())
                give(answer.text);
            return;
        }
        AuthorizationDialog* dialog = openDialog();
        if (!dialog)
            return;
        auto* entry = dialog->findChild<QLineEdit*>(QStringLiteral("lePassword"));
        if (!entry->text().isEmpty() || entry->echoMode() != QLineEdit::Password)
            note(QStringLiteral("dialog %1 did not start empty and hidden").arg(m_shown + 1));
        const auto* refusal = dialog->findChild<QLabel*>(QStringLiteral("lblRefused"));
        m_refusals.append(refusal && refusal->isVisible()
                          && refusal->text() == QStringLiteral("The device refused the password."));
        if (m_shown >= m_answers.size()) {
            note(QStringLiteral("unexpected dialog %1").arg(m_shown + 1));
            ++m_shown;
            m_current = dialog;
            give(cancel());
            return;
        }
        m_current = dialog;
        m_waiting = true;
        ++m_shown;
        if (const auto& whenShown = m_answers.at(m_shown - 1).whenShown)
            whenShown();
    }

    void note(const QString& problem)
    {
        if (!m_problems.contains(problem))
            m_problems << problem;
    }

    void give(const QString& text)
    {
        m_waiting = false;
        ++m_finished;
        auto* box = m_current->findChild<QDialogButtonBox*>(QStringLiteral("buttonBox"));
        if (text == cancel()) {
            box->button(QDialogButtonBox::Cancel)->click();
        } else {
            QTest::keyClicks(m_current->findChild<QLineEdit*>(QStringLiteral("lePassword")), text);
            box->button(QDialogButtonBox::Ok)->click();
        }
    }

    QList<Answer> m_answers;
    QTimer m_timer;
    QPointer<AuthorizationDialog> m_current;
    bool m_waiting = false;
    int m_shown = 0;
    int m_finished = 0;
    QStringList m_problems;
    QList<bool> m_refusals;
};

} // namespace zyr::test
