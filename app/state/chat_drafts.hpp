#pragma once

// Unfinished messages per channel for one login session, in memory only. A send that fails after
// the composer moved on comes back here (or straight to the composer that shows the channel).

#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <unordered_map>
#include <vector>

#include "app/state/composer_value.hpp"

namespace orvel::state {

template <class A>
struct ChatDraft {
  ComposerValue value;
  std::vector<A> pending;
  std::optional<std::int64_t> reply;
  std::optional<std::int64_t> editing;
  std::shared_ptr<const ChatDraft> aside;  // set aside when editing began
  // Recorded voice messages that could not go out (the link was down); an edit leaves them be.
  std::vector<A> voices;

  bool isEmpty() const {
    return value.text.empty() && pending.empty() && voices.empty() && !editing && !reply &&
           (!aside || aside->isEmpty());
  }
};

// mergeBack without the voice messages: texts joined, pictures after one another, the returned
// reply; a returned edit keeps what was stored meanwhile in the draft it set aside.
template <class A>
ChatDraft<A> mergeText(const ChatDraft<A>& back, const ChatDraft<A>& stored) {
  if (!back.editing) {
    ChatDraft<A> merged;
    if (back.value.text.empty()) {
      merged.value = stored.value;
    } else if (stored.value.text.empty()) {
      merged.value = back.value;
    } else {
      auto text = stored.value.text + u"\n" + back.value.text;
      const auto end = static_cast<std::int64_t>(text.size());
      merged.value = ComposerValue::collapsed(std::move(text), end);
    }
    merged.pending = stored.pending;
    merged.pending.insert(merged.pending.end(), back.pending.begin(), back.pending.end());
    merged.reply = back.reply ? back.reply : stored.reply;
    return merged;
  }
  ChatDraft<A> merged = back;
  ChatDraft<A> meanwhile = stored;
  meanwhile.voices.clear();
  merged.aside = back.aside
                     ? std::make_shared<const ChatDraft<A>>(mergeText(meanwhile, *back.aside))
                     : std::make_shared<const ChatDraft<A>>(std::move(meanwhile));
  return merged;
}

// A stored draft merged with one whose send failed. Voice messages stay beside the text,
// whatever the two drafts are doing: the stored ones first.
template <class A>
ChatDraft<A> mergeBack(const ChatDraft<A>& back, const ChatDraft<A>& stored) {
  ChatDraft<A> merged = mergeText(back, stored);
  merged.voices = stored.voices;
  merged.voices.insert(merged.voices.end(), back.voices.begin(), back.voices.end());
  return merged;
}

template <class A>
class ChatDrafts {
 public:
  using Draft = ChatDraft<A>;
  using TakeBack = std::shared_ptr<const std::function<void(const Draft&)>>;

  void put(std::int64_t channel, Draft draft) {
    if (draft.isEmpty()) {
      drafts_.erase(channel);
    } else {
      drafts_.insert_or_assign(channel, std::move(draft));
    }
  }

  std::optional<Draft> of(std::int64_t channel) const {
    const auto it = drafts_.find(channel);
    if (it == drafts_.end()) return std::nullopt;
    return it->second;
  }

  std::optional<Draft> remove(std::int64_t channel) {
    const auto it = drafts_.find(channel);
    if (it == drafts_.end()) return std::nullopt;
    Draft draft = std::move(it->second);
    drafts_.erase(it);
    return draft;
  }

  TakeBack attach(std::int64_t channel, TakeBack takeBack) {
    takeBacks_.insert_or_assign(channel, takeBack);
    return takeBack;
  }

  // Only this very registration is removed; a newer composer's survives an older one's detach.
  void detach(std::int64_t channel, const TakeBack& takeBack) {
    const auto it = takeBacks_.find(channel);
    if (it != takeBacks_.end() && it->second == takeBack) takeBacks_.erase(it);
  }

  void giveBack(std::int64_t channel, Draft draft) {
    if (const auto it = takeBacks_.find(channel); it != takeBacks_.end()) {
      const auto takeBack = it->second;  // the callback may detach itself
      (*takeBack)(draft);
      return;
    }
    if (const auto stored = drafts_.find(channel); stored != drafts_.end()) {
      draft = mergeBack(draft, stored->second);
    }
    put(channel, std::move(draft));
  }

 private:
  std::unordered_map<std::int64_t, Draft> drafts_;
  std::unordered_map<std::int64_t, TakeBack> takeBacks_;
};

}  // namespace orvel::state
