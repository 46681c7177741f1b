/*
 * Shows the host as a Qt dialog and feeds the user's actions back to it. Buttons and tab changes
 * go to host_, which answers through the view methods AddTab, SelectTab, ShowStartupError and
 * Close. Accept and reject do not close the dialog themselves: the host decides and calls Close.
 */
#include "QvManagerWindow.h"

#include <QPushButton>
#include <QTimer>

#include <algorithm>

#include "QvDialogModel.h"

namespace qv::manager {

namespace {

// The host template's dialog units in pixels.
QRect Units(int x, int y, int width, int height) {
  const dialogs::Rect r = dialogs::Units(x, y, width, height);
  return QRect(r.left, r.top, r.Width(), r.Height());
}

constexpr int kRetryMs = 100;

}  // namespace

ManagerWindow::ManagerWindow(IHostEnvironment& environment, QWidget* parent)
    : QDialog(parent),
      tabs_(new QTabWidget(this)),
      message_(new QLabel(this)),
      exit_(new QPushButton("Exit", this)),
      cancel_(new QPushButton("Cancel", this)),
      host_(environment, *this) {
  setWindowTitle(kManagerTitle);
  setSizeGripEnabled(true);
  exit_->setObjectName(QString::number(IDOK));
  exit_->setDefault(true);
  cancel_->setObjectName(QString::number(IDCANCEL));
  tabs_->setObjectName(QString::number(IDC_TAB));
  message_->setObjectName(QString::number(IDC_MESSAGE));
  message_->setAlignment(Qt::AlignCenter);
  message_->setWordWrap(true);
  message_->setFrameStyle(QFrame::Panel | QFrame::Sunken);
  message_->hide();
  resize(Units(0, 0, 359, 205).size());
  // The template size is the minimum, and resizeEvent measures growth from it.
  setMinimumSize(size());
  connect(exit_, &QPushButton::clicked, this, [this] { accept(); });
  connect(cancel_, &QPushButton::clicked, this, [this] { reject(); });
  connect(tabs_, &QTabWidget::currentChanged, this, [this](int index) {
    if (!adding_) host_.OnTabSelected(index);
  });
  SetMainWindow(&host_);
}

ManagerWindow::~ManagerWindow() {
  // Another window may have registered since; its entry is left alone.
  if (MainWindow() == &host_) SetMainWindow(nullptr);
}

void ManagerWindow::Open() { host_.Open(); }

void ManagerWindow::resizeEvent(QResizeEvent* event) {
  QDialog::resizeEvent(event);
  // Buttons move by the full growth, the tab control grows by it and the message moves by half to
  // stay centred. With 100 by 40 extra pixels, the buttons shift by 100 and 40, the message by 50
  // and 20.
  const QSize grown = size() - Units(0, 0, 359, 205).size();
  const auto moved = [&grown](QRect r) { return r.translated(std::max(0, grown.width()), std::max(0, grown.height())); };
  exit_->setGeometry(moved(Units(239, 173, 50, 16)));
  cancel_->setGeometry(moved(Units(301, 173, 50, 16)));
  QRect tabs = Units(7, 7, 345, 159);
  tabs.setSize(tabs.size() + grown.expandedTo(QSize(0, 0)));
  tabs_->setGeometry(tabs);
  QRect message = Units(85, 78, 188, 47);
  message_->setGeometry(message.translated(std::max(0, grown.width()) / 2, std::max(0, grown.height()) / 2));
}

void ManagerWindow::Activate() {
  showNormal();
  raise();
  activateWindow();
}

void ManagerWindow::AddTab(int index, const std::string& caption, Page& page) {
  // Without the flag the host would look up the tab while its page list still holds the unfiltered
  // candidates.
  adding_ = true;  // the first tab becomes current by itself; the host selects it afterwards
  tabs_->insertTab(index, page.Widget(), QString::fromStdString(caption));
  adding_ = false;
}

void ManagerWindow::SelectTab(int index) {
  if (tabs_->currentIndex() == index) {
    // Qt signals a change only when the index differs, so a tab that is already current is
    // reported by hand; otherwise the first page would not be told that it shows.
    host_.OnTabSelected(index);
  } else {
    tabs_->setCurrentIndex(index);
  }
  tabs_->setFocus();
}

void ManagerWindow::ShowStartupError(const std::string& text) {
  tabs_->hide();
  message_->setText(QString::fromStdString(text));
  message_->show();
}

// Calls done directly, since accept and reject would lead back into the host.
void ManagerWindow::Close(bool ok) { QDialog::done(ok ? QDialog::Accepted : QDialog::Rejected); }

// Enter takes the default button (Exit); Escape, the close box and SIGTERM are Cancel. Both wait
// while a page's work must not be cut short.
void ManagerWindow::accept() {
  if (PageBusy()) {
    // Tries again every 100 ms until the work ends; with this as the context, the retry lapses if
    // the dialog is destroyed.
    QTimer::singleShot(kRetryMs, this, [this] { accept(); });
    return;
  }
  host_.Exit();
}

void ManagerWindow::reject() {
  if (PageBusy()) {
    QTimer::singleShot(kRetryMs, this, [this] { reject(); });
    return;
  }
  host_.Cancel();
}

}  // namespace qv::manager
