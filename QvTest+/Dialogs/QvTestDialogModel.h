// The program's dialogs are models of the shared dialog library.
#pragma once

#include "QvDialogModel.h"

namespace qv::qvtest {

using dialogs::Button;
using dialogs::Check;
using dialogs::Combo;
using dialogs::ComboItem;
using dialogs::Control;
using dialogs::ControlKind;
using dialogs::DialogModel;
using dialogs::Edit;
using dialogs::Group;
using dialogs::kIdCancel;
using dialogs::kIdOk;
using dialogs::Label;
using dialogs::List;
using dialogs::ListColumn;
using dialogs::OkCancel;
using dialogs::Place;
using dialogs::Progress;
using dialogs::Radio;
using dialogs::Rect;

}  // namespace qv::qvtest
