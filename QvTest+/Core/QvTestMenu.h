// The menu bar as a model (menus, items, enabled and checked states) and the accelerator table.
// The shell builds its menu bar and shortcuts from them; the program changes the states.
#pragma once

#include <string>
#include <vector>

namespace qv::qvtest {

enum class MenuId { File, Controls, Parameters, Tools, DataTransfer, Debug, Arbor, Help };

struct MenuItem {
  int command = 0;       // 0 for a separator or a sub-menu
  std::string text;      // "&Acquire\tF1": the mnemonic, then the key shown after a tab
  bool enabled = true;
  bool checked = false;
  std::vector<MenuItem> submenu;  // non-empty: a pop-up with text as its title

  bool separator() const { return command == 0 && submenu.empty(); }
};

struct Menu {
  MenuId id;
  std::string title;
  bool enabled = true;
  std::vector<MenuItem> items;
};

// A key combination in the portable form "Ctrl+Alt+I", and the command it sends.
struct Accelerator {
  const char* keys;
  int command;
};

class MenuModel {
 public:
  MenuModel();

  const std::vector<Menu>& Menus() const { return menus_; }
  const Menu* FindMenu(MenuId id) const;
  // The item of a command anywhere in the bar (sub-menus included), or null.
  const MenuItem* FindItem(int command) const;

  void RemoveMenu(MenuId id);
  void RemoveItem(int command);
  void EnableMenu(MenuId id, bool enabled);
  void EnableItem(int command, bool enabled);
  void CheckItem(int command, bool checked);

  static const std::vector<Accelerator>& Accelerators();

 private:
  MenuItem* Find(int command);

  std::vector<Menu> menus_;
};

}  // namespace qv::qvtest
