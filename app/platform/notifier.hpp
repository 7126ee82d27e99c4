#pragma once

// Desktop notifications as the controller sees them: a permission and a fire-and-forget show.

#include <QString>
#include <functional>

namespace orvel::platform {

enum class NotifierPermission { granted, denied, unknown, unsupported };

class Notifier {
 public:
  virtual ~Notifier() = default;

  // Whether notices can be shown now; the controller drops them on denied or unsupported.
  virtual NotifierPermission permission() = 0;

  // Shows one silent notification (an empty body shows none). `onClick` runs when the user
  // clicks it. Never fails towards the caller.
  virtual void show(const QString& title, const QString& body, const QString& identifier,
                    std::function<void()> onClick) = 0;
};

}  // namespace orvel::platform
