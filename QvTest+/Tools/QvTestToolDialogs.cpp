/*
 * Implements the radio-group helpers and the row layout. The layout works downwards: rows and
 * frames move y_ below what they placed, and Finish adds the buttons and moves the controls out,
 * so it is called once, after the last frame is closed.
 */
#include "QvTestToolDialogs.h"

#include <algorithm>

namespace qv::qvtest {

namespace {

constexpr int kGap = 6;
constexpr int kFrameTitle = 18;

}  // namespace

void ToolDialog::CheckRadio(std::span<const int> group, int id) {
  for (int member : group) SetChecked(member, member == id);
}

size_t ToolDialog::CheckedRadio(std::span<const int> group) const {
  size_t index = 0;
  for (int member : group) {
    if (Checked(member)) return index;
    ++index;
  }
  return 0;
}

RowLayout& RowLayout::Row(std::vector<Cell> cells, int height) {
  int x = indent_;
  const int right = width_ - indent_;
  for (Cell& cell : cells) {
    // With a width of 300 and an indent of 10, a cell of 100 leaves x at 116 and a following cell
    // of width 0 gets 174.
    const int width = cell.width > 0 ? cell.width : std::max(right - x, 10);
    cell.control.rect = Place(x, y_, width, height);
    controls_.push_back(std::move(cell.control));
    x += width + kGap;
  }
  y_ += height + kGap;
  return *this;
}

RowLayout& RowLayout::BeginFrame(const char* title) {
  frames_.emplace_back(title, y_);
  y_ += kFrameTitle;
  indent_ += 10;
  return *this;
}

RowLayout& RowLayout::EndFrame() {
  // Closes the innermost frame, so one must be open.
  const auto [title, top] = frames_.back();
  frames_.pop_back();
  // The indent is restored first, so the box stands 10 outside its rows on both sides.
  indent_ -= 10;
  controls_.push_back(Group(title, Rect{indent_, top, width_ - indent_, y_ + 2}));
  y_ += 2 * kGap;
  return *this;
}

DialogLayout RowLayout::Finish(const char* ok, const char* cancel) {
  y_ += kGap;
  const int cancelLeft = width_ - 10 - 80;
  if (ok) controls_.push_back(Button(kIdOk, ok, Place(cancelLeft - kGap - 80, y_, 80, 26)));
  controls_.push_back(Button(kIdCancel, cancel, Place(cancelLeft, y_, 80, 26)));
  return DialogLayout{width_, y_ + 26 + 10, std::move(controls_)};
}

}  // namespace qv::qvtest
