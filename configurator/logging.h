#pragma once

#include <QLoggingCategory>
#include <QtGlobal>

class QPlainTextEdit;

// Start-up and the settings pages log under "ui"; everything else uses Qt's default category.
Q_DECLARE_LOGGING_CATEGORY(ui)

inline constexpr char logMessagePattern[] =
    "[%{time yyyyMMdd h:mm:ss.zzz} "
    "%{if-debug}D%{endif}%{if-info}I%{endif}%{if-warning}W%{endif}%{if-critical}C%{endif}%{if-fatal}F%{endif}"
    "] {%{category}} %{file}:%{line}:%{function} - %{message}";

// Installed as Qt's message handler; safe to call from any thread.
void logMessageHandler(QtMsgType type, const QMessageLogContext &context, const QString &message);

// The log console; lines go to standard error while none is set. Must be called on the GUI
// thread; the console is dropped again when it is destroyed.
void setLogSinkTextEdit(QPlainTextEdit *console);
QPlainTextEdit *logSinkTextEdit();
