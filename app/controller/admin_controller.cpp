/*
 * Turns the three administration calls into frames sent through AppController, and listens to its
 * serverError signal, passing on as problem only those errors for which adminProblemOf yields a
 * text.
 */
#include "app/controller/admin_controller.hpp"

#include "app/controller/app_controller.hpp"

namespace orvel::controller {

AdminController::AdminController(AppController& app) : app_(app) {
  connect(&app, &AppController::serverError, this, [this](const proto::ServerError& error) {
    if (const auto text = controller::adminProblemOf(error)) emit problem(QString::fromStdString(*text));
  });
}

void AdminController::kick(std::int64_t user) {
  app_.send(proto::ClientVoiceKick{user});
}

void AdminController::mute(std::int64_t user) {
  app_.send(proto::ClientVoiceMute{user});
}

void AdminController::setAdmin(std::int64_t user, bool on) {
  app_.send(proto::ClientSetAdmin{user, on});
}

}  // namespace orvel::controller
