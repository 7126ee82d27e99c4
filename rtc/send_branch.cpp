/*
 * Carries media from the encoder to the wire. Encoded units are stamped with their capture time
 * and pushed into the source element, either whole for a payloader or as a list of finished AV1
 * RTP packets. Probes on a payloader's output pad then act on each packet: one swaps it for a
 * redundant one, the other sleeps until the pacer's time and records what left. The unit side and
 * the pacing probe share a PacedOutput, through which the time of the last keyframe reaches the
 * probe.
 */
#include "rtc/send_branch.hpp"

#include <gst/app/gstappsrc.h>
#include <gst/rtp/gstrtpbuffer.h>

#include <algorithm>
#include <cmath>
#include <cstring>

#include "base/encoded_unit.hpp"
#include "rtc/red_payload.hpp"

namespace orvel::rtc {

namespace {

// Belongs to one probe and is deleted with it. `previous` is empty until a first packet has been
// wrapped.
struct RedState {
  std::shared_ptr<std::atomic<bool>> on;
  std::vector<std::uint8_t> previous;
  guint32 previousTs = 0;
};

}  // namespace

// The root mean square against full scale, in decibels with the sign turned. Samples all at 16384
// give 0.5, so 6.02, cut to 6.
guint8 audioLevelOf(std::span<const std::int16_t> pcm) {
  if (pcm.empty()) return 127;
  double sum = 0;
  for (auto v : pcm) sum += static_cast<double>(v) * v;
  const double rms = std::sqrt(sum / static_cast<double>(pcm.size())) / 32768.0;
  // Digital silence would send log10 to minus infinity.
  if (rms <= 0) return 127;
  return static_cast<guint8>(std::clamp(-20.0 * std::log10(rms), 0.0, 127.0));
}

void wrapRedundant(GstElement* pay, std::shared_ptr<std::atomic<bool>> on) {
  GstPad* src = gst_element_get_static_pad(pay, "src");
  gst_pad_add_probe(
      src, GST_PAD_PROBE_TYPE_BUFFER,
      [](GstPad*, GstPadProbeInfo* info, gpointer data) {
        auto& st = *static_cast<RedState*>(data);
        // Read for each packet, so redundancy can be switched while the stream runs.
        if (!st.on->load()) return GST_PAD_PROBE_OK;
        GstBuffer* in = GST_PAD_PROBE_INFO_BUFFER(info);
        GstRTPBuffer rtp = GST_RTP_BUFFER_INIT;
        if (!gst_rtp_buffer_map(in, GST_MAP_READ, &rtp)) return GST_PAD_PROBE_OK;
        const guint32 ts = gst_rtp_buffer_get_timestamp(&rtp);
        const guint8 pt = gst_rtp_buffer_get_payload_type(&rtp);
        const auto* payload = static_cast<const std::uint8_t*>(gst_rtp_buffer_get_payload(&rtp));
        const std::span<const std::uint8_t> primary(payload, gst_rtp_buffer_get_payload_len(&rtp));
        const guint headerLen = gst_rtp_buffer_get_header_len(&rtp);
        // Unsigned subtraction stays right when the timestamp wraps: 0x100 - 0xFFFFFF00 gives
        // 0x200.
        const auto red = redPayload(pt, primary, st.previous, ts - st.previousTs);
        GstBuffer* out = gst_buffer_new_allocate(nullptr, headerLen + red.size(), nullptr);
        GstMapInfo map;
        gst_buffer_map(out, &map, GST_MAP_WRITE);
        gst_buffer_extract(in, 0, map.data, headerLen);
        // With the bit left set, a receiver would read the last payload byte as a padding count.
        map.data[0] &= ~0x20;  // the padding, if any, stays behind
        // The top bit is the marker and is kept; the low seven are the payload type.
        map.data[1] = static_cast<guint8>((map.data[1] & 0x80) | kRedPayloadType);
        std::copy(red.begin(), red.end(), map.data + headerLen);
        gst_buffer_unmap(out, &map);
        // Only after redPayload has used the old frame, and before the unmap, since `primary`
        // points into the mapped packet.
        st.previous.assign(primary.begin(), primary.end());
        st.previousTs = ts;
        gst_rtp_buffer_unmap(&rtp);
        // Brings over flags, timestamps and metas but no memory, as the bytes are already written.
        gst_buffer_copy_into(
            out, in,
            static_cast<GstBufferCopyFlags>(GST_BUFFER_COPY_FLAGS | GST_BUFFER_COPY_TIMESTAMPS |
                                            GST_BUFFER_COPY_META),
            0, static_cast<gsize>(-1));
        // The probe owns the reference it replaces: the old buffer is released here, and `out`
        // passes to the pad through the probe info.
        gst_buffer_unref(in);
        GST_PAD_PROBE_INFO_DATA(info) = out;
        return GST_PAD_PROBE_OK;
      },
      new RedState{std::move(on), {}, 0}, [](gpointer d) { delete static_cast<RedState*>(d); });
  gst_object_unref(src);
}

void pace(GstElement* pay, std::shared_ptr<PacedOutput> paced) {
  GstPad* src = gst_element_get_static_pad(pay, "src");
  gst_pad_add_probe(
      src, static_cast<GstPadProbeType>(GST_PAD_PROBE_TYPE_BUFFER | GST_PAD_PROBE_TYPE_BUFFER_LIST),
      [](GstPad* pad, GstPadProbeInfo* info, gpointer data) {
        // The probe holds its own shared_ptr on the heap, so the PacedOutput lives as long as the
        // probe does.
        auto& p = **static_cast<std::shared_ptr<PacedOutput>*>(data);
        if (GST_PAD_PROBE_INFO_TYPE(info) & GST_PAD_PROBE_TYPE_BUFFER_LIST) {
          // A list would leave at once: its packets go one by one, each paced.
          GstBufferList* list = GST_PAD_PROBE_INFO_BUFFER_LIST(info);
          // Each push on this same pad runs the probe again, now for a single buffer, and that is
          // where it is paced. The extra reference is for the push, which consumes one while the
          // list keeps its own.
          for (guint i = 0; i < gst_buffer_list_length(list); ++i)
            gst_pad_push(pad, gst_buffer_ref(gst_buffer_list_get(list, i)));
          // The packets have already gone out singly; passing the list on would send them twice.
          return GST_PAD_PROBE_DROP;
        }
        GstBuffer* buf = GST_PAD_PROBE_INFO_BUFFER(info);
        // The validity check matters because `keyframePts` starts as GST_CLOCK_TIME_NONE, which a
        // buffer without a time would equal.
        const bool key =
            GST_BUFFER_PTS_IS_VALID(buf) && GST_BUFFER_PTS(buf) == p.keyframePts.load();
        const auto now = base::monotonicUs();
        const auto size = gst_buffer_get_size(buf);
        const auto at = p.pacer.schedule(now, size, key);
        if (at > now) g_usleep(static_cast<gulong>(at - now));
        GstRTPBuffer rtp = GST_RTP_BUFFER_INIT;
        if (gst_rtp_buffer_map(buf, GST_MAP_READ, &rtp)) {
          p.noteSent(gst_rtp_buffer_get_seq(&rtp), static_cast<std::uint32_t>(size));
          gst_rtp_buffer_unmap(&rtp);
        }
        return GST_PAD_PROBE_OK;
      },
      new std::shared_ptr<PacedOutput>(std::move(paced)),
      [](gpointer d) { delete static_cast<std::shared_ptr<PacedOutput>*>(d); });
  gst_object_unref(src);
}

// Keeps the last 64 packets; the lock is for probePackets, which may run on another thread.
void PacedOutput::noteSent(guint16 seq, std::uint32_t size) {
  std::lock_guard lock(mutex_);
  sent_.emplace_back(seq, size);
  while (sent_.size() > 64) sent_.pop_front();
}

// Copies the list under the lock and sorts outside it, so that the sending thread is not held up.
std::vector<guint16> PacedOutput::probePackets(std::uint32_t bytes) {
  std::vector<std::pair<guint16, std::uint32_t>> by;
  {
    std::lock_guard lock(mutex_);
    by.assign(sent_.begin(), sent_.end());
  }
  std::vector<guint16> out;
  if (by.empty()) return out;
  std::stable_sort(by.begin(), by.end(), [](const auto& a, const auto& b) { return a.second > b.second; });
  std::uint64_t sum = 0;
  // Starts over at the largest when the list runs out: for 3000 bytes from packets of 1200 and 500
  // it returns four entries, 1200, 500, 1200, 500, together 3400. At most 256 are returned.
  for (std::size_t i = 0; sum < bytes && out.size() < 256; ++i) {
    const auto& [seq, size] = by[i % by.size()];
    out.push_back(seq);
    sum += std::max<std::uint32_t>(size, 1);
  }
  return out;
}

// `captured_us` must be set for this unit before the encoder calls here. Returns 0 when the unit
// was accepted and 1 when it was not.
int UnitOut::onEncodedImage(const bridge::EncodedImage& image, const bridge::CodecSpecificInfo&) {
  // The unit's time is its capture time on the pipeline's clock, so the RTP times carry the
  // pictures' own spacing rather than the jitter of their way here.
  GstClockTime pts = 0;
  if (GstClock* clock = gst_element_get_clock(pipeline_)) {
    const GstClockTime running = gst_clock_get_time(clock) - gst_element_get_base_time(pipeline_);
    const auto age_ns = std::max<std::int64_t>(0, (base::monotonicUs() - captured_us) * 1000);
    // A running time of 5.000 s and an age of 20 ms give 4.980 s. A unit older than the pipeline's
    // start gets 0, as the unsigned difference would wrap.
    pts = running > static_cast<GstClockTime>(age_ns) ? running - age_ns : 0;
    gst_object_unref(clock);
  }
  // Stored before the push, so the pacing probe knows the time by the time the keyframe's packets
  // reach it.
  if (image.keyframe) paced_->keyframePts.store(pts);
  bridge::EncodedData data = image.data;
  if (auto trailer = source_->packetTrailerHandler()) {
    std::vector<std::uint8_t> bytes(data->begin(), data->end());
    // The trailer goes into a copy of the unit. For AV1 the RTP time given here is the one pushAv1
    // writes into the packets.
    trailer->transformSend(bytes, captured_us, av1_, ssrc_,
                           static_cast<std::uint32_t>(tsBase_ + rtpTime(pts)));
    data = base::shareBytes(std::move(bytes));
  }
  if (av1_) return pushAv1(*data, image.keyframe, pts);
  // The buffer shares the unit's bytes: no copy on the way to the payloader.
  auto* keep = new bridge::EncodedData(data);
  // `keep` holds a reference to the bytes until GStreamer frees the memory; read-only because
  // others may share them.
  GstBuffer* buf = gst_buffer_new_wrapped_full(
      GST_MEMORY_FLAG_READONLY, const_cast<std::uint8_t*>(data->data()), data->size(), 0,
      data->size(), keep, [](gpointer d) { delete static_cast<bridge::EncodedData*>(d); });
  GST_BUFFER_PTS(buf) = pts;
  if (!image.keyframe) GST_BUFFER_FLAG_SET(buf, GST_BUFFER_FLAG_DELTA_UNIT);
  return gst_app_src_push_buffer(GST_APP_SRC(src_), buf) == GST_FLOW_OK ? 0 : 1;
}

// Nanoseconds to the 90 kHz video clock: 20 ms gives 1800. The scaling avoids overflow in between,
// and the cast wraps as RTP timestamps do.
std::uint32_t UnitOut::rtpTime(GstClockTime pts) {
  return static_cast<std::uint32_t>(gst_util_uint64_scale(pts, 90000, GST_SECOND));
}

int UnitOut::pushAv1(const std::vector<std::uint8_t>& unit, bool keyframe, GstClockTime pts) {
  payloads_.data.clear();
  payloads_.packets.clear();
  // Leaving here on failure uses up no sequence number, so the receiver sees no gap.
  if (!bridge::packetizeAv1(unit, keyframe, kAv1MaxPayload, payloads_)) return 1;
  const auto ts = static_cast<std::uint32_t>(tsBase_ + rtpTime(pts));
  GstBufferList* list = gst_buffer_list_new_sized(static_cast<guint>(payloads_.count()));
  // Room for the transport-wide sequence number, which the session writes as each packet leaves.
  const guint8 twcc[2] = {0, 0};
  for (std::size_t i = 0; i < payloads_.count(); ++i) {
    const auto payload = payloads_.packet(i);
    GstBuffer* buf = gst_rtp_buffer_new_allocate(static_cast<guint>(payload.size()), 0, 0);
    GstRTPBuffer rtp = GST_RTP_BUFFER_INIT;
    gst_rtp_buffer_map(buf, GST_MAP_WRITE, &rtp);
    gst_rtp_buffer_set_ssrc(&rtp, ssrc_);
    gst_rtp_buffer_set_payload_type(&rtp, kAv1PayloadType);
    // A 16-bit counter that runs on across units and wraps from 65535 to 0.
    gst_rtp_buffer_set_seq(&rtp, seq_++);
    gst_rtp_buffer_set_timestamp(&rtp, ts);
    // The marker tells the receiver that this is the unit's last packet; all of them carry the
    // same timestamp.
    gst_rtp_buffer_set_marker(&rtp, i + 1 == payloads_.count());
    std::memcpy(gst_rtp_buffer_get_payload(&rtp), payload.data(), payload.size());
    gst_rtp_buffer_add_extension_onebyte_header(&rtp, kTwccExtensionId, twcc, sizeof twcc);
    gst_rtp_buffer_unmap(&rtp);
    GST_BUFFER_PTS(buf) = pts;
    if (!keyframe) GST_BUFFER_FLAG_SET(buf, GST_BUFFER_FLAG_DELTA_UNIT);
    gst_buffer_list_add(list, buf);
  }
  return gst_app_src_push_buffer_list(GST_APP_SRC(src_), list) == GST_FLOW_OK ? 0 : 1;
}

}  // namespace orvel::rtc
