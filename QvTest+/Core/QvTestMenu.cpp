/*
 * Builds the whole menu bar once, in the constructor, and afterwards only removes entries or
 * changes their flags. Commands are looked up by a depth-first walk through menus and their
 * pop-ups, and the first match is the one used. A change to a menu or command that has been
 * removed does nothing, so callers need not track what is still there. The accelerator table is
 * separate and unaffected by these changes.
 */
#include "QvTestMenu.h"

#include <algorithm>

#include "QvTestCommandIds.h"

namespace qv::qvtest {

namespace {

MenuItem Item(int command, const char* text) { return MenuItem{command, text}; }
MenuItem Separator() { return MenuItem{}; }

// The command must not be 0, because separators and pop-up titles carry 0 and the first of them
// would match. The pointer refers into the vectors and holds only until an item or menu is
// removed.
MenuItem* FindIn(std::vector<MenuItem>& items, int command) {
  for (auto& item : items) {
    if (item.command == command) return &item;
    if (MenuItem* inner = FindIn(item.submenu, command)) return inner;
  }
  return nullptr;
}

bool EraseIn(std::vector<MenuItem>& items, int command) {
  for (auto it = items.begin(); it != items.end(); ++it) {
    if (it->command == command) {
      // Erasing invalidates the iterator, so the walk must end here; the true result also stops
      // the outer levels of the recursion.
      items.erase(it);
      return true;
    }
    if (EraseIn(it->submenu, command)) return true;
  }
  return false;
}

}  // namespace

// All items start enabled; Program's constructor then greys those whose command has no action yet.
// The key after a tab is only display text, so a changed shortcut must be changed in
// Accelerators() as well.
MenuModel::MenuModel() {
  menus_ = {
      {MenuId::File,
       "&File",
       true,
       {Item(ID_LAUNCH_64, "Launch QvTest64"), Item(ID_SAVE_CHANNELS, "&Save Channels... (Ctrl-S)"),
        Separator(), Item(ID_EXIT, "E&xit")}},
      {MenuId::Controls,
       "&Controls",
       true,
       {Item(ID_ACQUIRE, "&Acquire\tF1"), Item(ID_CONTINUOUS, "&Continuous\tF2"),
        Item(ID_ABORT, "A&bort\tF3"), Item(ID_FORCE_TRIGGER, "Force &Trigger\tF4"), Separator(),
        Item(ID_SYSTEM_RESET, "System &Reset\tAlt+F5"), Item(ID_SELECT_SYSTEM, "&Select System\tF10"),
        Item(ID_RECONFIG_MS, "Reconfig M/S\tCtrl+Shift+F5")}},
      {MenuId::Parameters,
       "&Parameters",
       true,
       {Item(ID_ACQUISITION_CONFIG, "&Acquisition Config ..."),
        Item(ID_CHANNEL_CONFIG, "&Channel Config ..."), Item(ID_TRIGGER_CONFIG, "&Trigger Config ..."),
        Item(ID_AUX_OUTPUTS, "A&uxiliary Outputs ...")}},
      {MenuId::Tools,
       "&Tools",
       true,
       {Item(ID_PERFORMANCE_TEST, "&Performance test ..."), Item(ID_FIRMWARE_INFO, "Firmware &Info\tCtrl+Alt+I")}},
      {MenuId::DataTransfer,
       "&Data Transfer",
       true,
       {Item(ID_TRANSFER_SYNC, "Busmaster -  &Synchronous"), Item(ID_TRANSFER_ASYNC, "Busmaster - &Asynchrous "),
        Item(ID_TRANSFER_SLAVE, "S&lave - Synchronous")}},
      {MenuId::Debug,
       "&Debug",
       true,
       {Item(ID_SELF_TEST, "Self &Test Mode"),
        MenuItem{0, "EEPROM / Calibration", true, false,
                 {Item(ID_EEPROM_FLAG, "EEPROM Flag ..."), Separator(), Item(ID_CALIB_MODE, "Calib Mode ..."),
                  Item(ID_DELAY_LINE, "&Delay Line ..."), Item(ID_SEND_DAC, "&Send DAC ..."),
                  Item(ID_TRIGGER_CAL, "Trigger &Cal ...")}},
        Separator(), Item(ID_MS_SYNC_PULSE, "MS Sync Pulse"), Item(ID_MS_OFFSET_ADJUST, "MS Offset Adjust"),
        Item(ID_EXT_TRIG_CALIB, "Ext Trig Calib")}},
      {MenuId::Arbor,
       "&Arbor",
       true,
       {Item(ID_FIR, "FIR..."), Item(ID_ENVELOPE, "Envelop ..."), Item(ID_FFT, "FFT...")}},
      {MenuId::Help,
       "&Help",
       true,
       {Item(ID_DISPLAY_CONTROLS, "&Display Controls ..."), Item(ID_ABOUT, "&About QvTest+...")}},
  };
  // The three transfer items act as one choice. CheckItem does not clear the neighbours, so
  // Program::SetTransferType sets all three marks when the choice moves.
  CheckItem(ID_TRANSFER_SYNC, true);
  CheckItem(ID_MS_OFFSET_ADJUST, true);
}

// The pointer goes stale when RemoveMenu shifts the remaining menus.
const Menu* MenuModel::FindMenu(MenuId id) const {
  auto it = std::find_if(menus_.begin(), menus_.end(), [id](const Menu& m) { return m.id == id; });
  return it == menus_.end() ? nullptr : &*it;
}

MenuItem* MenuModel::Find(int command) {
  for (auto& menu : menus_) {
    if (MenuItem* item = FindIn(menu.items, command)) return item;
  }
  return nullptr;
}

// Find modifies nothing, so the cast merely lets both lookups share one walk, and the result is
// const again for the caller.
const MenuItem* MenuModel::FindItem(int command) const { return const_cast<MenuModel*>(this)->Find(command); }

void MenuModel::RemoveMenu(MenuId id) {
  std::erase_if(menus_, [id](const Menu& m) { return m.id == id; });
}

// Stops at the first menu that held the command. A pop-up stays in place even if its last item
// goes, and would then count as a separator, having command 0 and no submenu.
void MenuModel::RemoveItem(int command) {
  for (auto& menu : menus_) {
    if (EraseIn(menu.items, command)) return;
  }
}

// Changes the menu's own flag only; the flags of its items keep their values for when the menu is
// enabled again.
void MenuModel::EnableMenu(MenuId id, bool enabled) {
  for (auto& menu : menus_) {
    if (menu.id == id) menu.enabled = enabled;
  }
}

void MenuModel::EnableItem(int command, bool enabled) {
  if (MenuItem* item = Find(command)) item->enabled = enabled;
}

void MenuModel::CheckItem(int command, bool checked) {
  if (MenuItem* item = Find(command)) item->checked = checked;
}

// Built on the first call and kept for the life of the program, so the reference stays valid. A
// key needs no menu item: F6 sends ID_RETRANSFER, which no menu holds.
const std::vector<Accelerator>& MenuModel::Accelerators() {
  static const std::vector<Accelerator> table = {
      {"F1", ID_ACQUIRE},
      {"F2", ID_CONTINUOUS},
      {"F3", ID_ABORT},
      {"F4", ID_FORCE_TRIGGER},
      {"Alt+F5", ID_SYSTEM_RESET},
      {"F10", ID_SELECT_SYSTEM},
      {"Ctrl+S", ID_SAVE_CHANNELS},
      {"Alt+F4", ID_EXIT},
      {"F6", ID_RETRANSFER},
      {"Ctrl+Alt+I", ID_FIRMWARE_INFO},
      {"Ctrl+Shift+F5", ID_RECONFIG_MS},
      {"Ctrl+F5", ID_CONTROL_PULSE},
      {"Ctrl+H", ID_HISTOGRAM_H},
      {"Ctrl+J", ID_HISTOGRAM_J},
      {"Alt+Q", ID_ENVELOPE_TICKS},
      {"Alt+B", ID_PERSISTENCE_ON},
      {"Alt+C", ID_PERSISTENCE_OFF},
      {"Home", ID_SCROLL_HOME},
      {"End", ID_SCROLL_END},
      {"Right", ID_SCROLL_RIGHT},
      {"Left", ID_SCROLL_LEFT},
      {"Alt+Right", ID_SCROLL_RIGHT_256},
      {"Alt+Left", ID_SCROLL_LEFT_256},
      {"Ctrl+Right", ID_SCROLL_RIGHT_4096},
      {"Ctrl+Left", ID_SCROLL_LEFT_4096},
      {"Ctrl+Home", ID_SCROLL_TRIGGER},
      {"Ctrl+End", ID_CTRL_END},
      {"Ctrl+Alt+P", ID_CTRL_ALT_P},
  };
  return table;
}

}  // namespace qv::qvtest
