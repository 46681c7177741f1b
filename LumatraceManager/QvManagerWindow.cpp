#include "QvManagerWindow.h"

#include <QPushButton>
#include <QTimer>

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
    : QDialog(parent), tabs_(new QTabWidget(this)), message_(new QLabel(this)), host_(environment, *this) {
  setWindowTitle(kManagerTitle);
  setFixedSize(Units(0, 0, 359, 205).size());
  auto* exit = new QPushButton("Exit", this);
  exit->setObjectName(QString::number(IDOK));
  exit->setGeometry(Units(239, 173, 50, 16));
  exit->setDefault(true);
  auto* cancel = new QPushButton("Cancel", this);
  cancel->setObjectName(QString::number(IDCANCEL));
  cancel->setGeometry(Units(301, 173, 50, 16));
  tabs_->setObjectName(QString::number(IDC_TAB));
  tabs_->setGeometry(Units(7, 7, 345, 159));
  message_->setObjectName(QString::number(IDC_MESSAGE));
  message_->setGeometry(Units(85, 78, 188, 47));
  message_->setAlignment(Qt::AlignCenter);
  message_->setWordWrap(true);
  message_->setFrameStyle(QFrame::Panel | QFrame::Sunken);
  message_->hide();
  connect(exit, &QPushButton::clicked, this, [this] { accept(); });
  connect(cancel, &QPushButton::clicked, this, [this] { reject(); });
  connect(tabs_, &QTabWidget::currentChanged, this, [this](int index) {
    if (!adding_) host_.OnTabSelected(index);
  });
  SetMainWindow(&host_);
}

ManagerWindow::~ManagerWindow() {
  if (MainWindow() == &host_) SetMainWindow(nullptr);
}

void ManagerWindow::Open() { host_.Open(); }

void ManagerWindow::Activate() {
  showNormal();
  raise();
  activateWindow();
}

void ManagerWindow::AddTab(int index, const std::string& caption, Page& page) {
  adding_ = true;  // the first tab becomes current by itself; the host selects it afterwards
  tabs_->insertTab(index, page.Widget(), QString::fromStdString(caption));
  adding_ = false;
}

void ManagerWindow::SelectTab(int index) {
  if (tabs_->currentIndex() == index) {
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

void ManagerWindow::Close(bool ok) { QDialog::done(ok ? QDialog::Accepted : QDialog::Rejected); }

// Enter takes the default button (Exit); Escape, the close box and SIGTERM are Cancel. Both wait
// while a page's work must not be cut short.
void ManagerWindow::accept() {
  if (PageBusy()) {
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
