/*
 * Turns each invite action into one guarded request whose result, or error sentence, lands in the
 * book and is announced through changed. Loading and minting share that path and differ in the API
 * call and in how the answer is merged. The generation is noted before the first wait and compared
 * after each one, so work begun before a clear leaves the state alone.
 */
#include "app/controller/invite_book.hpp"

namespace orvel::controller {

QString inviteError(const QString& code) {
  if (code == "too_many_invites")
    return QStringLiteral("You have 5 unused links. Send one before making another.");
  if (code == "network") return QStringLiteral("Could not reach the server. Try again later.");
  if (code == "http_404" || code == "not_found")
    return QStringLiteral("This server cannot make invite links yet.");
  return QStringLiteral("Could not make an invite link (") + code + QStringLiteral(").");
}

InviteBook::InviteBook(std::function<net::OrvelApi()> api, std::function<std::int64_t()> nowMs,
                       QObject* parent)
    : QObject(parent), api_(std::move(api)), nowMs_(std::move(nowMs)) {}

template <class T, class Apply>
QCoro::Task<> InviteBook::request(QCoro::Task<T> (*call)(const net::OrvelApi&), Apply apply) {
  // A request made while another runs is dropped without an error, not queued.
  if (busy_) co_return;
  const std::int64_t generation = generation_;
  busy_ = true;
  error_.reset();
  emit changed();
  bool reload = false;
  try {
    // Named, not temporaries inside co_await: g++ 12 destroys those twice.
    const auto api = api_();
    auto answer = co_await call(api);
    // busy_ is left as it is: clear has already reset it, and a newer request may have set it
    // again.
    if (generation != generation_) co_return;
    apply(std::move(answer));
  } catch (const net::ApiException& e) {
    if (generation != generation_) co_return;
    error_ = inviteError(e.code());
    // Only noted here, because C++ does not allow co_await inside a catch handler.
    reload = e.code() == "too_many_invites";
  } catch (...) {
    // The flag is released before rethrowing, or every later request would be turned away at the
    // start.
    if (generation == generation_) {
      busy_ = false;
      emit changed();
    }
    throw;
  }
  if (reload) {
    // The server knows more open links than the book.
    try {
      const auto again = api_();
      auto listed = co_await again.invites();
      if (generation != generation_) co_return;
      // error_ stays set, so the refusal remains beside the refreshed list.
      invites_ = std::move(listed.invites);
    } catch (const net::ApiException&) {
      if (generation != generation_) co_return;
    } catch (...) {
      if (generation == generation_) {
        busy_ = false;
        emit changed();
      }
      throw;
    }
  }
  busy_ = false;
  emit changed();
}

QCoro::Task<> InviteBook::load() {
  co_await request(
      +[](const net::OrvelApi& api) { return api.invites(); },
      [this](proto::InvitesResponse answer) { invites_ = std::move(answer.invites); });
}

QCoro::Task<> InviteBook::mint() {
  if (invites_.size() >= kMaxOpen) {
    error_ = inviteError(QStringLiteral("too_many_invites"));
    emit changed();
    co_return;
  }
  co_await request(
      +[](const net::OrvelApi& api) { return api.createInvite(); },
      [this](proto::InviteCode answer) {
        // The new code goes first, and an entry already holding it is skipped so that it appears
        // once.
        std::vector<proto::OpenInvite> invites{{answer.code, nowMs_()}};
        for (const auto& invite : invites_) {
          if (invite.code != answer.code) invites.push_back(invite);
        }
        invites_ = std::move(invites);
      });
}

void InviteBook::clear() {
  ++generation_;
  invites_.clear();
  error_.reset();
  busy_ = false;
  emit changed();
}

}  // namespace orvel::controller
