// What the runs of the resource-manager page on the real host share: the virtual-system dialog
// driven through its widgets (one system removed, a 16-bit system added, OK), the board names the
// page lists, and an application's acquisition from a virtual system with the frequency of its
// channel 1.
#pragma once

#include <gtest/gtest.h>

#include <QApplication>
#include <QPushButton>
#include <QTimer>
#include <QTreeWidget>

#include <cstdint>
#include <fstream>
#include <sstream>
#include <string>
#include <vector>

#include "QvRmPage.h"
#include "QvTestSupport.h"
#include "RoadSupport.h"

namespace qv::manager::rm::testing {

// The page's board names, sorted.
inline QStringList BoardNames(QTreeWidget* list) {
  QStringList names;
  for (int i = 0; i < list->topLevelItemCount(); ++i) names << list->topLevelItem(i)->text(kColumnBoardName);
  names.sort();
  return names;
}

// Clicks "Virtual System ..." on the page; the dialog, once it shows, removes the line that
// starts with removed, adds a 16-bit system and closes with OK. Whether the dialog was driven.
inline bool AddSixteenBitSystemRemoving(QWidget* page, const QString& removed) {
  bool driven = false;
  QTimer::singleShot(0, [&] {
    QWidget* dialog = QApplication::activeModalWidget();
    ASSERT_NE(dialog, nullptr);
    auto* lines = dialog->findChild<QTreeWidget*>(QString::number(IDC_VIRTUAL_LIST));
    ASSERT_NE(lines, nullptr);
    for (int i = 0; i < lines->topLevelItemCount(); ++i) {
      if (lines->topLevelItem(i)->text(0).startsWith(removed)) lines->setCurrentItem(lines->topLevelItem(i));
    }
    dialog->findChild<QPushButton*>(QString::number(IDC_REMOVE))->click();
    dialog->findChild<QPushButton*>(QString::number(IDC_ADD_16_BIT))->click();
    dialog->findChild<QPushButton*>("1")->click();
    driven = true;
  });
  page->findChild<QPushButton*>(QString::number(IDC_VIRTUAL_SYSTEM))->click();
  return driven;
}

// The frequency of a signal from the spacing of its rising crossings of its mean.
inline double Frequency(const std::vector<int16_t>& samples, double rate) {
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

// An application (RoadClient) acquires 4000 samples at 1 MS/s from a free system of that bit
// width through the API; the frequency of its channel 1 in Hz, 0 when the run failed.
inline double AcquiredFrequency(const std::string& client, uint32_t bits) {
  const std::string file = (test::Root() / "samples.bin").string();
  const road::Finished run = road::RunToEnd(client, {"acquire", std::to_string(bits), "1000000", "4000", "10", file});
  EXPECT_EQ(run.exitCode, 0) << (run.lines.empty() ? "" : run.lines.back());
  if (run.exitCode != 0 || run.lines.empty()) return 0;
  std::istringstream words(run.lines.back());
  std::string ok;
  uint32_t handle = 0;
  int64_t start = 0, length = 0;
  words >> ok >> handle >> start >> length;
  EXPECT_EQ(ok, "ok");
  EXPECT_GT(length, 1000);
  if (ok != "ok" || length <= 1000) return 0;
  std::vector<int16_t> samples(static_cast<size_t>(length));
  std::ifstream in(file, std::ios::binary);
  in.read(reinterpret_cast<char*>(samples.data()), static_cast<std::streamsize>(length * 2));
  return in ? Frequency(samples, 1e6) : 0;
}

}  // namespace qv::manager::rm::testing
