#include "app/state/world_model.hpp"

#include "app/state/world_reducer.hpp"

namespace orvel::state {

WorldModel::WorldModel(QObject* parent) : QObject(parent), world_(emptyWorld()) {}

void WorldModel::onMessage(const proto::ServerMsg& frame) {
  if (std::holds_alternative<proto::ServerUnknown>(frame)) return;
  set(reduce(world_, frame));
}

void WorldModel::onHistory(Id channel, const std::vector<proto::Message>& page, bool pageHasMore,
                           bool older) {
  set(withHistory(world_, channel, page, pageHasMore, older));
}

void WorldModel::setNicknames(IdMap<std::string> nicknames) {
  if (nicknames == nicknames_) return;
  nicknames_ = std::move(nicknames);
  set(world_);
}

void WorldModel::reset() {
  set(emptyWorld());
}

void WorldModel::set(Snapshot world) {
  if (!world->nicknames.sameAs(nicknames_) && !(world->nicknames == nicknames_)) {
    World copy = *world;
    copy.nicknames = nicknames_;
    world = std::make_shared<const World>(std::move(copy));
  }
  if (world == world_) return;
  world_ = std::move(world);
  emit changed();
}

}  // namespace orvel::state
