// Option texts and board capabilities: answers from a family's constant data, the same for every
// system of the family.
#pragma once

#include "QvFamily.h"

namespace qv::hwlib {

// The option texts the new-generation families share; a family names further bits with
// WithOption (and the mask it answers).
extern const OptionTexts kHardwareBaseOptions;
extern const OptionTexts kHardwareAddOnOptions;
extern const OptionTexts kFirmwareBaseOptions;
extern const OptionTexts kFirmwareAddOnOptions;

constexpr OptionTexts WithOption(OptionTexts texts, uint32_t bit, const char* name, uint32_t mask) {
  texts.names[bit] = name;
  texts.mask = mask;
  return texts;
}

// The flash layouts of the first family's boards (and of the families that share its flash):
// the add-on board; the base board; the base board of a board-type code with bit 0x10.
extern const BoardCapsTable kFirstFamilyBoardCaps;

// _QvDrvGetHwOptionText and _QvDrvGetFwOptionText: the name of one option bit of the base board
// (request target non-zero) or the add-on board, and the target's mask. 1 for a named bit,
// the table's answer for one without a name ("??"); QV_E_INVALID_POINTER or QV_E_STRUCT_SIZE
// for a request that cannot be read, written or has another size.
QV_STATUS AnswerOptionText(QVOPTION_TEXT_REQUEST* request, const OptionTexts& base, const OptionTexts& addOn);

// QVBOARD_CAPS words 1 to 7 for a board-type code (the PCI device id) and the caller's word 0.
void FillBoardCaps(const BoardCapsTable& table, uint32_t boardCode, QVBOARD_CAPS& caps);

}  // namespace qv::hwlib
