#pragma once

// A text field's limit in Unicode scalar values: typed or pasted text is cut back from its end,
// whole user-perceived characters at a time, until the whole fits; text after the caret is never
// cut.

#include <cstddef>
#include <string>
#include <string_view>

#include "app/state/composer_value.hpp"

namespace orvel::state {

// The value to keep for an edit from `before` to `after`. `start`/`end` of `after` are the
// selection; the caret is where the cut is made.
ComposerValue scalarLimit(const ComposerValue& before, const ComposerValue& after,
                          std::size_t limit);

// What fits of an input method's commit put over the selection [start, end) of `text`, cut back
// from its end by the same rule. The composition that follows a commit is not text yet: it is
// neither counted nor cut, so a commit that is cut before it reaches the field leaves the
// composition going on.
std::u16string fittingCommit(std::u16string_view text, std::size_t start, std::size_t end,
                             std::u16string_view commit, std::size_t limit);

}  // namespace orvel::state
