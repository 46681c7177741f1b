// The interrupt logic of a new-generation board (the request that goes to the bridge's local
// interrupt input): causes latch in a status register as they happen; the request is asserted while
// any latched cause is enabled in the mask. Reading the status returns the causes and clears them
// (each cause is seen once); the acknowledge register leaves them; a reset of the logic clears them.
#pragma once

#include <cstdint>

namespace qv::sim {

class BoardInterrupts {
 public:
  void Raise(uint32_t causes) { status_ |= causes; }
  // The status register read: the causes, cleared.
  uint32_t TakeStatus() {
    const uint32_t status = status_;
    status_ = 0;
    return status;
  }
  uint32_t status() const { return status_; }
  uint32_t mask() const { return mask_; }
  void SetMask(uint32_t mask) { mask_ = mask; }
  void Reset() { status_ = 0; }
  bool request() const { return (status_ & mask_) != 0; }

 private:
  uint32_t status_ = 0;
  uint32_t mask_ = 0;
};

}  // namespace qv::sim
