// The bare older-generation base board (the base parts and the indexed-register kit, no family
// front end) as model "Rk300Base", for the older driver core's tests; not packaged.
#include "Rk300BaseBoard.h"

namespace qv::sim::rk300 {
namespace {

const ModelRegistration kRegistration(kBareModelName, Rk300BaseBoard::MakeBare);

}  // namespace
}  // namespace qv::sim::rk300
