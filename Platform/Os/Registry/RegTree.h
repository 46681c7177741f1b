// The in-memory form of one registry tree: keys with typed values and subkeys, both kept in
// insertion order and found by case-insensitive name.
#pragma once

#include <memory>
#include <string>
#include <string_view>
#include <unordered_map>
#include <vector>

#include "QvWinBase.h"

namespace qv::os::reg {

// ASCII case folding: the registry's name comparison.
std::string FoldName(std::string_view name);
bool NamesEqual(std::string_view a, std::string_view b);

struct RegValue {
  std::string name;
  DWORD type = 0;
  std::vector<BYTE> data;
};

class RegNode {
 public:
  explicit RegNode(std::string name = {}) : name_(std::move(name)) {}
  RegNode(const RegNode& other);
  RegNode& operator=(const RegNode&) = delete;

  const std::string& name() const { return name_; }
  const std::vector<RegValue>& values() const { return values_; }
  const std::vector<std::unique_ptr<RegNode>>& subkeys() const { return subkeys_; }

  const RegValue* FindValue(std::string_view name) const;
  RegNode* FindSubkey(std::string_view name) const;

  // Sets a value in place, or appends it when it is new.
  void SetValue(std::string_view name, DWORD type, std::vector<BYTE> data);
  bool DeleteValue(std::string_view name);
  void ClearValues();

  // Returns the existing subkey of that name or appends a new one.
  RegNode& AddSubkey(std::string_view name);
  bool DeleteSubkey(std::string_view name);
  void ClearSubkeys();

  bool operator==(const RegNode& other) const;

 private:
  std::string name_;
  std::vector<RegValue> values_;
  std::vector<std::unique_ptr<RegNode>> subkeys_;
  // Folded name -> position; rebuilt after a deletion.
  std::unordered_map<std::string, size_t> valueIndex_;
  std::unordered_map<std::string, size_t> subkeyIndex_;

  void ReindexValues();
  void ReindexSubkeys();
};

// Splits a key path at '\', dropping empty components.
std::vector<std::string> SplitPath(std::string_view path);

// False when a component is too long, holds a control character, or the path is too deep.
bool ValidKeyPath(const std::vector<std::string>& components);

// Walks from node along path; null when a component is missing.
RegNode* Walk(const RegNode& node, const std::vector<std::string>& path, size_t count);
inline RegNode* Walk(const RegNode& node, const std::vector<std::string>& path) {
  return Walk(node, path, path.size());
}

}  // namespace qv::os::reg
