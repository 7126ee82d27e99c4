#include "rtc/red_payload.hpp"

#include <gtest/gtest.h>

using namespace orvel::rtc;

TEST(RedPayload, CarriesThePreviousFrameWhenItFits) {
  const std::vector<std::uint8_t> primary{1, 2, 3};
  const std::vector<std::uint8_t> previous{9, 8};
  const std::vector<std::uint8_t> big(1024, 7);
  struct Case {
    const char* what;
    std::span<const std::uint8_t> previous;
    std::uint32_t offset;
    bool redundant;
  };
  const Case cases[] = {
      {"10 ms before", previous, 480, true},
      {"largest offset", previous, (1u << 14) - 1, true},
      {"offset too large", previous, 1u << 14, false},
      {"block too long", big, 480, false},
      {"first packet", {}, 0, false},
  };
  for (const auto& c : cases) {
    const auto out = redPayload(111, primary, c.previous, c.offset);
    const auto blocks = readRedPayload(out);
    ASSERT_TRUE(blocks) << c.what;
    ASSERT_EQ(blocks->size(), c.redundant ? 2u : 1u) << c.what;
    EXPECT_EQ(blocks->back().pt, 111) << c.what;
    EXPECT_EQ(blocks->back().data, primary) << c.what;
    if (c.redundant) {
      EXPECT_EQ(blocks->front().pt, 111) << c.what;
      EXPECT_EQ(blocks->front().ts_offset, c.offset) << c.what;
      EXPECT_EQ(blocks->front().data,
                std::vector<std::uint8_t>(c.previous.begin(), c.previous.end()))
          << c.what;
    }
  }
  // A block of 1023 bytes is the longest that fits in the 10-bit length.
  const std::vector<std::uint8_t> longest(1023, 5);
  EXPECT_EQ(readRedPayload(redPayload(111, primary, longest, 960))->size(), 2u);
}

TEST(RedPayload, MalformedPayloadsAreRefused) {
  const std::vector<std::vector<std::uint8_t>> bad{
      {},                                      // nothing
      {0x80 | 111, 0x07},                      // a block header cut short
      {0x80 | 111, 0x07, 0x80},                // still short
      {0x80 | 111, 0x07, 0x80, 5},             // no primary header
      {0x80 | 111, 0x07, 0x80, 5, 111, 1, 2},  // the redundant block is longer than the rest
  };
  for (const auto& b : bad) EXPECT_FALSE(readRedPayload(b)) << b.size() << " bytes";
}

TEST(RedPayload, OfferedOnTheSendingSectionAndTakenOutOfTheAnswer) {
  const std::string offer =
      "v=0\r\ns=-\r\na=group:BUNDLE video0 audio1\r\n"
      "m=video 9 UDP/TLS/RTP/SAVPF 102\r\na=mid:video0\r\na=rtpmap:102 H264/90000\r\n"
      "a=ssrc:11 cname:x\r\n"
      "m=audio 9 UDP/TLS/RTP/SAVPF 111\r\na=mid:audio1\r\na=rtpmap:111 OPUS/48000/2\r\n"
      "a=fmtp:111 useinbandfec=1\r\na=ssrc:22 cname:x\r\n";
  auto sdp = offer;
  EXPECT_FALSE(addRedToOffer(sdp, 33, 63)) << "no section sends 33";
  EXPECT_FALSE(addRedToOffer(sdp, 11, 63)) << "a video section";
  EXPECT_EQ(sdp, offer);
  EXPECT_EQ(addRedToOffer(sdp, 22, 63).value_or(""), "audio1");
  EXPECT_NE(sdp.find("m=audio 9 UDP/TLS/RTP/SAVPF 63 111\r\n"), std::string::npos);
  EXPECT_NE(
      sdp.find("a=rtpmap:111 OPUS/48000/2\r\na=rtpmap:63 red/48000/2\r\na=fmtp:63 111/111\r\n"),
      std::string::npos);

  // The answer as the far end writes it, and what the engine gets of it.
  std::string answer =
      "v=0\r\ns=-\r\n"
      "m=video 9 UDP/TLS/RTP/SAVPF 102\r\na=mid:video0\r\na=rtpmap:102 H264/90000\r\n"
      "m=audio 9 UDP/TLS/RTP/SAVPF 63 111\r\na=mid:audio1\r\na=rtpmap:63 red/48000/2\r\n"
      "a=fmtp:63 111/111\r\na=rtcp-fb:63 nack\r\na=rtpmap:111 opus/48000/2\r\n";
  EXPECT_EQ(takeRedFromAnswer(answer), std::vector<std::string>{"audio1"});
  EXPECT_EQ(answer,
            "v=0\r\ns=-\r\n"
            "m=video 9 UDP/TLS/RTP/SAVPF 102\r\na=mid:video0\r\na=rtpmap:102 H264/90000\r\n"
            "m=audio 9 UDP/TLS/RTP/SAVPF 111\r\na=mid:audio1\r\na=rtpmap:111 opus/48000/2\r\n");
  // Declined: nothing to take out.
  const auto plain = answer;
  EXPECT_TRUE(takeRedFromAnswer(answer).empty());
  EXPECT_EQ(answer, plain);
  // A section the far end sends on (or not yet) keeps what the engine offered there.
  for (const char* direction : {"a=sendonly", "a=inactive"}) {
    std::string receiving = std::string("v=0\r\ns=-\r\n"
                                        "m=audio 9 UDP/TLS/RTP/SAVPF 111 63\r\na=mid:1\r\n") +
                            direction +
                            "\r\na=rtpmap:111 opus/48000/2\r\na=rtpmap:63 red/48000/2\r\n";
    const auto before = receiving;
    EXPECT_TRUE(takeRedFromAnswer(receiving).empty()) << direction;
    EXPECT_EQ(receiving, before) << direction;
  }
}

// The engine's own receive sections name redundant audio without its fmtp; the far end needs it
// to know what the redundancy wraps.
TEST(RedPayload, ReceiveSectionsSayWhatRedundancyWraps) {
  std::string offer =
      "v=0\r\ns=-\r\n"
      "m=audio 9 UDP/TLS/RTP/SAVPF 111 63\r\na=mid:0\r\na=recvonly\r\n"
      "a=rtpmap:111 OPUS/48000/2\r\na=rtpmap:63 RED/48000/2\r\n"
      "m=video 9 UDP/TLS/RTP/SAVPF 102\r\na=mid:1\r\na=rtpmap:102 H264/90000\r\n";
  completeRedFormats(offer);
  EXPECT_NE(offer.find("a=rtpmap:63 RED/48000/2\r\na=fmtp:63 111/111\r\nm=video"),
            std::string::npos)
      << offer;
  // Already said (ours on a sending section): untouched.
  const auto again = offer;
  completeRedFormats(offer);
  EXPECT_EQ(offer, again);
}
