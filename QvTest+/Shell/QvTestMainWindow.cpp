/*
 * Connects the program's commands to Qt. Menu entries, shortcuts and the poll timer call into the
 * Program, which answers through the IUserInterface methods with boxes, dialogs, repaints and menu
 * changes. Attach has to run first, since it creates the display model and makes these
 * connections. MessageBox and RequestRepaint can be called from another thread and then queue
 * themselves to the window's thread; the dialogs that return a choice have no such step. SIGTERM
 * passes through a socket pair into the event loop and closes the window there.
 */
#include "QvTestMainWindow.h"

#include <QAction>
#include <QApplication>
#include <QCloseEvent>
#include <QDialog>
#include <QDialogButtonBox>
#include <QFileDialog>
#include <QKeyEvent>
#include <QLabel>
#include <QListWidget>
#include <QMenuBar>
#include <QMessageBox>
#include <QPushButton>
#include <QShortcut>
#include <QSocketNotifier>
#include <QThread>
#include <QVBoxLayout>

#include <sys/socket.h>
#include <unistd.h>

#include <csignal>

#include "QvTestWaveformView.h"

namespace qv::qvtest {

namespace {

QString Text(const std::string& s) { return QString::fromStdString(s); }

// "Name (*.ext)|*.ext" as Qt writes a filter: "Name (*.ext)".
QString QtFilter(const std::string& filter) { return Text(filter.substr(0, filter.find('|'))); }

// Calls itself for submenus, so the menu can nest to any depth. The handler keeps the command
// number by value, because the item belongs to a temporary model; the menu is the connection's
// context, so the connection ends with it.
void AddItems(QMenu* menu, const std::vector<MenuItem>& items, Program& program) {
  for (const auto& item : items) {
    if (item.separator()) {
      menu->addSeparator();
    } else if (!item.submenu.empty()) {
      AddItems(menu->addMenu(Text(item.text)), item.submenu, program);
    } else {
      QAction* action = menu->addAction(Text(item.text));
      action->setEnabled(item.enabled);
      action->setCheckable(item.checked);
      action->setChecked(item.checked);
      const int id = item.command;
      QObject::connect(action, &QAction::triggered, menu, [&program, id] { program.OnCommand(id); });
    }
  }
}

}  // namespace

MainWindow::MainWindow() {
  setWindowTitle(QStringLiteral("QvTest+"));
  view_ = new WaveformView(this);
  setCentralWidget(view_);
  // The interval is set here, but the timer starts only in Attach, when there is a program to
  // poll.
  pollTimer_.setInterval(100);
}

MainWindow::~MainWindow() = default;

// The order matters: the display model must exist before the dialogs' callback and the view use
// it, and the view renders as soon as it is attached. A second call would connect the timer and
// the shortcuts twice.
void MainWindow::Attach(Program& program) {
  program_ = &program;
  display_ = std::make_unique<DisplayModel>(program);
  display_->InstallCommands(program, *this);
  InstallDialogs(program, *this, dialogHost_, [this] { display_->ReturnToStart(); });
  view_->Attach(program, *display_);
  for (const Accelerator& a : MenuModel::Accelerators()) {
    auto* shortcut = new QShortcut(QKeySequence::fromString(QString::fromLatin1(a.keys)), this);
    const int id = a.command;
    connect(shortcut, &QShortcut::activated, this, [this, id] { program_->OnCommand(id); });
  }
  connect(&pollTimer_, &QTimer::timeout, this, [this] { program_->PollAcquisitionStatus(); });
  pollTimer_.start();
  BuildMenuBar();
}

// Builds the whole bar anew from the model, because check marks and enabled states are read only
// while the items are added. Without a program the bar stays empty.
void MainWindow::BuildMenuBar() {
  menuBar()->clear();
  if (!program_) return;
  for (const Menu& menu : program_->Menus().Menus()) {
    QMenu* m = menuBar()->addMenu(Text(menu.title));
    m->setEnabled(menu.enabled);
    AddItems(m, menu.items, *program_);
  }
}

void MainWindow::closeEvent(QCloseEvent* event) {
  // Stopped first, so that no poll reaches the program once it is closing. main calls OnClose
  // again after the event loop, so OnClose must bear a second call.
  pollTimer_.stop();
  if (program_) program_->OnClose();
  event->accept();
}

void MainWindow::keyPressEvent(QKeyEvent* event) {
  const QString text = event->text();
  // The length test is needed as well as the search: a key such as Shift gives an empty text, and
  // contains() is true for an empty string.
  if (!display_ || text.size() != 1 || !QStringLiteral("*/+-").contains(text)) return QMainWindow::keyPressEvent(event);
  if (display_->OnKeyChar(text[0].toLatin1())) RequestRepaint(false);
}

void MainWindow::changeEvent(QEvent* event) {
  QMainWindow::changeEvent(event);
  if (event->type() != QEvent::WindowStateChange) return;
  const auto before = static_cast<QWindowStateChangeEvent*>(event)->oldState();
  // The old state is a set of flags, so a window that was both maximised and minimised is still
  // recognised by its minimised bit.
  if ((before & Qt::WindowMinimized) && !isMinimized()) RequestRepaint(false);
}

void MainWindow::MessageBox(const std::string& text, const std::string& caption, BoxIcon icon) {
  // The performance test's worker reports through the window too: the window's thread shows the
  // box later, and the worker does not wait for it.
  if (QThread::currentThread() != thread()) {
    // The strings are captured by value, as the caller's may be gone by the time the window's
    // thread runs this.
    QMetaObject::invokeMethod(this, [this, text, caption, icon] { MessageBox(text, caption, icon); }, Qt::QueuedConnection);
    return;
  }
  // Indexed by the value of BoxIcon, so the order here must follow that enumeration.
  static const QMessageBox::Icon kIcons[] = {QMessageBox::NoIcon, QMessageBox::Information, QMessageBox::Warning,
                                             QMessageBox::Critical};
  QMessageBox box(kIcons[static_cast<int>(icon)], Text(caption), Text(text), QMessageBox::Ok, this);
  // Blocks the caller but runs a nested event loop, so the poll timer keeps calling the program
  // while the box is open.
  box.exec();
}

void MainWindow::ShowTextDialog(const std::string& title, const std::vector<std::pair<std::string, std::string>>& rows) {
  QDialog dialog(this);
  dialog.setWindowTitle(Text(title));
  auto* layout = new QVBoxLayout(&dialog);
  for (const auto& [description, key] : rows) {
    layout->addWidget(new QLabel(Text(description + "\t\t" + key), &dialog));
  }
  auto* buttons = new QDialogButtonBox(QDialogButtonBox::Ok, &dialog);
  connect(buttons, &QDialogButtonBox::accepted, &dialog, &QDialog::accept);
  layout->addWidget(buttons);
  dialog.exec();
}

// The result is the row number, which is also the index into lines. Cancel gives no value, and so
// does OK on an empty list, where the current row is -1.
std::optional<size_t> MainWindow::SelectSystem(const std::vector<std::string>& lines) {
  QDialog dialog(this);
  dialog.setWindowTitle(QStringLiteral("Select System"));
  auto* layout = new QVBoxLayout(&dialog);
  auto* list = new QListWidget(&dialog);
  for (const auto& line : lines) list->addItem(Text(line));
  list->setCurrentRow(0);
  layout->addWidget(list);
  auto* buttons = new QDialogButtonBox(QDialogButtonBox::Ok | QDialogButtonBox::Cancel, &dialog);
  connect(buttons, &QDialogButtonBox::accepted, &dialog, &QDialog::accept);
  connect(buttons, &QDialogButtonBox::rejected, &dialog, &QDialog::reject);
  connect(list, &QListWidget::itemDoubleClicked, &dialog, &QDialog::accept);
  layout->addWidget(buttons);
  // The arrows move through the list and Return takes the line, whichever button had the focus.
  buttons->button(QDialogButtonBox::Ok)->setDefault(true);
  list->setFocus();
  if (dialog.exec() != QDialog::Accepted || list->currentRow() < 0) return std::nullopt;
  return static_cast<size_t>(list->currentRow());
}

std::optional<std::string> MainWindow::OpenFileDialog(const std::string& title, const std::string& filter,
                                                      const std::string& initialName) {
  const QString path = QFileDialog::getOpenFileName(this, Text(title), Text(initialName), QtFilter(filter));
  // Qt reports a cancelled dialog as an empty path.
  if (path.isEmpty()) return std::nullopt;
  return path.toStdString();
}

std::optional<std::string> MainWindow::SaveFileDialog(const std::string& title, const std::string& filter,
                                                      const std::string& initialName) {
  const QString path = QFileDialog::getSaveFileName(this, Text(title), Text(initialName), QtFilter(filter));
  if (path.isEmpty()) return std::nullopt;
  return path.toStdString();
}

// A request made while the window is minimised is dropped here; changeEvent renders once when the
// window comes back.
void MainWindow::RequestRepaint(bool statusOnly) {
  if (QThread::currentThread() != thread()) {
    QMetaObject::invokeMethod(this, [this, statusOnly] { RequestRepaint(statusOnly); }, Qt::QueuedConnection);
    return;
  }
  if (!isMinimized()) view_->Render(statusOnly);
}

void MainWindow::SetTitle(const std::string& title) { setWindowTitle(Text(title)); }

void MainWindow::MenuChanged() { BuildMenuBar(); }

// A zero timer runs the step from the event loop after the current handler has returned, and drops
// it if the window is destroyed first.
void MainWindow::RunOnNextTick(std::function<void()> step) { QTimer::singleShot(0, this, std::move(step)); }

// Queued, so the calling command finishes before closeEvent runs the program's OnClose.
void MainWindow::CloseMainWindow() { QMetaObject::invokeMethod(this, &QWidget::close, Qt::QueuedConnection); }

namespace {

// At file scope because a signal handler receives nothing but the signal number. The value -1
// means the pair has not been created yet.
int terminationPipe[2] = {-1, -1};

// A handler may call only async-signal-safe functions: write is one, Qt's functions are not. The
// byte just wakes the notifier.
void OnTerminationSignal(int) {
  const char byte = 1;
  [[maybe_unused]] const ssize_t n = ::write(terminationPipe[1], &byte, 1);
}

}  // namespace

void CloseOnTermination(QWidget& window) {
  // The pair is created once and kept for later calls. If that fails, no handler is installed and
  // SIGTERM keeps its former effect.
  if (terminationPipe[0] < 0 && ::socketpair(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0, terminationPipe) != 0) return;
  auto* notifier = new QSocketNotifier(terminationPipe[0], QSocketNotifier::Read, &window);
  QObject::connect(notifier, &QSocketNotifier::activated, &window, [&window] {
    char byte;
    // Takes the byte out; otherwise the descriptor would stay readable and the notifier would fire
    // again.
    [[maybe_unused]] const ssize_t n = ::read(terminationPipe[0], &byte, 1);
    // A box the program waits on (at start-up, before the window shows) ends first.
    if (QWidget* modal = QApplication::activeModalWidget()) modal->close();
    window.close();
  });
  struct sigaction action {};
  // Installed last, when the handler already has a valid descriptor to write to.
  action.sa_handler = OnTerminationSignal;
  sigemptyset(&action.sa_mask);
  action.sa_flags = SA_RESTART;
  ::sigaction(SIGTERM, &action, nullptr);
}

}  // namespace qv::qvtest
