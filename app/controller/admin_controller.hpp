#pragma once

// Voice-channel administration: each action is one client frame; the server's refusal comes
// back as an error frame, whose own sentence is the user's text.

#include <QObject>
#include <QString>
#include <cstdint>

namespace orvel::controller {
class AppController;
}

namespace orvel::controller {

class AdminController : public QObject {
  Q_OBJECT

 public:
  explicit AdminController(AppController& app);

  void kick(std::int64_t user);
  void mute(std::int64_t user);
  void setAdmin(std::int64_t user, bool on);

 signals:
  // The server's sentence for a refused administration action.
  void problem(const QString& text);

 private:
  AppController& app_;
};

}  // namespace orvel::controller
