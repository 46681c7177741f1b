// An in-memory registry tree for the emulation's tests: keys case-insensitive, subkeys and
// values in insertion order, as the store enumerates them.
#pragma once

#include <algorithm>
#include <cctype>
#include <cstdio>
#include <cstring>
#include <memory>
#include <string>
#include <vector>

#include "QvDemoKeySource.h"

namespace qv::demo::test {

// Keeps a registry tree in memory and serves it through the RegSource interface, so the definition
// reader can run without the real store. Tests build the tree with Key, Set and DeleteKey, all of
// which split a path at its backslashes and walk down from root_. OpenMachineKey walks the same
// way but creates nothing, and returns a View that reads the live node. A View holds a reference,
// so it must not outlive the registry or the deletion of its key.
class FakeRegistry : public RegSource {
 public:
  struct Node {
    std::string name;
    // Held by pointer so that a node keeps its address when siblings are added; Key's results and
    // open views rely on that.
    std::vector<std::unique_ptr<Node>> children;
    std::vector<std::pair<std::string, RegValue>> values;

    Node* Child(const std::string& n) const {
      for (const auto& c : children) {
        if (Same(c->name, n)) return c.get();
      }
      return nullptr;
    }
  };

  static bool Same(const std::string& a, const std::string& b) {
    // The size test comes first because std::equal reads as many characters from b as a has. The
    // casts keep negative char values out of tolower.
    return a.size() == b.size() && std::equal(a.begin(), a.end(), b.begin(), [](char x, char y) {
             return std::tolower(static_cast<unsigned char>(x)) == std::tolower(static_cast<unsigned char>(y));
           });
  }

  // Creates every key of the path.
  Node& Key(const std::string& path) {
    Node* node = &root_;
    for (const std::string& part : Split(path)) {
      Node* child = node->Child(part);
      if (!child) {
        node->children.push_back(std::make_unique<Node>());
        child = node->children.back().get();
        child->name = part;
      }
      node = child;
    }
    return *node;
  }

  void Set(const std::string& path, const std::string& name, uint32_t type, std::vector<uint8_t> data) {
    Node& node = Key(path);
    for (auto& [n, v] : node.values) {
      if (Same(n, name)) {
        // Replacing in place keeps the value's position in the enumeration and the spelling of its
        // first name.
        v = {type, std::move(data)};
        return;
      }
    }
    node.values.push_back({name, {type, std::move(data)}});
  }
  void SetDword(const std::string& path, const std::string& name, uint32_t value) {
    std::vector<uint8_t> data(4);
    std::memcpy(data.data(), &value, 4);
    Set(path, name, kRegDword, std::move(data));
  }
  void SetString(const std::string& path, const std::string& name, const std::string& text,
                 uint32_t type = kRegSz) {
    std::vector<uint8_t> data(text.begin(), text.end());
    // The terminating null is part of the data and counts against a reader's size limit: "sine"
    // takes 5 bytes.
    data.push_back(0);
    Set(path, name, type, std::move(data));
  }
  // Removes the key with everything below it. All parent keys must exist; a missing last key
  // changes nothing.
  void DeleteKey(const std::string& path) {
    auto parts = Split(path);
    Node* parent = &root_;
    for (size_t i = 0; i + 1 < parts.size(); ++i) parent = parent->Child(parts[i]);
    std::erase_if(parent->children, [&](const auto& c) { return Same(c->name, parts.back()); });
  }

  std::unique_ptr<RegKeyView> OpenMachineKey(const std::string& path) const override {
    const Node* node = &root_;
    for (const std::string& part : Split(path)) {
      node = node->Child(part);
      if (!node) return nullptr;
    }
    return std::make_unique<View>(*node);
  }

 private:
  class View : public RegKeyView {
   public:
    explicit View(const Node& node) : node_(node) {}
    std::optional<std::string> SubkeyName(uint32_t index) const override {
      if (index >= node_.children.size()) return std::nullopt;
      return node_.children[index]->name;
    }
    std::unique_ptr<RegKeyView> OpenSubkey(const std::string& name) const override {
      const Node* child = node_.Child(name);
      return child ? std::make_unique<View>(*child) : nullptr;
    }
    std::optional<RegValue> Query(const std::string& name, size_t maxBytes) const override {
      for (const auto& [n, v] : node_.values) {
        // A value larger than maxBytes looks the same as a missing one to the caller.
        if (Same(n, name)) return v.data.size() <= maxBytes ? std::optional(v) : std::nullopt;
      }
      return std::nullopt;
    }
    EnumResult ValueAt(uint32_t index, size_t maxNameChars, size_t maxDataBytes, std::string& name,
                       RegValue& value) const override {
      if (index >= node_.values.size()) return EnumResult::End;
      const auto& [n, v] = node_.values[index];
      // The name limit includes a terminator, so "2500000" needs maxNameChars of at least 8. On
      // TooLarge the outputs stay untouched, and the caller can still go on to the next index.
      if (n.size() + 1 > maxNameChars || v.data.size() > maxDataBytes) return EnumResult::TooLarge;
      name = n;
      value = v;
      return EnumResult::Ok;
    }

   private:
    const Node& node_;
  };

  static std::vector<std::string> Split(const std::string& path) {
    std::vector<std::string> parts;
    size_t begin = 0;
    // Begin may equal the size after a trailing backslash; that last pass adds nothing. Empty
    // parts are dropped, so doubled backslashes do no harm.
    while (begin <= path.size()) {
      size_t end = path.find('\\', begin);
      if (end == std::string::npos) end = path.size();
      if (end > begin) parts.push_back(path.substr(begin, end - begin));
      begin = end + 1;
    }
    return parts;
  }

  Node root_;
};

// One virtual system definition: width group, key name, channel keywords, sample rates
// (value name, mode mask) and input ranges (value name, flags).
struct SystemFixture {
  uint32_t bits = 12;
  std::string name = "QvDemo12-1";
  std::vector<std::string> channels = {"sine"};
  std::vector<std::pair<std::string, uint32_t>> rates = {{"1000000000", 1}, {"500000000", 3}};
  std::vector<std::pair<std::string, uint32_t>> ranges = {{"2000", 3}, {"200", 2}};

  std::string Path() const {
    return "SOFTWARE\\Vesk\\Drivers\\VirtualSystems\\" + std::to_string(bits) + "-bit\\" + name;
  }
  std::string ChannelPath(size_t channel) const {
    char key[32];
    // Channels count from 1 and are padded to two digits: 4 gives \Chan04.
    std::snprintf(key, sizeof key, "\\Chan%02zu", channel);
    return Path() + key;
  }
  void WriteTo(FakeRegistry& reg) const {
    // The unnamed value holds the channel count as text, not as a DWORD.
    reg.SetString(Path(), "", std::to_string(channels.size()));
    for (size_t i = 0; i < channels.size(); ++i) reg.SetString(ChannelPath(i + 1), "", channels[i]);
    // Created explicitly so that the key exists even when the fixture lists no rates.
    reg.Key(Path() + "\\Caps\\SampleRate");
    for (const auto& [rate, mask] : rates) reg.SetDword(Path() + "\\Caps\\SampleRate", rate, mask);
    reg.Key(Path() + "\\Caps\\InputRange");
    for (const auto& [range, flags] : ranges) reg.SetDword(Path() + "\\Caps\\InputRange", range, flags);
  }
};

}  // namespace qv::demo::test
