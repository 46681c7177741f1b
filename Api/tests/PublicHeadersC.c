/* The public headers as a C application sees them. */
#include "QvApi.h"
#include "QvDriverInterface.h"

/* Without QV_DRIVER_LIBRARY the option-text calls are the dispatcher's exports. */
_Static_assert(_Generic(&_QvDrvGetHwOptionText, QvDispOptionTextFn*: 1, default: 0),
               "dispatcher form of the option-text call");

const char* QvTestBoardOptionName(uint32_t mask);

const char* QvTestBoardOptionName(uint32_t mask) {
#define QV_OPTION_CASE(bit, name) \
  if (mask == (bit)) return name;
  QV_BOARD_OPTION_NAMES(QV_OPTION_CASE)
#undef QV_OPTION_CASE
  return NULL;
}
