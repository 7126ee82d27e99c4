#pragma once

// The screen-capture consent of builds that stream their own screen: asked each time the user
// goes live, before anything is captured. Closing the dialog counts as not allowed.

#include <qcoro/qcorotask.h>

class QWidget;

namespace orvel::ui::stream {

inline constexpr const char* kConsentTitle = "Share your screen?";
inline constexpr const char* kConsentText =
    "Everyone in the voice channel can watch your screen while you are live.";

// Whether the user allowed it; the dialog lies over `parent` (none: a window of its own).
QCoro::Task<bool> askCaptureConsent(QWidget* parent);

}  // namespace orvel::ui::stream
