// The page library as the manager loads it, offscreen, with the resource manager and the emulation
// library of the shipped registry entries: the virtual-system dialog adds a 16-bit system and
// removes another; after OK the page lists the new set, and an application acquires from the new
// system the sine the dialog wrote.
#include <gtest/gtest.h>

#include <QApplication>
#include <QPushButton>
#include <QTimer>
#include <QTreeWidget>

#include <fstream>
#include <sstream>

#include "QvPageTestSupport.h"
#include "QvRmPage.h"
#include "QvTestSupport.h"
#include "RoadSupport.h"

namespace qv::manager::rm {
namespace {

QStringList BoardNames(QTreeWidget* list) {
  QStringList names;
  for (int i = 0; i < list->topLevelItemCount(); ++i) names << list->topLevelItem(i)->text(kColumnBoardName);
  names.sort();
  return names;
}

// The frequency of a signal from the spacing of its rising crossings of its mean.
double Frequency(const std::vector<int16_t>& samples, double rate) {
  double mean = 0;
  for (int16_t s : samples) mean += s;
  mean /= static_cast<double>(samples.size());
  std::vector<size_t> rising;
  for (size_t i = 1; i < samples.size(); ++i) {
    if (samples[i - 1] < mean && samples[i] >= mean) rising.push_back(i);
  }
  if (rising.size() < 2) return 0;
  return static_cast<double>(rising.size() - 1) * rate / static_cast<double>(rising.back() - rising.front());
}

TEST(RmModule, TheDialogsNewSystemIsListedAndAcquiresItsSine) {
  road::PrepareRoot();
  road::DebugService service;
  testing::TestApplication app("offscreen");
  testing::HostWindow host;
  QWidget* page = host.SelectPage(kRmPageName);
  ASSERT_NE(page, nullptr);
  auto* list = page->findChild<QTreeWidget*>(QString::number(IDC_SYSTEM_LIST));
  ASSERT_NE(list, nullptr);
  EXPECT_EQ(BoardNames(list), (QStringList{"Demo 12-bit A", "Demo 12-bit B", "Demo 14-bit", "Demo 16-bit", "Demo 8-bit"}));
  EXPECT_FALSE(list->topLevelItem(0)->toolTip(kColumnHandle).isEmpty());

  // The dialog, once it shows: "Demo 8-bit" removed, a 16-bit system added, OK.
  bool driven = false;
  QTimer::singleShot(0, [&] {
    QWidget* dialog = QApplication::activeModalWidget();
    ASSERT_NE(dialog, nullptr);
    auto* lines = dialog->findChild<QTreeWidget*>(QString::number(IDC_VIRTUAL_LIST));
    ASSERT_NE(lines, nullptr);
    for (int i = 0; i < lines->topLevelItemCount(); ++i) {
      if (lines->topLevelItem(i)->text(0).startsWith("Demo 8-bit")) lines->setCurrentItem(lines->topLevelItem(i));
    }
    dialog->findChild<QPushButton*>(QString::number(IDC_REMOVE))->click();
    dialog->findChild<QPushButton*>(QString::number(IDC_ADD_16_BIT))->click();
    dialog->findChild<QPushButton*>("1")->click();
    driven = true;
  });
  page->findChild<QPushButton*>(QString::number(IDC_VIRTUAL_SYSTEM))->click();
  ASSERT_TRUE(driven);
  EXPECT_EQ(BoardNames(list), (QStringList{"QV8VS14", "QVVS12", "QVVS12", "QVVS16", "QVVS16"}));
  host.Window().reject();

  const std::string file = (test::Root() / "samples.bin").string();
  const road::Finished run = road::RunToEnd(QVROAD_CLIENT, {"acquire", "16", "1000000", "4000", "10", file});
  ASSERT_EQ(run.exitCode, 0) << (run.lines.empty() ? "" : run.lines.back());
  std::istringstream words(run.lines.back());
  std::string ok;
  uint32_t handle = 0;
  int64_t start = 0, length = 0;
  words >> ok >> handle >> start >> length;
  ASSERT_EQ(ok, "ok");
  ASSERT_GT(length, 1000);
  std::vector<int16_t> samples(static_cast<size_t>(length));
  std::ifstream in(file, std::ios::binary);
  in.read(reinterpret_cast<char*>(samples.data()), static_cast<std::streamsize>(length * 2));
  ASSERT_TRUE(in);
  EXPECT_NEAR(Frequency(samples, 1e6), 13372, 13372 * 0.01);
}

}  // namespace
}  // namespace qv::manager::rm
