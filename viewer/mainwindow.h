#pragma once

#include "languages.h"
#include "logfolderscan.h"

#include <QFileSystemWatcher>
#include <QMainWindow>
#include <QSet>
#include <QString>
#include <QTimer>

#include <memory>

class QAction;
class QComboBox;
class QGridLayout;
class QLineEdit;
class QMenu;
class QMenuBar;
class QPushButton;
class QSplitter;
class QStatusBar;
class QTabWidget;
class QTableWidget;
class LogDescriptionWidget;

// The viewer's window: the "Browse" tab lists every log file below the log directory and
// shows the selected file's header; each opened file gets a closable plot tab.
class MainWindow : public QMainWindow
{
    Q_OBJECT

public:
    explicit MainWindow(TranslatorList translators, QWidget* parent = nullptr);
    ~MainWindow() override;

    void openLog(const QString& path);

    // The shared log store's "logs_dir", or the Documents default.
    static QString logDirectory();
    // A folder text as it is scanned and stored: one trailing separator removed, unless the
    // text names a root.
    static QString folderWithoutTrailingSeparator(QString directory);
    // A walk of the folder shown is under way; its rows are still coming in.
    bool isScanning() const { return scan != nullptr; }

public slots:
    void openFile();
    void scanDirectory(QString directory);
    void rescanDirectory(QString directory);
    void processLogFile(QString baseDir, QString filename);
    void selectDirectory();
    void logSelected();
    void logOpened();
    void logDirectoryChanged(QString path);
    void closePlotTab(int index);

protected:
    void changeEvent(QEvent* event) override;
    bool eventFilter(QObject* watched, QEvent* event) override;

private:
    struct Ui {
        QAction* actionOpenFile = nullptr;
        QAction* actionApplicationUpdates = nullptr;
        QAction* actionExit = nullptr;
        QMenuBar* menubar = nullptr;
        QMenu* menuFile = nullptr;
        QStatusBar* statusbar = nullptr;
        QTabWidget* plots = nullptr;
        QWidget* tab = nullptr;
        QSplitter* splitter = nullptr;
        QWidget* widget_3 = nullptr;
        QLineEdit* leCurrentFolder = nullptr;
        QPushButton* pbOpenFolder = nullptr;
        QPushButton* pbRefreshFolder = nullptr;
        QTableWidget* lwLogs = nullptr;
        LogDescriptionWidget* logDescription = nullptr;
        void setupUi(QMainWindow* window);
        void retranslateUi(QMainWindow* window);
    };

    void createLanguageBox();
    void changeLanguage(QComboBox* box);
    void startScan();
    void addRows(const QList<LogRow>& rows);
    void scanFinished();
    void showScanProgress(int foldersWalked);
    void fitColumns();
    QString selectedPath(int role) const;
    void forgetPendingFile(const QString& path);

    std::unique_ptr<Ui> ui;
    QFileSystemWatcher watcher;
    QSet<QString> listedFiles;
    // Files that are no complete log archive yet (one being written): watched, so that their
    // next change brings a rescan, as their folder may not change again.
    QSet<QString> pendingFiles;
    // The folder the table shows; rescans of any other folder are ignored.
    QString shownDirectory;
    QTimer rescanTimer;
    // The walk under way, and the paths it met so far; a rescan asked for meanwhile follows it.
    std::unique_ptr<LogFolderScan> scan;
    QSet<QString> scanMet;
    bool rescanAfterScan = false;
    TranslatorList translators;
};
