// The hardware library of the Karst boards (board type 15), driven by QvKarstWdm.
#include "QvFamily.h"

namespace qv::hwlib {

const Family& ThisFamily() {
  static constexpr Family kKarst{"QvKarstDrv", "QvKarst-shared", 15, 15};
  return kKarst;
}

}  // namespace qv::hwlib
