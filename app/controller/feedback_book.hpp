#pragma once

// The server's feedback list for the feedback page: load it, send an entry whose first line is
// its title, and toggle my vote on screen at once while the request runs. Answers of an older
// generation (before a logout or a newer send) are dropped.

#include <qcoro/qcorotask.h>

#include <QObject>
#include <QString>
#include <functional>
#include <optional>
#include <set>
#include <vector>

// moc trips over the wire-record templates; it needs none of them.
#ifndef Q_MOC_RUN
#include "app/net/orvel_api.hpp"
#include "proto/http_bodies.hpp"
#endif

namespace orvel::controller {

struct SplitFeedback {
  QString body;
  QString title;
  friend bool operator==(const SplitFeedback&, const SplitFeedback&) = default;
};
SplitFeedback splitFeedback(const QString& text);

class FeedbackBook : public QObject {
  Q_OBJECT

 public:
  static constexpr int kMaxTitle = 120;
  static constexpr int kMaxBody = 4000;

  // The session's API, or ApiException(0, "network", "Logged out.") without one.
  explicit FeedbackBook(std::function<net::OrvelApi()> api, QObject* parent = nullptr);

  QCoro::Task<> load();
  QCoro::Task<bool> send(proto::FeedbackKind kind, QString text);
  QCoro::Task<> vote(std::int64_t id);
  void clear();

  const std::vector<proto::Feedback>& items() const { return items_; }
  bool loading() const { return loading_; }
  bool sending() const { return sending_; }
  const std::set<std::int64_t>& voting() const { return voting_; }
  const std::optional<QString>& error() const { return error_; }
  std::int64_t generation() const { return generation_; }

 signals:
  void changed();

 private:
  std::function<net::OrvelApi()> api_;
  std::vector<proto::Feedback> items_;
  bool loading_ = false;
  bool sending_ = false;
  std::set<std::int64_t> voting_;
  std::optional<QString> error_;
  std::int64_t generation_ = 0;
};

#ifndef Q_MOC_RUN
QString feedbackErrorText(const net::ApiException& error);
#endif

}  // namespace orvel::controller
