// The room protocol as compiled here against the real protocol package, both ways: what the
// Node side writes reads here with no unknown fields and re-encodes to the same message, and what
// is written here reads there with no unknown fields and comes back equal.
#include <google/protobuf/util/message_differencer.h>
#include <gtest/gtest.h>

#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <memory>
#include <string>
#include <vector>

#include "rtc/livekit_room.pb.h"

namespace fs = std::filesystem;
using google::protobuf::FieldDescriptor;
using google::protobuf::Message;

namespace {

// A file that cannot be opened gives an empty string. Protobuf parses that as a message with no
// fields set, so a missing file does not show up as a parse failure.
std::string readFile(const fs::path& p) {
  std::ifstream in(p, std::ios::binary);
  return {std::istreambuf_iterator<char>(in), {}};
}

void writeFile(const fs::path& p, const std::string& bytes) {
  // The temporary stream closes at the end of this statement, so the bytes are on disk before a
  // later node() call reads them. Binary mode keeps them unchanged.
  std::ofstream(p, std::ios::binary) << bytes;
}

// Goes through the shell, so the paths are in single quotes to survive spaces. The result is the
// raw status of std::system: compare it with 0 only, since other values are not plain exit codes.
int node(const std::string& mode, const fs::path& dir) {
  const std::string cmd = std::string("ORVEL_NODE_MODULES='") + ORVEL_NODE_MODULES + "' '" +
                          ORVEL_NODE + "' '" + ORVEL_GOLDEN_SCRIPT + "' " + mode + " '" +
                          dir.string() + "'";
  return std::system(cmd.c_str());
}

// Paths of unknown fields anywhere in the message.
void unknownFields(const Message& m, const std::string& where, std::vector<std::string>& out) {
  const auto* refl = m.GetReflection();
  const auto& unknown = refl->GetUnknownFields(m);
  // The parser stores unknown fields on the message they arrived in, so each nested message needs
  // its own look. With `where` "x.bin", an unknown number 99 inside its join field is reported as
  // "x.bin.join#99".
  for (int i = 0; i < unknown.field_count(); ++i)
    out.push_back(where + "#" + std::to_string(unknown.field(i).number()));
  std::vector<const FieldDescriptor*> fields;
  // Lists only fields that are set, so the recursion follows data that is present and ends with
  // it. Map fields count as repeated messages here, so their entries are walked too.
  refl->ListFields(m, &fields);
  for (const auto* f : fields) {
    if (f->cpp_type() != FieldDescriptor::CPPTYPE_MESSAGE) continue;
    if (f->is_repeated()) {
      for (int i = 0; i < refl->FieldSize(m, f); ++i)
        unknownFields(refl->GetRepeatedMessage(m, f, i), where + "." + f->name(), out);
    } else {
      unknownFields(refl->GetMessage(m, f), where + "." + f->name(), out);
    }
  }
}

std::unique_ptr<Message> messageOfKind(const std::string& fileName) {
  // The text before the first dot picks the type: "request.add_track" gives "request". Any other
  // prefix ends in nullptr.
  const auto kind = fileName.substr(0, fileName.find('.'));
  if (kind == "request") return std::make_unique<livekit::SignalRequest>();
  if (kind == "response") return std::make_unique<livekit::SignalResponse>();
  if (kind == "wrapped") return std::make_unique<livekit::WrappedJoinRequest>();
  return nullptr;
}

struct TempDir {
  fs::path path;
  TempDir() {
    // mkdtemp overwrites the X's in place, so it needs this writable string rather than a literal.
    // The destructor removes the directory even when an ASSERT leaves the test early.
    std::string tmpl = (fs::temp_directory_path() / "orvel-room-golden-XXXXXX").string();
    path = mkdtemp(tmpl.data());
  }
  ~TempDir() { fs::remove_all(path); }
};

// The first part of each name must be a kind messageOfKind knows, because the round trip picks the
// type to parse the answer into from it.
std::vector<std::pair<std::string, std::unique_ptr<Message>>> cppMessages() {
  std::vector<std::pair<std::string, std::unique_ptr<Message>>> out;

  auto join = std::make_unique<livekit::SignalResponse>();
  auto* j = join->mutable_join();
  j->mutable_room()->set_name("stream-7");
  j->mutable_room()->set_sid("RM_2");
  auto* me = j->mutable_participant();
  me->set_identity("u7");
  me->set_sid("PA_7");
  me->set_state(livekit::ParticipantInfo::ACTIVE);
  (*me->mutable_attributes())["k"] = "v";
  me->mutable_permission()->add_can_publish_sources(livekit::SCREEN_SHARE);
  auto* other = j->add_other_participants();
  other->set_identity("u9");
  auto* track = other->add_tracks();
  track->set_sid("TR_9");
  track->set_type(livekit::VIDEO);
  track->set_source(livekit::SCREEN_SHARE);
  track->set_muted(true);
  track->add_layers()->set_ssrc(77);
  j->set_ping_interval(5);
  j->set_ping_timeout(15);
  auto* ice = j->add_ice_servers();
  ice->add_urls("stun:127.0.0.1:3478");
  out.emplace_back("response.join", std::move(join));

  auto leave = std::make_unique<livekit::SignalResponse>();
  leave->mutable_leave()->set_reason(livekit::ROOM_DELETED);
  leave->mutable_leave()->set_action(livekit::LeaveRequest::RECONNECT);
  out.emplace_back("response.leave", std::move(leave));

  auto add = std::make_unique<livekit::SignalRequest>();
  auto* a = add->mutable_add_track();
  a->set_cid("c1");
  a->set_type(livekit::VIDEO);
  a->set_source(livekit::SCREEN_SHARE);
  a->set_width(1920);
  a->set_height(1080);
  auto* codec = a->add_simulcast_codecs();
  codec->set_codec("h264");
  out.emplace_back("request.add_track", std::move(add));

  auto offer = std::make_unique<livekit::SignalRequest>();
  offer->mutable_offer()->set_type("offer");
  offer->mutable_offer()->set_sdp("v=0\r\n");
  (*offer->mutable_offer()->mutable_mid_to_track_id())["0"] = "TR_1";
  out.emplace_back("request.offer", std::move(offer));

  auto ping = std::make_unique<livekit::SignalRequest>();
  // A negative value takes the full ten bytes as an int64 varint, so this also covers sign
  // handling on the other side.
  ping->mutable_ping_req()->set_timestamp(-1);
  ping->mutable_ping_req()->set_rtt(40);
  out.emplace_back("request.ping_req", std::move(ping));

  auto sub = std::make_unique<livekit::SignalRequest>();
  sub->mutable_subscription()->add_track_sids("TR_9");
  sub->mutable_subscription()->set_subscribe(true);
  out.emplace_back("request.subscription", std::move(sub));
  return out;
}

}  // namespace

TEST(RoomProtoGolden, NodeMessagesReadHereWithoutUnknownFieldsAndReencodeEqual) {
  TempDir dir;
  ASSERT_EQ(node("write", dir.path), 0);
  int files = 0;
  for (const auto& entry : fs::directory_iterator(dir.path)) {
    const auto name = entry.path().filename().string();
    auto msg = messageOfKind(name);
    ASSERT_NE(msg, nullptr) << name;
    ASSERT_TRUE(msg->ParseFromString(readFile(entry.path()))) << name;
    std::vector<std::string> unknown;
    unknownFields(*msg, name, unknown);
    // Unknown fields do not fail the parse, and serializing writes them back out. A field missing
    // from the local schema could therefore survive the re-encoding unnoticed, which is why it is
    // checked here.
    EXPECT_TRUE(unknown.empty()) << name << ": " << testing::PrintToString(unknown);
    writeFile(dir.path / (entry.path().stem().string() + ".cpp.bin"), msg->SerializeAsString());
    ++files;
  }
  // Without a lower bound, an empty directory would skip the loop and check nothing.
  EXPECT_GE(files, 10);
  EXPECT_EQ(node("check", dir.path), 0) << "the Node side read our re-encoding differently";
}

TEST(RoomProtoGolden, MessagesWrittenHereReadThereWithoutUnknownFieldsAndComeBackEqual) {
  TempDir dir;
  auto messages = cppMessages();
  for (const auto& [name, msg] : messages)
    writeFile(dir.path / (name + ".cpp-made.bin"), msg->SerializeAsString());
  // Needs every input written first. For "response.join.cpp-made.bin" the answer is read from
  // "response.join.node.bin".
  ASSERT_EQ(node("roundtrip", dir.path), 0);
  for (const auto& [name, msg] : messages) {
    auto back = messageOfKind(name);
    ASSERT_TRUE(back->ParseFromString(readFile(dir.path / (name + ".node.bin")))) << name;
    // Compares field by field, not bytes, since two encoders may order map entries differently.
    EXPECT_TRUE(google::protobuf::util::MessageDifferencer::Equals(*msg, *back))
        << name << "\nsent: " << msg->ShortDebugString() << "\nback: " << back->ShortDebugString();
  }
}
