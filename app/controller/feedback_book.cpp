/*
 * Holds the feedback list and keeps it in step with the server while loads, sends and votes
 * overlap. Loads and sends remember generation_ when they start and compare it after their wait,
 * so an answer overtaken by a clear, for one, does not replace the list. Votes go by entry id
 * instead and show their result before the server has answered. Listeners hear of each step
 * through changed().
 */
#include "app/controller/feedback_book.hpp"

#include <QStringList>
#include <algorithm>

namespace orvel::controller {

namespace {

// Counts code points, not UTF-16 units: an emoji outside the basic plane is two QChars but counts
// as one here, and firstRunes cannot cut it in half.
qsizetype runes(const QString& text) {
  return text.toUcs4().size();
}

QString firstRunes(const QString& text, qsizetype n) {
  const auto points = text.toUcs4();
  return QString::fromUcs4(reinterpret_cast<const char32_t*>(points.constData()),
                           std::min(n, points.size()));
}

}  // namespace

QString feedbackErrorText(const net::ApiException& error) {
  if (error.code() == "network") return QStringLiteral("Not connected");
  if (error.code() == "not_found") return QStringLiteral("That entry is gone.");
  return error.message().value_or(QString());
}

// The first non-blank line becomes the title and the rest the body: "\n Crash \non start" gives
// "Crash" and "on start". Blank text gives two empty strings.
SplitFeedback splitFeedback(const QString& text) {
  const QStringList lines = text.split('\n');
  qsizetype first = 0;
  while (first < lines.size() && lines[first].trimmed().isEmpty()) ++first;
  if (first == lines.size()) return {};
  QString title = lines[first].trimmed();
  QString body = lines.mid(first + 1).join('\n').trimmed();
  // The shortened title loses words, so the body then takes the whole text, first line included.
  if (runes(title) > FeedbackBook::kMaxTitle) {
    title = firstRunes(title, FeedbackBook::kMaxTitle - 3) + QStringLiteral("…");
    body = text.trimmed();
  }
  return {body, title};
}

FeedbackBook::FeedbackBook(std::function<net::OrvelApi()> api, QObject* parent)
    : QObject(parent), api_(std::move(api)) {}

QCoro::Task<> FeedbackBook::load() {
  if (loading_) co_return;
  const std::int64_t generation = ++generation_;
  loading_ = true;
  error_.reset();
  emit changed();
  try {
    // Named, not temporaries inside co_await: g++ 12 destroys those twice.
    const auto api = api_();
    auto answer = co_await api.feedback();
    // Whoever raised generation_ in the meantime (a clear or a finished send) has also set
    // loading_, so a stale load leaves without touching it.
    if (generation != generation_) co_return;
    items_ = std::move(answer.items);
  } catch (const net::ApiException& e) {
    if (generation != generation_) co_return;
    error_ = feedbackErrorText(e);
  } catch (...) {
    // Frees loading_ before the exception goes on; left set, it would turn away each later load
    // until a clear.
    if (generation == generation_) {
      loading_ = false;
      emit changed();
    }
    throw;
  }
  loading_ = false;
  emit changed();
}

QCoro::Task<bool> FeedbackBook::send(proto::FeedbackKind kind, QString text) {
  if (sending_) co_return false;
  const auto split = splitFeedback(text);
  // Blank text ends here too, as its title is empty. "ab" is refused, "abc" passes.
  if (runes(split.title) <= 2) {
    error_ = QStringLiteral("title needs at least 3 characters");
    emit changed();
    co_return false;
  }
  if (runes(split.body) > kMaxBody) {
    error_ = QStringLiteral("description is longer than 4000 characters");
    emit changed();
    co_return false;
  }
  const std::int64_t generation = generation_;
  sending_ = true;
  error_.reset();
  emit changed();
  const auto done = [&] {
    if (generation == generation_) sending_ = false;
    emit changed();
  };
  try {
    const auto api = api_();
    proto::NewFeedback entry0{kind, split.title.toStdString(), split.body.toStdString()};
    const auto entry = co_await api.postFeedback(std::move(entry0));
    if (generation == generation_) {
      // The new entry goes first, and a copy with the same id that is already listed is left out.
      std::vector<proto::Feedback> items{entry};
      for (const auto& item : items_) {
        if (item.id != entry.id) items.push_back(item);
      }
      items_ = std::move(items);
      // Makes a load still under way stale, as its answer may predate this entry. That load will
      // then not reset loading_, so it is done here.
      ++generation_;
      loading_ = false;
      sending_ = false;
    }
    done();
    co_return true;
  } catch (const net::ApiException& e) {
    if (generation == generation_) error_ = feedbackErrorText(e);
  } catch (...) {
    done();
    throw;
  }
  done();
  co_return false;
}

QCoro::Task<> FeedbackBook::vote(std::int64_t id) {
  const auto find = [this, id] {
    return std::find_if(items_.begin(), items_.end(), [id](const auto& f) { return f.id == id; });
  };
  // A second vote on an entry is ignored while the first is waiting, so the two cannot flip it
  // against each other.
  if (voting_.contains(id) || find() == items_.end()) co_return;
  voting_.insert(id);
  error_.reset();
  const proto::Feedback before = *find();
  proto::Feedback flipped = before;
  flipped.voted = !before.voted;
  // Shown ahead of the answer: 4 votes without mine become 5, 5 with mine become 4. The server's
  // record replaces this guess, or `before` returns if the call fails with an ApiException.
  flipped.votes += before.voted ? -1 : 1;
  *find() = flipped;
  emit changed();
  // Looks the entry up again, as the list may have been replaced during the wait; an entry no
  // longer there is skipped.
  const auto put = [&](const proto::Feedback& entry) {
    if (const auto it = find(); it != items_.end()) *it = entry;
  };
  try {
    const auto api = api_();
    const auto answer = co_await api.voteFeedback(id);
    put(answer);
  } catch (const net::ApiException& e) {
    put(before);
    error_ = feedbackErrorText(e);
  } catch (...) {
    voting_.erase(id);
    emit changed();
    throw;
  }
  voting_.erase(id);
  emit changed();
}

void FeedbackBook::clear() {
  ++generation_;
  items_.clear();
  error_.reset();
  loading_ = false;
  sending_ = false;
  voting_.clear();
  emit changed();
}

}  // namespace orvel::controller
