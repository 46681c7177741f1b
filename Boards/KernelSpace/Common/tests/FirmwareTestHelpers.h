// What the firmware-update tests read back: the blocks a flash erased (the model's log), a slot's
// non-volatile files and the image of a firmware file's entry.
#pragma once

#include <cstring>
#include <fstream>
#include <initializer_list>
#include <string>
#include <vector>

#include "QvFirmwareFiles.h"
#include "QvRoot.h"

namespace qv::kdrv::test {

using Texts = std::vector<std::string>;

// The blocks a flash erased, in order, from the model's log of the topic (the block flash part
// numbers its blocks in decimal).
inline std::vector<uint32_t> ErasedBlocks(const Texts& log, int base = 16) {
  std::vector<uint32_t> blocks;
  for (const std::string& text : log) {
    if (text.rfind("erase block ", 0) == 0 && text.find("done") == std::string::npos) {
      blocks.push_back(static_cast<uint32_t>(std::stoul(text.substr(12), nullptr, base)));
    }
  }
  return blocks;
}

inline std::vector<uint32_t> Blocks(std::initializer_list<uint32_t> first, uint32_t from, uint32_t to,
                             std::initializer_list<uint32_t> last) {
  std::vector<uint32_t> blocks(first);
  for (uint32_t b = from; b <= to; ++b) blocks.push_back(b);
  blocks.insert(blocks.end(), last);
  return blocks;
}

// Read whole, not byte by byte: a flash file is megabytes, and test code is not optimised.
inline std::vector<uint8_t> SlotFile(unsigned slot, const char* name) {
  std::ifstream in(os::MachineDir() / ("slot" + std::to_string(slot)) / name, std::ios::binary | std::ios::ate);
  if (!in) return {};
  std::vector<uint8_t> bytes(static_cast<size_t>(in.tellg()));
  in.seekg(0);
  in.read(reinterpret_cast<char*>(bytes.data()), static_cast<std::streamsize>(bytes.size()));
  bytes.resize(static_cast<size_t>(in.gcount()));
  return bytes;
}

// The image of a file's entry, zero-filled to a slot.
inline std::vector<uint8_t> SlotImage(const std::vector<uint8_t>& file, unsigned entry, uint32_t slot) {
  QVI_IMAGE_ENTRY e;
  std::memcpy(&e, file.data() + sizeof(QVI_FILE_HEADER) + entry * sizeof e, sizeof e);
  std::vector<uint8_t> image(file.begin() + e.offset, file.begin() + e.offset + e.size);
  image.resize(slot, 0);
  return image;
}

// A library's entry of an option id (a zero entry when it has none).
inline FWL_IMAGE_ENTRY LibraryEntryOf(const std::vector<uint8_t>& file, uint32_t optionId) {
  FWL_FILE_HEADER header;
  std::memcpy(&header, file.data(), sizeof header);
  for (uint32_t i = 0; i < header.entryCount; ++i) {
    FWL_IMAGE_ENTRY e;
    std::memcpy(&e, file.data() + sizeof header + i * sizeof e, sizeof e);
    if (e.optionId == optionId) return e;
  }
  return {};
}

// The image of a library's entry, zero-filled to a slot.
inline std::vector<uint8_t> LibraryImage(const std::vector<uint8_t>& file, const FWL_IMAGE_ENTRY& entry, uint32_t slot) {
  std::vector<uint8_t> image(file.begin() + entry.offset, file.begin() + entry.offset + entry.size);
  image.resize(slot, 0);
  return image;
}

}  // namespace qv::kdrv::test
