#pragma once

#include <QObject>

// moc trips over the wire-record templates; it needs none of them.
#ifndef Q_MOC_RUN
#include "proto/http_bodies.hpp"
#include "proto/server_frames.hpp"
#include "app/state/world.hpp"
#endif

namespace orvel::state {

// Holds the current snapshot. Listeners hear changed() only when the snapshot object changes, so
// a frame that changes nothing rebuilds no view.
class WorldModel : public QObject {
  Q_OBJECT

 public:
  explicit WorldModel(QObject* parent = nullptr);

  const Snapshot& world() const { return world_; }
  const IdMap<std::string>& nicknames() const { return nicknames_; }

  // Unknown frames are ignored.
  void onMessage(const proto::ServerMsg& frame);
  void onHistory(Id channel, const std::vector<proto::Message>& page, bool pageHasMore, bool older);
  void onHistory(Id channel, const proto::HistoryResponse& page, bool older) {
    onHistory(channel, page.messages, page.hasMore, older);
  }
  // The nicknames of the current server, put into every snapshot.
  void setNicknames(IdMap<std::string> nicknames);
  // Back to the empty world (logout); the nicknames stay.
  void reset();

 signals:
  void changed();

 private:
  void set(Snapshot world);

  Snapshot world_;
  IdMap<std::string> nicknames_;
};

}  // namespace orvel::state
