#pragma once

// The composer's mention suggestions: the "@" query at the caret, the people that match it, the
// one selected, and a query the user closed or completed, which stays closed until it changes.

#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "app/state/mentions.hpp"
#include "proto/chat_records.hpp"

namespace orvel::ui::chat {

class MentionSuggestions {
 public:
  using Find = std::function<std::vector<proto::User>(std::u16string_view query)>;

  // Follows the composer's value: its query and the people `find` gives for it, the selection
  // kept on the same person. True when what the list shows changed.
  bool follow(const state::ComposerValue& value, const Find& find);
  // The value with the person's name put in for the query; the list stays closed for it.
  std::optional<state::ComposerValue> pick(const state::ComposerValue& value,
                                           const proto::User& user);
  // Closes an open list, until its query changes; false when none was open.
  bool close();
  // Moves the selection `step` places, round the ends.
  void move(int step);

  bool open() const { return !candidates_.empty(); }
  const std::vector<proto::User>& candidates() const { return candidates_; }
  int index() const { return index_; }
  const proto::User* selected() const;

 private:
  std::optional<state::MentionQuery> query_;
  std::vector<proto::User> candidates_;
  int index_ = 0;
  std::optional<std::pair<std::size_t, std::u16string>> dismissed_;
};

}  // namespace orvel::ui::chat
