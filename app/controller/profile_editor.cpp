/*
 * Four public setters funnel into one coroutine, run, which builds an update from the current
 * profile, sends it and hands the server's answer to deps_.apply. busy_ and error_ are the state a
 * page can show, and changed() is emitted after they move. Because reset() may clear both for a
 * new login while a request is under way, run compares the session epoch after its awaits before
 * it touches either. Known failures end as a sentence in error_; anything else is rethrown to the
 * awaiting caller once busy_ is cleared.
 */
#include "app/controller/profile_editor.hpp"

#include <QBuffer>
#include <QImage>
#include <QImageReader>
#include <stdexcept>

#include "app/log/logging.hpp"

namespace orvel::controller {

namespace {

const log::Logger kLog("profile");
const QString kNotAPicture = QStringLiteral("That file is not a picture Orvel can read.");

// A type of its own, so that run can tell an undecodable picture from other runtime errors, which
// it rethrows.
struct PictureUnreadable : std::runtime_error {
  using std::runtime_error::runtime_error;
};

// The message with its first character upper-cased, or the fallback when empty.
QString sentenceOf(const std::optional<QString>& message, const QString& fallback) {
  if (!message || message->isEmpty()) return fallback;
  return message->left(1).toUpper() + message->mid(1);
}

}  // namespace

// The code decides first; the server's own message is used only for codes not listed here, so
// "slow down" would be shown as "Slow down".
QString profileErrorText(const net::ApiException& error) {
  const QString& code = error.code();
  if (code == "status_too_long") return QStringLiteral("A status can be at most 80 characters.");
  if (code == "attachment_not_found" || code == "not_an_image")
    return QStringLiteral("That picture could not be used. Try another.");
  if (code == "accent_not_in_palette")
    return QStringLiteral("That colour is not one Orvel offers.");
  if (code == "too_large" || code == "avatar_too_large")
    return QStringLiteral("That picture is too large.");
  if (code == "too_many_updates")
    return QStringLiteral("One change every 2 seconds, please. Try again.");
  if (code == "unauthorized") return QStringLiteral("Your session expired. Log in again.");
  if (code == "network")
    return QStringLiteral("Cannot reach the server: ") + error.message().value_or(QString());
  return sentenceOf(error.message(), QStringLiteral("The server refused that change."));
}

// Also throws when the encoder yields nothing. Decoding goes by the content of the bytes, as no
// format is given to the reader.
QByteArray squarePng(const QByteArray& bytes, int size) {
  QBuffer source;
  source.setData(bytes);
  source.open(QIODevice::ReadOnly);
  QImageReader reader(&source);
  QImage image = reader.read();
  if (image.isNull())
    throw std::runtime_error("not a picture: " + reader.errorString().toStdString());
  // A 300 x 200 picture gives side 200 and is cut at x 50, y 0, losing 50 pixels on the left and
  // right. The cut is already square, so ignoring the aspect ratio distorts nothing.
  const int side = std::min(image.width(), image.height());
  const QImage square =
      image.copy((image.width() - side) / 2, (image.height() - side) / 2, side, side)
          .scaled(size, size, Qt::IgnoreAspectRatio, Qt::SmoothTransformation);
  QByteArray png;
  QBuffer out(&png);
  out.open(QIODevice::WriteOnly);
  if (!square.save(&out, "PNG") || png.isEmpty()) throw std::runtime_error("no PNG");
  return png;
}

ProfileEditor::ProfileEditor(ProfileEditorDeps deps, platform::Clock& clock, QObject* parent)
    : QObject(parent), deps_(std::move(deps)), clock_(clock) {}

QCoro::Task<> ProfileEditor::setAccent(std::optional<std::string> accent) {
  return run(Kind::accent, std::move(accent), {}, {});
}

QCoro::Task<> ProfileEditor::setStatus(QString text) {
  text = text.trimmed();
  // Counted in code points: an emoji that takes two QChars counts once here, while QString::size()
  // would count it twice.
  if (text.toUcs4().size() > kMaxStatus) {
    error_ = QStringLiteral("A status can be at most 80 characters.");
    emit changed();
    // This method is no coroutine itself, so it has to return a task that is already complete.
    return []() -> QCoro::Task<> { co_return; }();
  }
  return run(Kind::status, std::nullopt, std::move(text), {});
}

QCoro::Task<> ProfileEditor::setPicture(QByteArray bytes) {
  return run(Kind::picture, std::nullopt, {}, std::move(bytes));
}

QCoro::Task<> ProfileEditor::removePicture() {
  return run(Kind::removePicture, std::nullopt, {}, {});
}

void ProfileEditor::refuse(QString text) {
  error_ = std::move(text);
  emit changed();
}

// This does not stop a change under way. That one finds the epoch grown after its next await and
// leaves without touching the state cleared here.
void ProfileEditor::reset() {
  error_.reset();
  busy_ = false;
  emit changed();
}

QCoro::Task<> ProfileEditor::run(Kind kind, std::optional<std::string> accent, QString status,
                                 QByteArray picture) {
  const auto current = deps_.current();
  // A change asked for while another runs is dropped without an error, not queued.
  if (busy_ || !current) co_return;
  const std::int64_t epoch = deps_.sessionEpoch();
  const auto stale = [&] {
    if (deps_.sessionEpoch() == epoch) return false;
    kLog.fine("profile change dropped: its session ended");
    return true;
  };
  busy_ = true;
  error_.reset();
  emit changed();

  try {
    // The session's API as it is now; a later login never receives this change. Without a
    // session the first request fails, after the picture was checked.
    std::optional<net::OrvelApi> session;
    std::exception_ptr offline;
    try {
      session = deps_.api();
    } catch (const net::ApiException&) {
      offline = std::current_exception();
    }
    const auto api = [&]() -> const net::OrvelApi& {
      if (offline) std::rethrow_exception(offline);
      return *session;
    };
    proto::ProfileUpdate body;
    // The present status travels with the other kinds of change too. A status change overwrites it
    // below, where an emptied text goes out as an empty string instead of being left out.
    if (!current->status.empty()) body.status = current->status;
    switch (kind) {
      case Kind::accent:
        body.accent = accent.value_or("");
        body.avatar = current->avatar;
        break;
      case Kind::status:
        body.status = status.toStdString();
        body.avatar = current->avatar;
        break;
      case Kind::picture: {
        QByteArray png;
        try {
          png = squarePng(picture);
        } catch (const std::exception& e) {
          kLog.warning("picture not readable: " + log::errorTypeName(e));
          throw PictureUnreadable(e.what());
        }
        // Named, not temporaries inside co_await: g++ 12 destroys those twice.
        QByteArray type("image/png");
        std::optional<std::string> name("avatar.png");
        const auto uploaded = co_await api().upload(png, type, name);
        // A logout during the upload ends the change here, before the profile is written.
        if (stale()) co_return;
        body.avatar = uploaded.id;
        break;
      }
      case Kind::removePicture:
        // A left-out picture keeps the one the server holds; the empty id removes it, as the
        // empty accent removes the colour.
        body.avatar = "";
        break;
    }
    proto::Profile answer;
    bool again = false;
    try {
      answer = co_await api().putProfile(body);
    } catch (const net::ApiException& e) {
      if (e.code() != "too_many_updates") throw;
      // co_await is not allowed inside a handler, so the refusal is only noted here and the wait
      // and retry follow after it.
      again = true;
    }
    if (stale()) co_return;
    if (again) {
      co_await clock_.sleep(kRetryAfter);
      if (stale()) co_return;
      // A second refusal is not caught here; it reaches the outer handler and becomes a sentence.
      answer = co_await api().putProfile(body);
      if (stale()) co_return;
    }
    deps_.apply(answer);
  } catch (const PictureUnreadable&) {
    if (stale()) co_return;
    error_ = kNotAPicture;
  } catch (const net::ApiException& e) {
    if (stale()) co_return;
    kLog.warning("profile change refused: " + log::logExcerpt(e.code().toStdString()));
    error_ = profileErrorText(e);
  } catch (...) {
    if (stale()) co_return;
    // Cleared before the rethrow, or the check at the top would turn away each later change.
    busy_ = false;
    emit changed();
    throw;
  }
  busy_ = false;
  emit changed();
}

}  // namespace orvel::controller
