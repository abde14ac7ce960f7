/*
 * Main window of the viewer: a Browse tab lists the logs found under one folder and shows the
 * selected log's metadata, and each log that loads becomes a further closable tab. scanDirectory
 * resets everything for a folder and starts a LogFolderScan, whose found batches go to addRows and
 * whose end goes to scanFinished, which removes the rows the scan no longer met. A
 * QFileSystemWatcher on the folder and on pending files starts a one-shot timer, so a burst of
 * changes causes one rescan, queued behind any scan already running. listedFiles, pendingFiles and
 * scanMet are the path sets that tie these steps together.
 */
#include "mainwindow.h"

#include "builddate.h"
#include "languagebox.h"
#include "logdescriptionwidget.h"
#include "metadatareader.h"
#include "plotview.h"
#include "updatecontroller.h"

#include <QAbstractItemView>
#include <QAction>
#include <QApplication>
#include <QComboBox>
#include <QDebug>
#include <QDir>
#include <QEvent>
#include <QFileDialog>
#include <QFileInfo>
#include <QGridLayout>
#include <QHBoxLayout>
#include <QHeaderView>
#include <QLineEdit>
#include <QMenu>
#include <QMenuBar>
#include <QMessageBox>
#include <QPushButton>
#include <QSettings>
#include <QSplitter>
#include <QStandardPaths>
#include <QStatusBar>
#include <QStyle>
#include <QTabBar>
#include <QTabWidget>
#include <QTableWidget>
#include <QTimer>

#include <algorithm>
#include <utility>

namespace {

// Key of the chosen language in the viewer's own settings.
const QString kLanguageKey = QStringLiteral("language");
// Key of the log folder in the settings shared with the configurator.
const QString kLogsDirKey = QStringLiteral("logs_dir");
constexpr int kRescanDelayMs = 1000;
// Every row carries its file here, for the rescan that finds the file gone; a readable row also
// carries it under Qt::UserRole, which opens it.
constexpr int kListedPathRole = Qt::UserRole + 1;

// The log directory is shared with the configurator's log reading page.
QSettings sharedLogStore()
{
    // A different application name than viewerStore, so the folder key is kept apart from the
    // viewer's geometry and language.
    return QSettings(QStringLiteral("ZYRRacing"), QStringLiteral("ZYRLimiter"));
}

QSettings viewerStore()
{
    return QSettings(QStringLiteral("ZYRRacing"), QStringLiteral("ZYRLogViewer"));
}

QTableWidgetItem* item(const QString& text)
{
    // Created without an owner; the table takes it over in setItem.
    return new QTableWidgetItem(text);
}

} // namespace

// Builds the widget tree by hand and ends with retranslateUi, so every text is set before the
// window first shows.
void MainWindow::Ui::setupUi(QMainWindow* window)
{
    window->setObjectName(QStringLiteral("MainWindow"));
    window->resize(885, 684);
    actionOpenFile = new QAction(window);
    actionOpenFile->setObjectName(QStringLiteral("actionOpenFile"));
    actionApplicationUpdates = new QAction(window);
    actionApplicationUpdates->setObjectName(QStringLiteral("actionApplicationUpdates"));
    actionExit = new QAction(window);
    actionExit->setObjectName(QStringLiteral("actionExit"));

    auto* central = new QWidget(window);
    central->setObjectName(QStringLiteral("centralwidget"));
    auto* centralLayout = new QVBoxLayout(central);
    plots = new QTabWidget(central);
    plots->setObjectName(QStringLiteral("plots"));
    plots->setDocumentMode(true);
    plots->setTabsClosable(true);
    plots->setMovable(true);
    // Created without a parent; addTab below reparents it into the tab widget.
    tab = new QWidget;
    tab->setObjectName(QStringLiteral("tab"));
    auto* tabLayout = new QHBoxLayout(tab);
    splitter = new QSplitter(Qt::Horizontal, tab);
    splitter->setObjectName(QStringLiteral("splitter"));
    widget_3 = new QWidget(splitter);
    widget_3->setObjectName(QStringLiteral("widget_3"));
    auto* grid = new QGridLayout(widget_3);
    leCurrentFolder = new QLineEdit(widget_3);
    leCurrentFolder->setObjectName(QStringLiteral("leCurrentFolder"));
    grid->addWidget(leCurrentFolder, 0, 0);
    pbOpenFolder = new QPushButton(widget_3);
    pbOpenFolder->setObjectName(QStringLiteral("pbOpenFolder"));
    grid->addWidget(pbOpenFolder, 0, 2);
    pbRefreshFolder = new QPushButton(widget_3);
    pbRefreshFolder->setObjectName(QStringLiteral("pbRefreshFolder"));
    QFont emoji = pbRefreshFolder->font();
    emoji.setFamilies({QStringLiteral("Noto Color Emoji")});
    pbRefreshFolder->setFont(emoji);
    grid->addWidget(pbRefreshFolder, 0, 3);
    lwLogs = new QTableWidget(widget_3);
    lwLogs->setObjectName(QStringLiteral("lwLogs"));
    lwLogs->setColumnCount(4);
    // The header items must exist before retranslateUi, which sets their texts through
    // horizontalHeaderItem.
    for (int column = 0; column < 4; ++column)
        lwLogs->setHorizontalHeaderItem(column, new QTableWidgetItem);
    lwLogs->setSelectionMode(QAbstractItemView::SingleSelection);
    lwLogs->setSelectionBehavior(QAbstractItemView::SelectRows);
    lwLogs->setDropIndicatorShown(false);
    lwLogs->setDragDropOverwriteMode(false);
    lwLogs->setSortingEnabled(true);
    // Newest sessions first, assuming session texts sort by time; addRows re-enables sorting after
    // each batch, and the table re-sorts then.
    lwLogs->sortByColumn(0, Qt::DescendingOrder);
    lwLogs->horizontalHeader()->setCascadingSectionResizes(true);
    lwLogs->setStyleSheet(QStringLiteral(
        "QTableWidget { border: none; alternate-background-color: palette(alternate-base); }"
        "QTableWidget::item { border: none; padding: 4px; }"
        "QTableWidget::item:selected { background: palette(highlight); color: palette(highlighted-text); }"
        "QTableWidget::item:focus { outline: none; }"));
    grid->addWidget(lwLogs, 1, 0, 1, 4);
    splitter->addWidget(widget_3);
    logDescription = new LogDescriptionWidget(splitter);
    logDescription->setObjectName(QStringLiteral("logDescription"));
    logDescription->setSizePolicy(QSizePolicy::Maximum, QSizePolicy::Preferred);
    splitter->addWidget(logDescription);
    tabLayout->addWidget(splitter);
    plots->addTab(tab, QString());
    plots->setCurrentIndex(0);
    centralLayout->addWidget(plots);
    window->setCentralWidget(central);

    menubar = new QMenuBar(window);
    menubar->setObjectName(QStringLiteral("menubar"));
    menuFile = new QMenu(menubar);
    menuFile->setObjectName(QStringLiteral("menuFile"));
    menubar->addAction(menuFile->menuAction());
    menuFile->addAction(actionOpenFile);
    menuFile->addAction(actionApplicationUpdates);
    menuFile->addSeparator();
    menuFile->addAction(actionExit);
    window->setMenuBar(menubar);
    statusbar = new QStatusBar(window);
    statusbar->setObjectName(QStringLiteral("statusbar"));
    window->setStatusBar(statusbar);
    retranslateUi(window);
}

// Sets every user-visible text of the window; changeEvent calls it again on each language change.
void MainWindow::Ui::retranslateUi(QMainWindow*)
{
    actionOpenFile->setText(MainWindow::tr("Open file..."));
    actionApplicationUpdates->setText(MainWindow::tr("Application updates..."));
    actionExit->setText(MainWindow::tr("Exit"));
    menuFile->setTitle(MainWindow::tr("File"));
    plots->setTabText(plots->indexOf(tab), MainWindow::tr("Browse"));
    pbOpenFolder->setText(MainWindow::tr("Folder"));
    pbRefreshFolder->setText(MainWindow::tr("Update"));
    // Column order: session, user, settings set, creation time, the same order as the texts
    // addRows puts into a row.
    const QString headers[] = {MainWindow::tr("Session"), MainWindow::tr("User"), MainWindow::tr("Settings set"),
                               MainWindow::tr("Created at")};
    for (int column = 0; column < 4; ++column)
        lwLogs->horizontalHeaderItem(column)->setText(headers[column]);
}

MainWindow::MainWindow(TranslatorList installed, QWidget* parent)
    : QMainWindow(parent)
    , ui(std::make_unique<Ui>())
    , translators(std::move(installed))
{
    ui->setupUi(this);
    createLanguageBox();
    // The viewer lets an update install whenever no modal window is open.
    new UpdateController(this, ui->actionApplicationUpdates, [] { return QApplication::activeModalWidget() == nullptr; });

    QSettings settings = viewerStore();
    // With no stored geometry or state (first start) these calls change nothing, and the size from
    // setupUi stays.
    restoreGeometry(settings.value(QStringLiteral("geometry")).toByteArray());
    restoreState(settings.value(QStringLiteral("state")).toByteArray());

    setWindowTitle(QStringLiteral("%1  v %2 (%3) [%4]")
                       .arg(QCoreApplication::applicationName(), QCoreApplication::applicationVersion(),
                            buildDateText(__DATE__), QCoreApplication::organizationName()));

    // "Browse" stays; the button is looked up on either side since styles differ.
    for (const auto side : {QTabBar::RightSide, QTabBar::LeftSide}) {
        if (QWidget* button = ui->plots->tabBar()->tabButton(0, side)) {
            // Shrunk and detached before deleteLater, so it neither shows nor takes room until it
            // is destroyed; closePlotTab also refuses this tab.
            button->resize(0, 0);
            ui->plots->tabBar()->setTabButton(0, side, nullptr);
            button->deleteLater();
        }
    }
    ui->pbOpenFolder->setIcon(style()->standardIcon(QStyle::SP_DirOpenIcon));
    ui->pbRefreshFolder->setIcon(style()->standardIcon(QStyle::SP_BrowserReload));
    // Sized by fitColumns().
    ui->lwLogs->horizontalHeader()->setSectionResizeMode(QHeaderView::Fixed);
    // Resizes of the viewport refit the columns through eventFilter.
    ui->lwLogs->viewport()->installEventFilter(this);
    ui->splitter->setSizes({width() - 300, 300});
    // Only the list side gets a stretch factor, so it takes the room a window resize adds.
    ui->splitter->setStretchFactor(0, 666);

    connect(ui->pbOpenFolder, &QPushButton::clicked, this, &MainWindow::selectDirectory);
    connect(ui->pbRefreshFolder, &QPushButton::clicked, this,
            [this] { scanDirectory(QDir::fromNativeSeparators(ui->leCurrentFolder->text())); });
    connect(ui->lwLogs, &QTableWidget::itemSelectionChanged, this, &MainWindow::logSelected);
    connect(ui->lwLogs, &QTableWidget::itemDoubleClicked, this, &MainWindow::logOpened);
    connect(ui->actionOpenFile, &QAction::triggered, this, &MainWindow::openFile);
    connect(&watcher, &QFileSystemWatcher::directoryChanged, this, &MainWindow::logDirectoryChanged);
    connect(&watcher, &QFileSystemWatcher::fileChanged, this, &MainWindow::logDirectoryChanged);
    // One rescan a second after the first of a burst of changes, always of the folder shown.
    rescanTimer.setSingleShot(true);
    rescanTimer.setInterval(kRescanDelayMs);
    // The folder is read when the timer fires, so a folder changed in between is what gets
    // rescanned.
    connect(&rescanTimer, &QTimer::timeout, this, [this] { rescanDirectory(shownDirectory); });
    connect(ui->plots, &QTabWidget::tabCloseRequested, this, &MainWindow::closePlotTab);
    // Leaving the event loop lets main return, which destroys the window and so saves its
    // geometry.
    connect(ui->actionExit, &QAction::triggered, qApp, [] { QCoreApplication::exit(0); });

    const QString directory = logDirectory();
    ui->leCurrentFolder->setText(QDir::toNativeSeparators(directory));
    scanDirectory(directory);
}

MainWindow::~MainWindow()
{
    QSettings settings = viewerStore();
    settings.setValue(QStringLiteral("geometry"), saveGeometry());
    settings.setValue(QStringLiteral("state"), saveState());
}

QString MainWindow::logDirectory()
{
    // With no stored folder the default is ZYRLogger/logs under the user's documents location.
    QString directory = sharedLogStore().value(kLogsDirKey).toString();
    if (directory.isEmpty())
        directory = QStringLiteral("%1/ZYRLogger/logs")
                        .arg(QStandardPaths::writableLocation(QStandardPaths::DocumentsLocation));
    return directory;
}

void MainWindow::createLanguageBox()
{
    ::createLanguageBox(this, [this](QComboBox* box) { changeLanguage(box); });
}

void MainWindow::changeLanguage(QComboBox* box)
{
    // The code switchTranslators settled on is stored for the next start.
    const QString code = switchTranslators(translators, box->currentData().toString());
    viewerStore().setValue(kLanguageKey, code);
}

QString MainWindow::folderWithoutTrailingSeparator(QString directory)
{
    // Example: "C:/logs/" becomes "C:/logs", while a root such as "C:/" or "/" keeps its
    // separator.
    if ((directory.endsWith(QLatin1Char('/')) || directory.endsWith(QLatin1Char('\\'))) && !QDir(directory).isRoot())
        directory.chop(1);
    return directory;
}

// Full reset for a new folder: the running scan and the pending rescan are dropped, every watch is
// removed, and the rows and path sets are emptied before the new scan starts.
void MainWindow::scanDirectory(QString directory)
{
    rescanTimer.stop();
    scan.reset();
    rescanAfterScan = false;
    const QStringList watched = watcher.directories() + watcher.files();
    if (!watched.isEmpty())
        watcher.removePaths(watched);
    ui->lwLogs->setRowCount(0);
    listedFiles.clear();
    // listedFiles is empty when startScan hands it to the new scan, so every log found is new to
    // the table.
    pendingFiles.clear();

    directory = folderWithoutTrailingSeparator(directory);
    shownDirectory = directory;
    // Only a folder that exists becomes the log folder that the configurator writes into.
    const bool exists = QFileInfo(directory).isDir();
    if (exists) {
        sharedLogStore().setValue(kLogsDirKey, directory);
        startScan();
    } else {
        ui->statusbar->showMessage(tr("The folder %1 does not exist.").arg(QDir::toNativeSeparators(directory)));
    }
    fitColumns();
    if (exists)
        watcher.addPath(directory);
}

// Rescans never reset the table: rows stay, and scanFinished removes only those whose files are
// gone.
void MainWindow::rescanDirectory(QString directory)
{
    // A timer set off by a folder no longer shown does nothing.
    if (directory != shownDirectory)
        return;
    // The walk under way may have passed the change already.
    if (scan) {
        rescanAfterScan = true;
        return;
    }
    startScan();
}

void MainWindow::startScan()
{
    // scanMet collects every path this scan reports, whatever its kind, for the comparison in
    // scanFinished.
    scanMet.clear();
    // Assigning the new scan destroys any previous one.
    scan = std::make_unique<LogFolderScan>(shownDirectory, listedFiles);
    connect(scan.get(), &LogFolderScan::found, this, &MainWindow::addRows);
    connect(scan.get(), &LogFolderScan::progressed, this, &MainWindow::showScanProgress);
    connect(scan.get(), &LogFolderScan::finished, this, &MainWindow::scanFinished);
    showScanProgress(0);
}

void MainWindow::showScanProgress(int foldersWalked)
{
    ui->statusbar->showMessage(tr("Looking for logs in %1 (folders walked: %2)...")
                                   .arg(QDir::toNativeSeparators(shownDirectory))
                                   .arg(foldersWalked));
}

// Whatever the finished scan did not report is gone: pending files lose their watch and listed
// rows are removed. Example: listed {a, b}, met {a} removes b's row.
void MainWindow::scanFinished()
{
    QSet<QString> gonePending = pendingFiles;
    gonePending.subtract(scanMet);
    for (const QString& path : std::as_const(gonePending))
        forgetPendingFile(path);
    QSet<QString> vanished = listedFiles;
    vanished.subtract(scanMet);
    for (const QString& path : std::as_const(vanished)) {
        // Rows are searched by the path in column 0, as sorting moves them.
        for (int row = 0; row < ui->lwLogs->rowCount(); ++row) {
            const QTableWidgetItem* cell = ui->lwLogs->item(row, 0);
            if (cell && cell->data(kListedPathRole).toString() == path) {
                ui->lwLogs->removeRow(row);
                listedFiles.remove(path);
                break;
            }
        }
    }
    if (!vanished.isEmpty())
        fitColumns();
    scan.reset();
    scanMet.clear();
    ui->statusbar->clearMessage();
    // std::exchange clears the flag before startScan, so a change during the new scan can queue
    // one more rescan.
    if (std::exchange(rescanAfterScan, false))
        startScan();
}

void MainWindow::forgetPendingFile(const QString& path)
{
    // The watch is removed only if the path is watched as a file, since it may be pending without
    // one.
    if (pendingFiles.remove(path) && watcher.files().contains(path))
        watcher.removePath(path);
}

// Listed rows only mark their path as met; pending rows get a watch instead of a table row; any
// other row gets a table row unless its path is already listed.
void MainWindow::addRows(const QList<LogRow>& rows)
{
    QTableWidget* table = ui->lwLogs;
    // Sorting would move a row away while its cells are being set.
    table->setSortingEnabled(false);
    for (const LogRow& row : rows) {
        scanMet.insert(row.path);
        if (row.kind == LogRow::Kind::Listed)
            continue;
        if (row.kind == LogRow::Kind::Pending) {
            // Watched, so that its next change brings a rescan, as its folder may not change again.
            if (!pendingFiles.contains(row.path)) {
                pendingFiles.insert(row.path);
                watcher.addPath(row.path);
            }
            continue;
        }
        forgetPendingFile(row.path);
        if (listedFiles.contains(row.path))
            continue;
        const int at = table->rowCount();
        table->insertRow(at);
        for (int column = 0; column < 4; ++column)
            table->setItem(at, column, item(row.texts.value(column)));
        table->item(at, 0)->setData(kListedPathRole, row.path);
        // Only readable rows get Qt::UserRole, so logOpened opens nothing for the others.
        if (row.kind == LogRow::Kind::Readable)
            table->item(at, 0)->setData(Qt::UserRole, row.path);
        listedFiles.insert(row.path);
    }
    table->setSortingEnabled(true);
    fitColumns();
}

// Every column as wide as its texts, the last one also taking what room is left: sessions of
// one device differ only at the end of their text. Rows come in while the window is shown, so
// the widths follow every change of the rows and of the table's size.
void MainWindow::fitColumns()
{
    // Example: with a viewport 800 wide, the other columns at 500 and the last column's texts at
    // 150, the last becomes 300; texts wider than the room keep their width.
    QHeaderView* header = ui->lwLogs->horizontalHeader();
    header->resizeSections(QHeaderView::ResizeToContents);
    const int last = header->count() - 1;
    int others = 0;
    for (int section = 0; section < last; ++section)
        others += header->sectionSize(section);
    header->resizeSection(last, std::max(header->sectionSize(last), ui->lwLogs->viewport()->width() - others));
}

bool MainWindow::eventFilter(QObject* watched, QEvent* event)
{
    if (watched == ui->lwLogs->viewport() && event->type() == QEvent::Resize)
        fitColumns();
    // The event is passed on either way, so the viewport still handles its resize.
    return QMainWindow::eventFilter(watched, event);
}

void MainWindow::processLogFile(QString baseDir, QString filename)
{
    // One file goes through the same path as a scan batch, so duplicates and pending files are
    // handled alike.
    addRows({LogFolderScan::readRow(baseDir, filename)});
}

QString MainWindow::selectedPath(int role) const
{
    // Whichever cell of the row is selected, the path is read from column 0, the only cell that
    // holds it; empty when nothing is selected or the role is unset.
    const QList<QTableWidgetItem*> selected = ui->lwLogs->selectedItems();
    if (selected.isEmpty())
        return {};
    const QTableWidgetItem* first = ui->lwLogs->item(selected.first()->row(), 0);
    return first ? first->data(role).toString() : QString();
}

void MainWindow::selectDirectory()
{
    // The dialog starts at the stored log folder, not necessarily the one shown; a cancel returns
    // an empty string.
    const QString directory = QFileDialog::getExistingDirectory(this, tr("Please select log file"), logDirectory(),
                                                                QFileDialog::ReadOnly);
    if (directory.isEmpty())
        return;
    ui->leCurrentFolder->setText(QDir::toNativeSeparators(directory));
    scanDirectory(directory);
}

void MainWindow::openFile()
{
    const QString start = logDirectory();
    const QString path =
        QFileDialog::getOpenFileName(this, tr("Please select log file"), start, QStringLiteral("*.zyrlog"));
    if (path.isEmpty())
        return;
    openLog(path);
    // The folder stored is the one the dialog started in, not the chosen file's folder; with
    // nothing stored before, this writes the default path.
    sharedLogStore().setValue(kLogsDirKey, start);
}

void MainWindow::openLog(const QString& path)
{
    // The view reads the file off the GUI thread; it becomes a tab once its plot is built.
    auto* view = new PlotView(path, this);
    // Hidden and owned by the window until it either becomes a tab or is deleted.
    view->hide();
    connect(view, &PlotView::loadFinished, this, [this, view, path] {
        if (view->state() == LogLoader::State::Loaded) {
            // addTab reparents the view into the tab widget.
            const int index = ui->plots->addTab(view, view->title());
            ui->plots->setCurrentIndex(index);
            return;
        }
        auto* box = new QMessageBox(QMessageBox::Warning, tr("Log file"),
                                    tr("Cannot plot %1").arg(QDir::toNativeSeparators(path)), QMessageBox::Ok, this);
        box->setObjectName(QStringLiteral("loadErrorBox"));
        box->setInformativeText(view->errorString());
        box->setAttribute(Qt::WA_DeleteOnClose);
        // open() shows the box without blocking; WA_DeleteOnClose frees it when the user closes
        // it.
        box->open();
        // Deleting the view also ends this connection, so the lambda never runs with a stale view.
        view->deleteLater();
    });
}

void MainWindow::logSelected()
{
    // kListedPathRole is set on every row, so unreadable rows also reach showMetadata.
    const QString path = selectedPath(kListedPathRole);
    if (path.isEmpty())
        return;
    // A row whose file cannot be read (corrupted, or rewritten since it was listed) shows the
    // panel's error text, never the header of the row selected before.
    const std::string text = metadata::archiveText(path);
    // Parsing without exceptions yields a discarded value on bad text; both that and an empty
    // archive text reach showMetadata as null.
    const nlohmann::json meta = text.empty() ? nlohmann::json() : nlohmann::json::parse(text, nullptr, false);
    ui->logDescription->showMetadata(meta.is_discarded() ? nlohmann::json() : meta);
}

void MainWindow::logOpened()
{
    // Qt::UserRole is set only on readable rows, so a double click on any other row does nothing.
    const QString path = selectedPath(Qt::UserRole);
    if (!path.isEmpty())
        openLog(path);
}

void MainWindow::logDirectoryChanged(QString path)
{
    const QFileInfo info(path);
    qDebug() << "Log directory changed: file" << info.isFile() << "exists" << info.exists() << path;
    // A path equal to the folder shown that is no longer a directory starts no rescan.
    const bool shownFolder = path == shownDirectory && info.isDir();
    // The timer starts only if idle, so the rescan comes one second after the first change of a
    // burst, not after the last.
    if ((shownFolder || pendingFiles.contains(path)) && !rescanTimer.isActive())
        rescanTimer.start();
}

void MainWindow::closePlotTab(int index)
{
    QWidget* page = ui->plots->widget(index);
    // The Browse tab is never closed.
    if (!page || page == ui->tab)
        return;
    // removeTab does not delete the page, so it is deleted here.
    ui->plots->removeTab(index);
    delete page;
}

void MainWindow::changeEvent(QEvent* event)
{
    if (event->type() == QEvent::LanguageChange) {
        // The typed folder is kept across retranslateUi.
        const QString folder = ui->leCurrentFolder->text();
        ui->retranslateUi(this);
        ui->leCurrentFolder->setText(folder);
        // New header texts change the column widths, so they are refitted.
        fitColumns();
    }
    QMainWindow::changeEvent(event);
}
