/*
 * Pins down how track ids and repair formats are read from and written into SDP text, with no
 * connection or engine involved. declareTrackId and addRepairFormats change the string they are
 * given, so each test edits its own copy and then searches the result for exact lines.
 * sectionTrackIds is checked as a whole map from mid to track id, so an entry too many fails just
 * as a missing one does.
 */
#include "rtc/sdp_tracks.hpp"

#include <gtest/gtest.h>

using namespace orvel::rtc;

namespace {

// The video section carries its old id twice, in the section's msid line and in the ssrc's; the
// audio section has no msid at all. One offer thus covers both replacing an id and adding one.
const char* kOffer =
    "v=0\r\no=- 1 0 IN IP4 0.0.0.0\r\ns=-\r\nt=0 0\r\na=group:BUNDLE video0 audio1\r\n"
    "m=video 9 UDP/TLS/RTP/SAVPF 102 103\r\na=mid:video0\r\na=sendonly\r\n"
    "a=msid:user1@host webrtctransceiver0\r\na=rtpmap:102 H264/90000\r\n"
    "a=ssrc:1111 msid:user1@host webrtctransceiver0\r\na=ssrc:1111 cname:c\r\n"
    "m=audio 9 UDP/TLS/RTP/SAVPF 111\r\na=mid:audio1\r\na=sendonly\r\n"
    "a=rtpmap:111 OPUS/48000/2\r\na=ssrc:2222 cname:c\r\n";

}  // namespace

TEST(SdpTracks, TheSectionThatSendsTheSsrcCarriesTheDeclaredIdOnly) {
  std::string sdp = kOffer;
  ASSERT_TRUE(declareTrackId(sdp, 1111, "orvel", "TR_local_1"));
  ASSERT_TRUE(declareTrackId(sdp, 2222, "orvel", "TR_local_2"));
  // No section lists ssrc 3333, so there is nowhere to declare the track and the call reports
  // false.
  EXPECT_FALSE(declareTrackId(sdp, 3333, "orvel", "TR_local_3"));
  EXPECT_EQ(sdp.find("webrtctransceiver0"), std::string::npos);
  // The old msid line stood before the cname line; the new one is expected right after it.
  EXPECT_NE(sdp.find("a=ssrc:1111 cname:c\r\na=ssrc:1111 msid:orvel TR_local_1\r\n"),
            std::string::npos);
  const auto ids = sectionTrackIds(sdp);
  EXPECT_EQ(ids, (std::map<std::string, std::string>{{"video0", "TR_local_1"},
                                                     {"audio1", "TR_local_2"}}));
}

// Without a bar the second word of the msid is the id, as in track-7. Mid 2 has no msid and mid 3
// is inactive with an old msid left over, so neither may appear in the map.
TEST(SdpTracks, TheServersStreamNamesTheTrackAfterTheBar) {
  const std::string sdp =
      "v=0\r\nm=video 9 UDP/TLS/RTP/SAVPF 102\r\na=mid:0\r\na=msid:PA_x|TR_abc TR_abc\r\n"
      "m=audio 9 UDP/TLS/RTP/SAVPF 111\r\na=mid:1\r\na=msid:stream track-7\r\n"
      "m=audio 9 UDP/TLS/RTP/SAVPF 111\r\na=mid:2\r\n"
      "m=video 9 UDP/TLS/RTP/SAVPF 102\r\na=mid:3\r\na=inactive\r\na=msid:PA_x|TR_old TR_old\r\n";
  EXPECT_EQ(sectionTrackIds(sdp),
            (std::map<std::string, std::string>{{"0", "TR_abc"}, {"1", "track-7"}}));
}

// The server's answer on the one connection of v1: the sections of our own tracks come back
// receive-only, the ones it sends us on name their tracks, the unused ones are inactive. A later
// answer may give a section to another track.
TEST(SdpTracks, AnAnswerNamesOnlyTheSectionsTheServerSendsOn) {
  struct Case {
    const char* name;
    std::string sdp;
    std::map<std::string, std::string> tracks;
  };
  // Begins every case. Mid 0 has an msid but is receive-only, so its absence from each expected
  // map shows that the direction counts too.
  const std::string ours =
      "v=0\r\nm=video 9 UDP/TLS/RTP/SAVPF 102\r\na=mid:0\r\na=recvonly\r\n"
      "a=msid:orvel TR_local_1\r\n";
  // Each description is read on its own: in the second case mid 1 is inactive and drops out, with
  // nothing carried over from the first. Keeping a silent section's last track is left to
  // PeerConnection::rememberMids, which merges these maps.
  const Case cases[] = {
      {"first tracks", ours +
           "m=audio 9 UDP/TLS/RTP/SAVPF 111\r\na=mid:1\r\na=sendonly\r\na=msid:PA_a|TR_snd TR_snd\r\n"
           "m=video 9 UDP/TLS/RTP/SAVPF 102\r\na=mid:2\r\na=sendonly\r\na=msid:PA_a|TR_vid TR_vid\r\n"
           "m=video 9 UDP/TLS/RTP/SAVPF 102\r\na=mid:3\r\na=inactive\r\n",
       {{"1", "TR_snd"}, {"2", "TR_vid"}}},
      {"a section given to another track", ours +
           "m=audio 9 UDP/TLS/RTP/SAVPF 111\r\na=mid:1\r\na=inactive\r\n"
           "m=video 9 UDP/TLS/RTP/SAVPF 102\r\na=mid:2\r\na=sendonly\r\na=msid:PA_b|TR_new TR_new\r\n"
           "m=video 9 UDP/TLS/RTP/SAVPF 102\r\na=mid:3\r\na=inactive\r\n",
       {{"2", "TR_new"}}},
      {"no msid line but the ssrc's", ours +
           "m=video 9 UDP/TLS/RTP/SAVPF 102\r\na=mid:2\r\na=sendonly\r\n"
           "a=ssrc:5 cname:x\r\na=ssrc:5 msid:PA_b|TR_x TR_x\r\n",
       {{"2", "TR_x"}}},
  };
  for (const auto& c : cases) EXPECT_EQ(sectionTrackIds(c.sdp), c.tracks) << c.name;
}

TEST(SdpTracks, EveryVideoFormatWeReceiveGetsARepairFormatOfItsOwn) {
  std::string sdp =
      "v=0\r\nm=video 9 UDP/TLS/RTP/SAVPF 45 96\r\na=mid:0\r\na=sendonly\r\n"
      "a=rtpmap:45 AV1/90000\r\na=rtpmap:96 rtx/90000\r\na=fmtp:96 apt=45\r\n"
      "m=audio 9 UDP/TLS/RTP/SAVPF 111\r\na=mid:1\r\na=recvonly\r\na=rtpmap:111 OPUS/48000/2\r\n"
      "m=video 9 UDP/TLS/RTP/SAVPF 102 98 45 97\r\na=mid:2\r\na=recvonly\r\n"
      "a=rtpmap:102 H264/90000\r\na=rtcp-fb:102 nack\r\na=rtpmap:98 VP8/90000\r\n"
      "a=rtpmap:45 AV1/90000\r\na=rtpmap:97 rtx/90000\r\na=fmtp:97 apt=102\r\na=extmap:3 x\r\n";
  addRepairFormats(sdp);
  // The section that sends and the sound keep what they had; the free types go in order.
  EXPECT_NE(sdp.find("m=video 9 UDP/TLS/RTP/SAVPF 45 96\r\n"), std::string::npos);
  EXPECT_NE(sdp.find("m=audio 9 UDP/TLS/RTP/SAVPF 111\r\n"), std::string::npos);
  // Format 102 already has 97. Types 96 to 98 are taken somewhere in the description, so 98 gets
  // 99 and 45 gets 100; the repair of 45 by 96 belongs to the other video section and does not
  // count here.
  EXPECT_NE(sdp.find("m=video 9 UDP/TLS/RTP/SAVPF 102 98 45 97 99 100\r\n"), std::string::npos);
  // Starting at the fmtp line of 97 and ending at the extmap line pins the place as well: new
  // lines follow the section's last format line.
  EXPECT_NE(sdp.find("a=fmtp:97 apt=102\r\na=rtpmap:99 rtx/90000\r\na=fmtp:99 apt=98\r\n"
                     "a=rtpmap:100 rtx/90000\r\na=fmtp:100 apt=45\r\na=extmap:3 x\r\n"),
            std::string::npos)
      << sdp;
  // Done once: a second pass finds every format repaired.
  const auto once = sdp;
  addRepairFormats(sdp);
  EXPECT_EQ(sdp, once);
}
