// Non-volatile contents of a board (flash parts, serial EEPROMs): a file of fixed size in the
// slot's directory, mapped into the model, so that every byte written is in the file at once
// (written through: a host that dies or is killed keeps everything written before).
//
// Power loss: the stores of one board hang on one PowerRail. A test arms it ("the power fails
// after N more bytes"); the write that crosses the budget stores its first bytes and no more, and
// from then on nothing written reaches any store of the board, until the machine is built again.
// So after a restart the contents show exactly the N bytes written before the failure.
//
// Not thread-safe on its own: a store is used under its board model's lock.
#pragma once

#include <cstddef>
#include <cstdint>
#include <filesystem>
#include <functional>
#include <memory>
#include <optional>
#include <span>
#include <string>

namespace qv::sim {

class PowerRail {
 public:
  // The power fails once this many more bytes have been written to the rail's stores.
  void FailAfter(uint64_t bytes) { budget_ = bytes; }
  void Disarm() { budget_.reset(); }
  bool on() const { return on_; }
  // Called once, when the power fails (under the model's lock, from the write that failed).
  void OnFailure(std::function<void()> listener) { listener_ = std::move(listener); }

  // How many of n bytes may still be written (n while no failure is armed); runs the failure once
  // the budget is used up.
  size_t Take(size_t n);

 private:
  std::optional<uint64_t> budget_;
  bool on_ = true;
  std::function<void()> listener_;
};

class NvStore {
 public:
  // Opens path (size bytes). A missing file, or one of another size, is created and filled by
  // initialise (which gets the whole contents, 0xFF before the call). Null with the reason when
  // the file cannot be made or mapped.
  static std::unique_ptr<NvStore> Open(const std::filesystem::path& path, size_t size,
                                       const std::function<void(std::span<uint8_t>)>& initialise,
                                       std::shared_ptr<PowerRail> rail, std::string* error);
  ~NvStore();
  NvStore(const NvStore&) = delete;
  NvStore& operator=(const NvStore&) = delete;

  size_t size() const { return size_; }
  const uint8_t* data() const { return base_; }
  uint8_t operator[](size_t offset) const { return base_[offset]; }
  const std::filesystem::path& path() const { return path_; }
  PowerRail& rail() { return *rail_; }

  // Stores bytes at offset (clipped to the store); false when the power failed before all of them
  // were stored.
  bool Write(size_t offset, const void* bytes, size_t count);
  bool Fill(size_t offset, size_t count, uint8_t value);

 private:
  NvStore(std::filesystem::path path, uint8_t* base, size_t size, std::shared_ptr<PowerRail> rail)
      : path_(std::move(path)), base_(base), size_(size), rail_(std::move(rail)) {}
  template <class Store>
  bool Put(size_t offset, size_t count, Store store);

  std::filesystem::path path_;
  uint8_t* base_;
  size_t size_;
  std::shared_ptr<PowerRail> rail_;
};

}  // namespace qv::sim
