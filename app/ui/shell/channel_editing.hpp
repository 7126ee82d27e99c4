#pragma once

// The one channel create or rename the shell keeps open: the sidebar's add buttons and rename
// entries start it, the name field edits, submits and cancels it, and a submit sends it through
// the channel operations. A refusal logs the server's code and shows the user's sentence in the
// field, which is editable again. A result that comes back after the edit was replaced or closed
// changes nothing.

#include <QObject>
#include <cstdint>
#include <optional>
#include <string>

// moc trips over the wire-record templates; it needs none of them.
#ifndef Q_MOC_RUN
#include "app/controller/channel_ops.hpp"
#include "app/state/channel_edit.hpp"
#endif

namespace orvel::controller {
class AppController;
}  // namespace orvel::controller

namespace orvel::ui::shell {

class ChannelEditing : public QObject {
  Q_OBJECT

 public:
  ChannelEditing(controller::AppController& controller, controller::ChannelOps ops,
                 QObject* parent = nullptr);

  // The open edit, or none.
  const std::optional<state::ChannelEdit>& current() const { return edit_; }
  // Counts edits: every start and close makes a new one.
  std::uint64_t generation() const { return generation_; }

  void startCreate(proto::ChannelKind kind);
  void startRename(const proto::Channel& channel);
  // Ignored while the request runs; clears the error.
  void edit(std::string text);
  void cancel();
  void submit();

 signals:
  void changed();
  // A create went through (the channel shows once the server's frame brings it).
  void created(qint64 channelId, bool text);

 private:
  void open(state::ChannelEdit edit);
  static QCoro::Task<> send(ChannelEditing* self, state::ChannelSend send,
                            std::uint64_t generation);

  controller::AppController& controller_;
  controller::ChannelOps ops_;
  std::optional<state::ChannelEdit> edit_;
  std::uint64_t generation_ = 0;
};

}  // namespace orvel::ui::shell
