#pragma once

// A dark veil over the window while one of its modal dialogs is open, so the dialog reads as the
// one thing to answer, as every dialog of the app does.

class QDialog;

namespace orvel::ui::theme {

// Lays the veil (object name "dialog-backdrop") over the dialog's parent window until the dialog
// closes or goes; a dialog without a parent window gets none.
void dimBehind(QDialog* dialog);

}  // namespace orvel::ui::theme
