#pragma once

// A text field's limit in Unicode scalar values: typed or pasted text is cut back from its end,
// whole user-perceived characters at a time, until the whole fits; text after the caret is never
// cut.

#include <cstddef>

#include "app/state/composer_value.hpp"

namespace orvel::state {

// The value to keep for an edit from `before` to `after`. `start`/`end` of `after` are the
// selection; the caret is where the cut is made.
ComposerValue scalarLimit(const ComposerValue& before, const ComposerValue& after,
                          std::size_t limit);

}  // namespace orvel::state
