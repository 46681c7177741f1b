/*
 * Keeps one registry tree in memory as nested nodes whose values and subkeys sit in vectors in
 * insertion order, with hash maps from the folded name to the vector position. Lookups, inserts
 * and deletes go through the maps, so a change to a vector has to leave its map matching.
 * SplitPath and ValidKeyPath prepare a path, and Walk follows it down with FindSubkey. Nothing
 * here takes a lock.
 */
#include "RegTree.h"

#include "QvRegistry.h"

namespace qv::os::reg {

// Only A to Z change. Bytes of UTF-8 sequences pass through, so names that differ in the case of
// an accented letter stay distinct.
std::string FoldName(std::string_view name) {
  std::string folded(name);
  for (char& c : folded) {
    if (c >= 'A' && c <= 'Z') {
      c = static_cast<char>(c - 'A' + 'a');
    }
  }
  return folded;
}

// Folds byte by byte, which gives the same answer as comparing two FoldName results without
// building the strings.
bool NamesEqual(std::string_view a, std::string_view b) {
  if (a.size() != b.size()) {
    return false;
  }
  for (size_t i = 0; i < a.size(); ++i) {
    char x = a[i], y = b[i];
    if (x >= 'A' && x <= 'Z') x = static_cast<char>(x - 'A' + 'a');
    if (y >= 'A' && y <= 'Z') y = static_cast<char>(y - 'A' + 'a');
    if (x != y) {
      return false;
    }
  }
  return true;
}

// Clones the child nodes recursively, so the two trees share no node. The index maps are copied as
// they are because positions do not change.
RegNode::RegNode(const RegNode& other)
    : name_(other.name_),
      values_(other.values_),
      valueIndex_(other.valueIndex_),
      subkeyIndex_(other.subkeyIndex_) {
  subkeys_.reserve(other.subkeys_.size());
  for (const auto& child : other.subkeys_) {
    subkeys_.push_back(std::make_unique<RegNode>(*child));
  }
}

// The pointer leads into the vector, so adding or deleting a value can leave it dangling.
const RegValue* RegNode::FindValue(std::string_view name) const {
  auto it = valueIndex_.find(FoldName(name));
  return it == valueIndex_.end() ? nullptr : &values_[it->second];
}

RegNode* RegNode::FindSubkey(std::string_view name) const {
  auto it = subkeyIndex_.find(FoldName(name));
  return it == subkeyIndex_.end() ? nullptr : subkeys_[it->second].get();
}

void RegNode::SetValue(std::string_view name, DWORD type, std::vector<BYTE> data) {
  // The size before the push is the position a new value will take. An existing value keeps its
  // first spelling: setting "PATH" over "Path" leaves "Path".
  auto [it, inserted] = valueIndex_.try_emplace(FoldName(name), values_.size());
  if (inserted) {
    values_.push_back(RegValue{std::string(name), type, std::move(data)});
  } else {
    values_[it->second].type = type;
    values_[it->second].data = std::move(data);
  }
}

bool RegNode::DeleteValue(std::string_view name) {
  auto it = valueIndex_.find(FoldName(name));
  if (it == valueIndex_.end()) {
    return false;
  }
  values_.erase(values_.begin() + static_cast<std::ptrdiff_t>(it->second));
  // The erase moves later values down by one, so their stored positions are out of date until this
  // runs.
  ReindexValues();
  return true;
}

void RegNode::ClearValues() {
  values_.clear();
  valueIndex_.clear();
}

RegNode& RegNode::AddSubkey(std::string_view name) {
  auto [it, inserted] = subkeyIndex_.try_emplace(FoldName(name), subkeys_.size());
  if (inserted) {
    subkeys_.push_back(std::make_unique<RegNode>(std::string(name)));
  }
  return *subkeys_[it->second];
}

bool RegNode::DeleteSubkey(std::string_view name) {
  auto it = subkeyIndex_.find(FoldName(name));
  if (it == subkeyIndex_.end()) {
    return false;
  }
  subkeys_.erase(subkeys_.begin() + static_cast<std::ptrdiff_t>(it->second));
  ReindexSubkeys();
  return true;
}

void RegNode::ClearSubkeys() {
  subkeys_.clear();
  subkeyIndex_.clear();
}

// Stricter than lookup: the case of names and the order of values and subkeys count too.
bool RegNode::operator==(const RegNode& other) const {
  if (name_ != other.name_ || values_.size() != other.values_.size() ||
      subkeys_.size() != other.subkeys_.size()) {
    return false;
  }
  for (size_t i = 0; i < values_.size(); ++i) {
    const auto& a = values_[i];
    const auto& b = other.values_[i];
    if (a.name != b.name || a.type != b.type || a.data != b.data) {
      return false;
    }
  }
  for (size_t i = 0; i < subkeys_.size(); ++i) {
    if (!(*subkeys_[i] == *other.subkeys_[i])) {
      return false;
    }
  }
  return true;
}

void RegNode::ReindexValues() {
  valueIndex_.clear();
  for (size_t i = 0; i < values_.size(); ++i) {
    valueIndex_.emplace(FoldName(values_[i].name), i);
  }
}

void RegNode::ReindexSubkeys() {
  subkeyIndex_.clear();
  for (size_t i = 0; i < subkeys_.size(); ++i) {
    subkeyIndex_.emplace(FoldName(subkeys_[i]->name()), i);
  }
}

std::vector<std::string> SplitPath(std::string_view path) {
  std::vector<std::string> parts;
  size_t start = 0;
  while (start <= path.size()) {
    size_t end = path.find('\\', start);
    if (end == std::string_view::npos) {
      end = path.size();
    }
    if (end > start) {
      parts.emplace_back(path.substr(start, end - start));
    }
    start = end + 1;
  }
  return parts;
}

bool ValidKeyPath(const std::vector<std::string>& components) {
  if (components.size() > kRegMaxKeyDepth) {
    return false;
  }
  for (const auto& c : components) {
    if (c.size() > kRegMaxKeyNameLength) {
      return false;
    }
    // The unsigned type matters: with a signed char, UTF-8 bytes from 0x80 up would be negative
    // and fail the test below.
    for (unsigned char ch : c) {
      if (ch < 0x20 || ch == 0x7F) {
        return false;
      }
    }
  }
  return true;
}

// Follows the first count components; a count of 0 gives node itself. The result is non-const, so
// write through it only when the tree passed in may be changed.
RegNode* Walk(const RegNode& node, const std::vector<std::string>& path, size_t count) {
  const RegNode* current = &node;
  for (size_t i = 0; i < count && current; ++i) {
    current = current->FindSubkey(path[i]);
  }
  return const_cast<RegNode*>(current);
}

}  // namespace qv::os::reg
