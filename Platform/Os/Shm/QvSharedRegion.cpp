#include "QvSharedRegion.h"

#include <sys/mman.h>

#include <utility>

#include "QvError.h"
#include "QvNamedObject.h"

namespace qv::os {

SharedRegion::SharedRegion(SharedRegion&& other) noexcept
    : object_(std::move(other.object_)),
      data_(std::exchange(other.data_, nullptr)),
      size_(std::exchange(other.size_, 0)),
      created_(std::exchange(other.created_, false)) {}

SharedRegion& SharedRegion::operator=(SharedRegion&& other) noexcept {
  if (this != &other) {
    Reset();
    object_ = std::move(other.object_);
    data_ = std::exchange(other.data_, nullptr);
    size_ = std::exchange(other.size_, 0);
    created_ = std::exchange(other.created_, false);
  }
  return *this;
}

SharedRegion::~SharedRegion() { Reset(); }

void SharedRegion::Reset() {
  if (data_) ::munmap(data_, size_);
  data_ = nullptr;
  size_ = 0;
  object_.reset();  // the last user's close removes the region
}

SharedRegion SharedRegion::Open(std::string_view name, size_t size, const Initialiser& init) {
  SharedRegion region;
  if (size == 0) {
    detail::SetError(ERROR_INVALID_PARAMETER, "a shared region needs a size");
    return region;
  }
  ObjectHeader wanted;
  wanted.kind = ObjectKind::Region;
  wanted.dataSize = size;
  void* view = nullptr;
  const auto initialise = [&](const NamedObject& object) {
    view = object.MapData(size);
    if (view && init) init(view, size);
    return view != nullptr;
  };
  region.object_ = NamedObject::Open(name, wanted, true, initialise, &region.created_);
  if (!region.object_) return region;
  if (!region.created_) {
    if (region.object_->header().dataSize < size) {
      detail::SetError(ERROR_INVALID_PARAMETER, "the region is smaller than the size asked for");
      return region;
    }
    view = region.object_->MapData(size);
    if (!view) return region;
  }
  region.data_ = view;
  region.size_ = size;
  SetLastError(region.created_ ? ERROR_SUCCESS : ERROR_ALREADY_EXISTS);
  return region;
}

}  // namespace qv::os
