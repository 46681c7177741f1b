// The "Create Virtual System" dialog without its toolkit: the emulated systems the resource manager
// knows, systems of 8, 12, 14 or 16 bits added and listed ones removed; OK rewrites the virtual
// systems' registry tree that the emulation library reads, has the systems enumerated again and
// tells every page.
#pragma once

#include <array>
#include <cstdint>
#include <string>
#include <vector>

#include "QvDialogModel.h"
#include "QvManagerModules.h"

namespace qv::manager::rm {

// Control ids of the dialog (template 17003).
enum DemoControl : int {
  IDC_VIRTUAL_LIST = 17013,
  IDC_REMOVE = 17014,
  IDC_ADD_8_BIT = 17015,
  IDC_ADD_12_BIT = 17016,
  IDC_ADD_14_BIT = 17017,
  IDC_ADD_16_BIT = 17018,
};

inline constexpr const char* kVirtualSystemsKey = "SOFTWARE\\Vesk\\Drivers\\VirtualSystems";

// A virtual system as the page hands it to the dialog, and a line of the dialog.
struct VirtualSystemItem {
  uint32_t handle = 0;  // 0: not created yet
  uint32_t bits = 0;    // 8, 12, 14 or 16
  std::string name;     // at most 31 characters
  bool operator==(const VirtualSystemItem&) const = default;
};

// What the dialog needs of the computer besides the registry store.
class IDemoEnvironment : public virtual IModuleLoader {
 public:
  // A message box with an OK button.
  virtual void ShowMessage(const std::string& text, const std::string& caption) = 0;
  // The wait cursor while the service enumerates.
  virtual void WaitCursor(bool /*on*/) {}
};

// "8-Bit" ... "16-Bit" in any case: the bit width; 0 for any other name.
uint32_t BitWidthOfKeyName(const std::string& name);

// The board name ("QVVS8") and the channel count of a bit width; empty and 0 for another.
std::string VirtualBoardName(uint32_t bits);
uint32_t VirtualChannelCount(uint32_t bits);

class DemoDialog : public dialogs::DialogModel {
 public:
  DemoDialog(IDemoEnvironment& environment, std::vector<VirtualSystemItem> systems);

  // A line of the list: its text and its system.
  struct Line {
    std::string text;
    VirtualSystemItem item;
  };
  // The lines in the list's order (sorted by their text, as a sorted list box keeps them).
  const std::vector<Line>& Lines() const { return lines_; }

 protected:
  void OnOpen() override;
  void OnClicked(int id) override;
  void OnOk() override;
  void OnCancel() override { End(false); }

 private:
  void AddLine(std::string text, VirtualSystemItem item);
  void OnAddBits(uint32_t bits);
  void OnRemove();
  void ShowLines();
  bool HasListChanged() const;
  void RemoveVolatileSystems();
  void WriteVirtualSystemList();
  void CreateVirtualSystems(uint32_t bits, int count);
  void Reenumerate();

  IDemoEnvironment& environment_;
  std::vector<VirtualSystemItem> systems_;  // as opened
  std::vector<Line> lines_;
  std::array<int, 4> kept_{};                // persistent systems of 8, 12, 14 and 16 bits
};

}  // namespace qv::manager::rm
