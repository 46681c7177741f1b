// The registry editor's export text: reading it into a list of operations and writing a tree as it.
//
//   Windows Registry Editor Version 5.00
//
//   [HKEY_LOCAL_MACHINE\SOFTWARE\Vesk\Drivers]
//   @="default value"
//   "QvDemo.dll"=dword:00000001
//   "Path"=hex(2):25,00,...          (REG_EXPAND_SZ, UTF-16LE as the editor writes it)
//   "Old"=-                          (deletes the value)
//   [-HKEY_LOCAL_MACHINE\SOFTWARE\Old]   (deletes the key and its tree)
//
// String data of type 1, 2 and 7 in hex form is UTF-16LE in the text and UTF-8 in the store.
// Bytes that are not UTF-8 travel as the code units U+DC80..U+DCFF, so any stored data comes
// back byte for byte.
#pragma once

#include <string>
#include <string_view>
#include <vector>

#include "RegTree.h"

namespace qv::os::reg {

enum class RegRoot { kLocalMachine, kCurrentUser };

const char* RootName(RegRoot root);  // "HKEY_LOCAL_MACHINE", "HKEY_CURRENT_USER"

// A root name as written in a path: the full name or HKLM / HKCU, in any case.
bool ParseRootName(std::string_view name, RegRoot& root);

struct RegOp {
  enum class Kind { kCreateKey, kDeleteKey, kSetValue, kDeleteValue };
  Kind kind = Kind::kCreateKey;
  RegRoot root = RegRoot::kLocalMachine;
  std::vector<std::string> path;
  std::string valueName;
  DWORD type = 0;
  std::vector<BYTE> data;
};

struct RegParseError {
  int line = 0;
  std::string message;
};

// Parses a whole file (UTF-8 with or without BOM, or UTF-16LE with BOM). On the first error
// returns false with its line; ops then holds nothing useful.
bool ParseRegText(std::string_view bytes, std::vector<RegOp>& ops, RegParseError& error);

// Applies one operation to the tree of its root.
void ApplyRegOp(RegNode& root, const RegOp& op);

// The sections of node and everything below it, node named by fullPath (root name included).
// The header line is written when withHeader is set. skipEmptyTop leaves out node's own section
// when it has no values (a tree's root).
std::string FormatRegText(const RegNode& node, const std::string& fullPath, bool withHeader,
                          bool skipEmptyTop);

}  // namespace qv::os::reg
