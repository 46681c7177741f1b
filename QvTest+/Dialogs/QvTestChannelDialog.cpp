// "Channel Config": coupling, impedance, input range, direct ADC, differential input, filter and
// DC offset of each displayed channel, or of all channels at once.
#include <algorithm>
#include <cstdint>
#include <cstdio>
#include <cstring>

#include "QvTestConfigDialogs.h"

namespace qv::qvtest {

namespace {

enum : int {
  ID_CHANNEL = 1031,
  ID_ALL_CHANNELS = 1086,
  ID_AC = 1025,
  ID_DC = 1026,
  ID_1MOHM = 1029,
  ID_50OHM = 1030,
  ID_RANGE = 1027,
  ID_RANGE_TEXT = 1028,
  ID_DIRECT_ADC = 1120,
  ID_DIFFERENTIAL = 1121,
  ID_FILTER = 1093,
  ID_DC_OFFSET = 1118,
  ID_DC_OFFSET_TEXT = 1119,
};

// The filter id is combined with the channel number in its low bits, for example 0xA0000 | 3 =
// 0xA0003 for channel 3. The other two are asked once for the whole system.
constexpr uint32_t kCapsChannelFeatures = 0x60000;
constexpr uint32_t kCapsFilters = 0xA0000;
constexpr uint32_t kCapsDcOffset = 0xC0000;
constexpr uint32_t kFilterTableBytes = 16;
// The Coupling word packs a two-bit choice with two independent flags: D.C. with direct ADC is 1 |
// 8 = 9. Code that changes one part must mask so that the others survive.
constexpr uint32_t kCouplingDc = 1, kCouplingAc = 2, kCouplingMask = 3;
constexpr uint32_t kDifferential = 0x4, kDirectAdc = 0x8;
constexpr uint32_t kOneMegOhm = 1000000, kFiftyOhm = 50;

// Saturates instead of wrapping: a typed 3000000000 becomes 2147483647.
int32_t Millivolts(int64_t value) { return static_cast<int32_t>(std::clamp<int64_t>(value, INT32_MIN, INT32_MAX)); }

std::vector<Control> ChannelLayout() {
  std::vector<Control> c = {
      Combo(ID_CHANNEL, Place(10, 10, 150, 24)),
      Check(ID_ALL_CHANNELS, "All Channels", Place(176, 11, 150, 22)),
      Group("Coupling", Place(10, 44, 150, 76)),
      Radio(ID_AC, "A.C.", Place(22, 64, 126, 22)),
      Radio(ID_DC, "D.C.", Place(22, 90, 126, 22)),
      Group("Impedance", Place(176, 44, 150, 76)),
      Radio(ID_1MOHM, "1M Ohms", Place(188, 64, 126, 22)),
      Radio(ID_50OHM, "50 Ohms", Place(188, 90, 126, 22)),
      Label(ID_RANGE_TEXT, "Input Range", Place(10, 132, 150, 20)),
      Combo(ID_RANGE, Place(10, 152, 150, 24)),
      Check(ID_DIRECT_ADC, "Direct ADC", Place(176, 132, 150, 22)),
      Check(ID_DIFFERENTIAL, "Differential Input", Place(176, 156, 150, 22)),
      Check(ID_FILTER, "Filter", Place(176, 180, 150, 22)),
      Label(ID_DC_OFFSET_TEXT, "DC Offset, mV", Place(10, 186, 150, 20)),
      Edit(ID_DC_OFFSET, Place(10, 206, 150, 24)),
  };
  for (Control& b : OkCancel(160, 242)) c.push_back(b);
  return c;
}

// Two rows alike but for their channel index.
bool SameSettings(QVCHANNELCONFIG a, QVCHANNELCONFIG b) {
  // Both rows are passed by value, so clearing the index changes only local copies. The byte
  // comparison then covers every other field, including those the dialog doesn't show.
  a.ChannelIndex = b.ChannelIndex = 0;
  return std::memcmp(&a, &b, sizeof a) == 0;
}

}  // namespace

ChannelDialog::ChannelDialog(DialogContext context)
    : DialogModel("Channel Config", 336, 280, ChannelLayout()), c_(context), calls_(context.program) {}

// Channel numbers count from 1 and rows from 0, so current_ must never be 0. The reference is to
// the program's live row: edits take effect there at once, and only RestoreRows undoes them.
QVCHANNELCONFIG& ChannelDialog::Row() { return c_.program.State().channels[current_ - 1]; }

void ChannelDialog::OnOpen() {
  ProgramState& s = c_.program.State();
  // Without rows Row() would have nothing to refer to, so the dialog ends before anything calls
  // it.
  if (s.channels.Capacity() == 0) return End(false);
  const auto displayed = c_.program.DisplayedChannels();
  // displayed[0] is read only inside the predicate, so an empty list is harmless and counts as
  // alike.
  const bool alike = std::all_of(displayed.begin(), displayed.end(),
                                 [&](uint32_t c) { return SameSettings(s.channels[c], s.channels[displayed[0]]); });
  SetChecked(ID_ALL_CHANNELS, alike);
  Enable(ID_CHANNEL, !alike);

  // Rows of channels that aren't displayed are saved too, because OnOk overwrites them when "All
  // Channels" is ticked. The copy must be taken before ShowChannel, which may already correct the
  // row.
  copy_.clear();
  for (uint32_t i = 0; i < s.channels.Capacity(); ++i) copy_.push_back(s.channels[i]);
  std::vector<ComboItem> items;
  for (uint32_t c : displayed) {
    char text[32];
    std::snprintf(text, sizeof text, "CHANNEL %u", c + 1);
    items.push_back({text, c + 1});
  }
  SetItems(ID_CHANNEL, items);
  current_ = 1;

  uint32_t features = 0;
  // A failed query counts as no features, which leaves both check boxes disabled.
  if (calls_.Word(kCapsChannelFeatures, features) < 0) features = 0;
  Enable(ID_DIRECT_ADC, features & kDirectAdc);
  Enable(ID_DIFFERENTIAL, features & kDifferential);
  uint32_t dcOffset = 0;
  // Only the success of the query matters; the word it returns is not used.
  dcOffsetSettable_ = calls_.Word(kCapsDcOffset, dcOffset) >= 0;
  ShowChannel();
}

void ChannelDialog::ShowChannel() {
  SelectData(ID_CHANNEL, current_);
  QVCHANNELCONFIG& row = Row();
  const uint32_t ch = current_;
  // The API answers for its copy of the configuration: it gets the row before every query.
  const auto fitted = [&] {
    if (calls_.ApiMode()) calls_.SendChannel(row);
  };

  // Impedance and coupling first, so that the range table fits what the row then holds.
  fitted();
  const auto impedances = calls_.Table<QVIMPEDANCE_ENTRY>(QV_CAPS_IMPEDANCE | ch);
  const bool oneMeg = Offers(impedances, kOneMegOhm), fifty = Offers(impedances, kFiftyOhm);
  Enable(ID_1MOHM, oneMeg);
  Enable(ID_50OHM, fifty);
  // When exactly one impedance is offered, the row is forced to it. With both or neither the row
  // keeps its value. The row is then sent again, since the coupling query must see the new
  // impedance.
  if (oneMeg != fifty) row.Impedance = oneMeg ? kOneMegOhm : kFiftyOhm;
  fitted();
  const auto couplings = calls_.Table<QVCOUPLING_ENTRY>(QV_CAPS_COUPLING | ch);
  const bool dc = Offers(couplings, kCouplingDc), ac = Offers(couplings, kCouplingAc);
  Enable(ID_DC, dc);
  Enable(ID_AC, ac);
  // The same rule for coupling, with the flag bits preserved: 0xA (A.C. and direct ADC) on a
  // system offering only D.C. becomes (0xA & ~3) | 1 = 9.
  if (dc != ac) row.Coupling = (row.Coupling & ~kCouplingMask) | (dc ? kCouplingDc : kCouplingAc);
  SetChecked(ID_1MOHM, row.Impedance == kOneMegOhm);
  SetChecked(ID_50OHM, row.Impedance == kFiftyOhm);
  SetChecked(ID_DC, (row.Coupling & kCouplingMask) == kCouplingDc);
  SetChecked(ID_AC, (row.Coupling & kCouplingMask) == kCouplingAc);

  fitted();
  ranges_ = calls_.Table<QVRANGE_ENTRY>(QV_CAPS_INPUT_RANGE | ch);
  std::vector<ComboItem> items;
  // Each item carries its index into ranges_, and items are added in table order, so list position
  // and index agree. OnSelected and the selection set below rely on this.
  for (size_t i = 0; i < ranges_.size(); ++i) {
    items.push_back({RowText(ranges_[i].Text), static_cast<int64_t>(i)});
  }
  SetItems(ID_RANGE, items);

  fitted();
  // Only the size of the filter table is asked for. A channel whose table is missing or shorter
  // than 16 bytes gets no filter box.
  const bool filter = calls_.TableBytes(kCapsFilters | ch) >= kFilterTableBytes;
  Show(ID_FILTER, filter);
  SetChecked(ID_FILTER, filter && row.Filter != 0);

  // Direct ADC disables the filter and offset controls but leaves their values in the row, so they
  // reappear when it is switched off.
  const bool direct = row.Coupling & kDirectAdc;
  SetChecked(ID_DIRECT_ADC, direct);
  SetChecked(ID_DIFFERENTIAL, row.Coupling & kDifferential);
  Enable(ID_FILTER, !direct);
  Enable(ID_DC_OFFSET_TEXT, !direct);
  Enable(ID_DC_OFFSET, !direct && dcOffsetSettable_);

  auto range = std::find_if(ranges_.begin(), ranges_.end(),
                            [&](const QVRANGE_ENTRY& r) { return r.InputRange == row.InputRange; });
  // A range the new table doesn't offer, as can happen after an impedance change, is replaced in
  // the row by the table's first entry. With an empty table the row is left alone and the
  // selection becomes -1.
  if (range == ranges_.end() && !ranges_.empty()) {
    range = ranges_.begin();
    row.InputRange = range->InputRange;
  }
  Mutable(ID_RANGE).selection = range == ranges_.end() ? -1 : static_cast<int>(range - ranges_.begin());
  SetNumber(ID_DC_OFFSET, row.DcOffset);
}

void ChannelDialog::OnClicked(int id) {
  QVCHANNELCONFIG& row = Row();
  switch (id) {
    case ID_AC:
    case ID_DC:
      // Only the two coupling bits are replaced. The pair of radio buttons is then set by hand,
      // since this case doesn't redraw through ShowChannel.
      row.Coupling = (row.Coupling & ~kCouplingMask) | (id == ID_AC ? kCouplingAc : kCouplingDc);
      SetChecked(ID_AC, id == ID_AC);
      SetChecked(ID_DC, id == ID_DC);
      break;
    case ID_1MOHM:
    case ID_50OHM:
      row.Impedance = id == ID_1MOHM ? kOneMegOhm : kFiftyOhm;
      // The coupling and range tables depend on the impedance, so they are read again and the row
      // is fitted to them.
      ShowChannel();
      break;
    case ID_ALL_CHANNELS:
      // The typed offset has to reach the old row before current_ moves, because ShowChannel
      // refills the edit from the row it shows.
      row.DcOffset = Millivolts(Number(ID_DC_OFFSET));
      Enable(ID_CHANNEL, !Checked(id));
      // While "All Channels" is ticked the channel list is disabled and channel 1 stays current,
      // so the edits land in row 0, which OnOk copies to the others.
      current_ = 1;
      ShowChannel();
      break;
    case ID_FILTER: row.Filter = Checked(id) ? 1 : 0; break;
    case ID_DIRECT_ADC:
      row.Coupling = Checked(id) ? row.Coupling | kDirectAdc : row.Coupling & ~kDirectAdc;
      ShowChannel();
      break;
    case ID_DIFFERENTIAL: row.Coupling = Checked(id) ? row.Coupling | kDifferential : row.Coupling & ~kDifferential; break;
    default: break;
  }
}

void ChannelDialog::OnSelected(int id) {
  if (id == ID_RANGE) {
    // The index is checked against the table in use before it is followed.
    if (const auto entry = SelectedData(ID_RANGE); entry && size_t(*entry) < ranges_.size()) {
      Row().InputRange = ranges_[*entry].InputRange;
    }
  } else if (id == ID_CHANNEL) {
    const auto channel = SelectedData(ID_CHANNEL);
    if (!channel) return;
    // Row() follows current_, so this must come before the assignment below; otherwise the offset
    // would land in the newly chosen channel.
    Row().DcOffset = Millivolts(Number(ID_DC_OFFSET));
    current_ = static_cast<uint32_t>(*channel);
    ShowChannel();
  }
}

// Relies on copy_ holding one entry per row in row order, as OnOpen filled it. If OnOpen ended
// early the copy is empty and nothing is written.
void ChannelDialog::RestoreRows() {
  ProgramState& s = c_.program.State();
  for (size_t i = 0; i < copy_.size(); ++i) s.channels[i] = copy_[i];
}

void ChannelDialog::OnOk() {
  ProgramState& s = c_.program.State();
  // Typing in the offset edit doesn't touch the row, so the last value is collected here before
  // any copying or commit.
  Row().DcOffset = Millivolts(Number(ID_DC_OFFSET));
  if (Checked(ID_ALL_CHANNELS)) {
    for (uint32_t i = 1; i < s.channels.Capacity(); ++i) {
      // Each row keeps its own ChannelIndex; copying row 0 whole would make all of them describe
      // the same channel.
      const uint32_t index = s.channels[i].ChannelIndex;
      s.channels[i] = s.channels[0];
      s.channels[i].ChannelIndex = index;
    }
  }
  // What the system refuses stays out of the configuration.
  if (c_.program.CommitConfiguration() != 0) RestoreRows();
  End(true);
}

void ChannelDialog::OnCancel() {
  RestoreRows();
  // In API mode ShowChannel has already sent edited rows to the API's copy. Restoring the
  // program's rows alone would leave those edits there, so every row is sent back and committed.
  if (calls_.ApiMode()) {
    ProgramState& s = c_.program.State();
    for (uint32_t i = 0; i < s.channels.Capacity(); ++i) calls_.SendChannel(s.channels[i]);
    calls_.Commit();
  }
  End(false);
}

}  // namespace qv::qvtest
