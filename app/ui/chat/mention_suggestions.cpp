/*
 * Keeps the suggestion list in step with the text at the caret. `follow` works out the query, the
 * candidates and the selected index, and reports whether any of them changed; `pick` and `close`
 * act on the query it stored last. Both also record a start and text in `dismissed_`, which makes
 * `follow` leave the list empty until the query differs.
 */
#include "app/ui/chat/mention_suggestions.hpp"

#include <algorithm>

#include "app/state/text16.hpp"

namespace orvel::ui::chat {

namespace {

bool sameUsers(const std::vector<proto::User>& a, const std::vector<proto::User>& b) {
  return std::equal(a.begin(), a.end(), b.begin(), b.end(),
                    [](const auto& x, const auto& y) { return x.id == y.id; });
}

}  // namespace

bool MentionSuggestions::follow(const state::ComposerValue& value, const Find& find) {
  const auto query = state::mentionQueryAt(value);
  if (dismissed_ &&
      (!query || query->start != dismissed_->first || query->query != dismissed_->second))
    dismissed_.reset();
  std::vector<proto::User> candidates;
  if (query && !dismissed_) candidates = find(query->query);
  int index = 0;
  // `selected()` still reads the old list here, so this has to run before `candidates_` is
  // replaced. A person no longer found leaves the index at 0.
  if (const proto::User* was = selected())
    for (std::size_t i = 0; i < candidates.size(); ++i)
      if (candidates[i].id == was->id) index = static_cast<int>(i);
  if (query == query_ && index == index_ && sameUsers(candidates, candidates_)) return false;
  query_ = query;
  candidates_ = std::move(candidates);
  index_ = index;
  return true;
}

std::optional<state::ComposerValue> MentionSuggestions::pick(const state::ComposerValue& value,
                                                             const proto::User& user) {
  if (!query_) return std::nullopt;
  const std::u16string name = state::toUtf16(user.username);
  // Stores the full name, not the typed part, because that is the query `follow` will meet at this
  // start once the name is in the text.
  dismissed_ = std::make_pair(query_->start, name);
  return state::applyMention(value, *query_, name);
}

bool MentionSuggestions::close() {
  if (candidates_.empty() || !query_) return false;
  dismissed_ = std::make_pair(query_->start, query_->query);
  candidates_.clear();
  return true;
}

void MentionSuggestions::move(int step) {
  const int n = static_cast<int>(candidates_.size());
  // The second `% n` handles negative steps: from 0 by -1 with 3 people, (-1 + 3) % 3 gives 2.
  if (n > 0) index_ = ((index_ + step) % n + n) % n;
}

const proto::User* MentionSuggestions::selected() const {
  if (index_ < 0 || static_cast<std::size_t>(index_) >= candidates_.size()) return nullptr;
  return &candidates_[static_cast<std::size_t>(index_)];
}

}  // namespace orvel::ui::chat
