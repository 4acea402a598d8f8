/*
 * Produces the simulator's radio traffic: ranging results and sniffed frames for tags moving among
 * fixed anchors, as a function of the time t in seconds since the scene was built. Positions
 * follow from t alone, while counters that advance with the calls choose which tag, anchor, format
 * or protocol step comes next. Each Append method lays its fields out with Writer in a stack
 * buffer and passes the bytes to AppendFrame. When a site is configured, AppendRanging hands over
 * to AppendSiteRound, which emits a whole round with noise, dropouts and late paths drawn from
 * rng_, so the output depends on the seed and the order of calls.
 */
#include "scene.hpp"

#include <algorithm>
#include <chrono>
#include <cmath>
#include <numbers>

#include "ieee802154.hpp"

namespace Ulmara::sim {

namespace {

constexpr uint32_t kFirmware = 0x00020301;

// Writes little-endian fields one after another and moves p along, so the length is p minus the
// start of the buffer. It does not know the buffer's end: whoever adds a field must check that the
// array still holds the longest record.
struct Writer {
  uint8_t* p;
  void U8(uint8_t v) { *p++ = v; }
  // The low byte goes first: 0x1234 is stored as 34 12. The wider writers are built from this one
  // and keep the same order.
  void U16(uint16_t v) {
    U8(static_cast<uint8_t>(v));
    U8(static_cast<uint8_t>(v >> 8));
  }
  void U32(uint32_t v) {
    U16(static_cast<uint16_t>(v));
    U16(static_cast<uint16_t>(v >> 16));
  }
  // Takes the low 48 bits; the top 16 are dropped.
  void U48(uint64_t v) {
    U32(static_cast<uint32_t>(v));
    U16(static_cast<uint16_t>(v >> 32));
  }
  void U64(uint64_t v) {
    U32(static_cast<uint32_t>(v));
    U32(static_cast<uint32_t>(v >> 32));
  }
  void Mac(const tMAC64& m) {
    for (uint8_t b : m.rgubMAC64()) U8(b);
  }
  void Raw(std::span<const uint8_t> s) {
    for (uint8_t b : s) U8(b);
  }
};

// Makes a distinct address from the device's own: byte 0 is moved on by n, wrapping at 256, and
// byte 2 is replaced to set anchors apart from tags. Values of n must differ within one tagByte,
// or two addresses coincide.
tMAC64 Derived(const tMAC64& base, uint8_t tagByte, uint8_t n) {
  tMAC64 m = base;
  m.rgubMAC64()[0] = static_cast<uint8_t>(m.rgubMAC64()[0] + n);
  m.rgubMAC64()[2] = tagByte;
  return m;
}

// Received power falls with distance (free space at 6.5 GHz), in hundredths of dBm.
int16_t ReceivePower(double metres) {
  // At 1 m this is -4870, at 10 m about -6870. Distances under 0.1 m count as 0.1 m, because the
  // logarithm runs to minus infinity at zero.
  return static_cast<int16_t>(-100.0 * (48.7 + 20.0 * std::log10(std::max(metres, 0.1))));
}

}  // namespace

Scene::Scene(const DeviceIdentity& device, const SiteScene& site) : site_(site), rng_(site.seed) {
  // The device itself is anchor 0; the other anchors and the tags have addresses of their own.
  anchors_[0] = device.dw1000A;
  // Byte 0 moves by 0x20, 0x40, 0x60 and so on, while anchor 0 keeps the device's real address.
  for (unsigned a = 1; a < kAnchors; ++a) anchors_[a] = Derived(device.dw1000A, 0xA0, static_cast<uint8_t>(a * 0x20));
  for (unsigned t = 0; t < kTags; ++t) tags_[t] = Derived(device.dw1000A, 0x7A, static_cast<uint8_t>(0x80 + t));
  gateway_ = device.at86;
  // The clock is read once and stored both in whole milliseconds and in fractional seconds, so the
  // times in the frames and in the truth records share one origin.
  const auto now = std::chrono::system_clock::now().time_since_epoch();
  wallBase_ = static_cast<uint64_t>(std::chrono::duration_cast<std::chrono::milliseconds>(now).count());
  wallSeconds_ = std::chrono::duration<double>(now).count();
  // The answer of Claim is kept for the scene's lifetime; without a truth object, or when the
  // claim is refused, AppendSiteRound writes no truth.
  writesTruth_ = site_.truth && site_.truth->Claim();
}

Scene::Point Scene::AnchorPosition(unsigned anchor) {
  static constexpr Point kAnchor[kAnchors] = {{0, 0, 2.5}, {20, 0, 2.5}, {20, 10, 2.5}, {0, 10, 2.5}};
  // The modulo keeps any index inside the table, whose positions are the corners of a 20 by 10 m
  // room, 2.5 m up.
  return kAnchor[anchor % kAnchors];
}

// Each tag walks a circle of its own around the middle of the room.
Scene::Point Scene::TagPosition(unsigned tag, double t) {
  // Tag 0 circles at 2 m radius and 0.2 rad/s, once in about 31 s; tag 1 at 3.5 m and 0.3 rad/s,
  // starting 2 rad further on. The differing speeds keep the tags from moving in step.
  const double radius = 2.0 + 1.5 * tag;
  const double angle = (0.2 + 0.1 * tag) * t + tag * 2.0;
  return {10.0 + radius * std::cos(angle), 5.0 + radius * std::sin(angle), 1.2};
}

double Scene::Distance(unsigned tag, unsigned anchor, double t) {
  // The distance includes height: anchors hang at 2.5 m and tags move at 1.2 m, so it stays at 1.3
  // m or more even right below an anchor.
  const Point a = AnchorPosition(anchor), p = TagPosition(tag, t);
  return std::sqrt((a.x - p.x) * (a.x - p.x) + (a.y - p.y) * (a.y - p.y) + (a.z - p.z) * (a.z - p.z));
}

uint32_t Scene::TimeOfFlight(double metres) {
  // Rounded to the nearest time unit, roughly 15.65 ps or 4.7 mm of path, so 10 m is about 2130
  // units. The distance must not be negative, since the result is unsigned.
  return static_cast<uint32_t>(std::lround(metres / kSpeedOfLight / kTimeUnit));
}

void Scene::AppendRanging(std::vector<uint8_t>& out, double t, uint8_t checksumType) {
  if (site_.site) return AppendSiteRound(out, t, checksumType);
  // One counter is split like the digits of a number: the format changes fastest, then the tag,
  // then the anchor. k = 7 gives format 1 and tag index 2 (modulo kTags), so each combination
  // comes up once in 3 * kTags * kAnchors calls.
  const uint64_t k = rangingCount_++;
  const auto format = static_cast<uint32_t>(k % 3);
  const auto tag = static_cast<unsigned>((k / 3) % kTags);
  const auto anchor = static_cast<unsigned>((k / 3 / kTags) % kAnchors);
  const double d = Distance(tag, anchor, t);
  // Here every frame takes a new id for its tag, whereas in AppendSiteRound the frames of one
  // tag's round share one.
  const uint32_t rangingId = ++rangingId_[tag];
  // The milliseconds are added before the division, so fractions carry over: a start at 0.9 s past
  // a second plus t = 0.2 gives the next second.
  const auto dateTime = static_cast<uint32_t>((wallBase_ + static_cast<uint64_t>(t * 1000)) / 1000);
  const uint16_t battery = static_cast<uint16_t>(3000 + 10 * tag);

  // The longest record is format 1 with 52 bytes.
  uint8_t buf[64];
  Writer w{buf};
  w.U32(format);
  w.Mac(anchors_[anchor]);
  w.Mac(tags_[tag]);
  if (format == 0) {
    w.U32(TimeOfFlight(d));
    w.U32(rangingId);
    w.U32(dateTime);
    w.U16(battery);
    w.U32(kFirmware);
  } else if (format == 1) {
    // Arrival on the anchor's clock: emission at t plus the flight, in a 40-bit counter.
    const auto toa = static_cast<uint64_t>(std::llround((t + d / kSpeedOfLight) / kTimeUnit)) & 0xFFFFFFFFFFull;
    // The 40-bit counter wraps after about 17.2 s, so arrival times can be compared only modulo
    // 2^40. The field is 8 bytes wide and its top three are zero.
    w.U64(toa);
    w.U32(rangingId);
    w.U32(dateTime);
    w.U16(battery);
    w.U32(kFirmware);
    w.Mac(anchors_[0]);  // the anchors synchronise to anchor 0
    // The cast keeps the two's complement bits: -6870 goes out as 0xE52A and must be read as
    // signed.
    w.U16(static_cast<uint16_t>(ReceivePower(d)));
  } else {
    // Angle of arrival across the anchor's two radios: their SHR phases
    // differ by 2 pi * spacing * sin(angle) / wavelength (channel 5).
    const Point a = AnchorPosition(anchor), p = TagPosition(tag, t);
    // The bearing is measured from the +x axis and ignores height, so these anchors all face along
    // +x. A tag straight ahead gives no phase difference, one to the side along y the largest.
    const double angle = std::atan2(p.y - a.y, p.x - a.x);
    const double wavelength = kSpeedOfLight / 6.4896e9;
    const double delta = 2 * std::numbers::pi * (kRadioSpacingMm / 1000.0) * std::sin(angle) / wavelength;
    // The phase of the path to the first radio, reduced to one turn; the second radio differs from
    // it by delta.
    const double phaseA = std::fmod(d * 2 * std::numbers::pi / wavelength, 2 * std::numbers::pi);
    auto toUnits = [](double rad) {
      const double wrapped = std::remainder(rad, 2 * std::numbers::pi);  // -pi .. pi
      // 128 units are half a turn: pi / 2 becomes 64. Plus pi would be 128, which does not fit in
      // int8_t, hence the clamp to 127.
      return static_cast<int8_t>(std::clamp<long>(std::lround(wrapped * 128 / std::numbers::pi), -128, 127));
    };
    w.U16(static_cast<uint16_t>(static_cast<int16_t>(400 - static_cast<int>(d * 8))));
    w.U8(static_cast<uint8_t>(toUnits(phaseA)));
    w.U16(static_cast<uint16_t>(static_cast<int16_t>(395 - static_cast<int>(d * 8))));
    // The sum may leave the range of one turn, so it is wrapped again inside toUnits.
    w.U8(static_cast<uint8_t>(toUnits(phaseA + delta)));
    w.U16(kRadioSpacingMm);
    w.U32(rangingId);
    w.U32(dateTime);
    w.U16(battery);
    w.U32(kFirmware);
    w.U16(static_cast<uint16_t>(ReceivePower(d)));
    w.U8(1);  // antenna type
  }
  AppendFrame(out, 0xD000, std::span<const uint8_t>(buf, static_cast<size_t>(w.p - buf)), nullptr, checksumType);
}

void Scene::AppendSnifferUWB(std::vector<uint8_t>& out, double t, uint8_t checksumType) {
  // One exchange per tag: blink, ranging initiation, poll, a response from
  // each anchor, final.
  constexpr unsigned kSteps = 3 + kAnchors + 1;
  // The step changes fastest, so one tag finishes its exchange before the next begins. With four
  // anchors there are eight steps, and k = 10 is step 2 of the second exchange. The round goes up
  // once all tags have had their turn.
  const uint64_t k = uwbCount_++;
  const auto step = static_cast<unsigned>(k % kSteps);
  const auto tag = static_cast<unsigned>((k / kSteps) % kTags);
  const auto round = static_cast<uint32_t>(k / (kSteps * kTags));
  const uint8_t seq = sequence_++;
  const tMAC64& tagAddr = tags_[tag];
  tMAC64 broadcast;
  // 0xFFFF is the short broadcast address of IEEE 802.15.4; the remaining bytes are zero.
  broadcast.rgubMAC64() = {0xFF, 0xFF, 0, 0, 0, 0, 0, 0};
  // Poll sent at the time of its round on the tag's clock; each anchor replies after a fixed delay.
  const auto pollTx = static_cast<uint64_t>(t / kTimeUnit);
  constexpr uint64_t kReplyDelay = 2500ull * 63898;  // 2.5 ms in time units
  uint8_t body[64];
  Writer w{body};
  std::vector<uint8_t> frame;
  bool withExtra = true;
  if (step == 0) {
    Writer b{body};
    b.U16(3000 + 10 * tag);  // idle battery voltage
    b.U16(2950 + 10 * tag);  // under load
    b.U8(85);                // capacity %
    b.U32(kFirmware);
    b.U8(0x2A);  // build number, low byte
    b.U32(round);
    b.U16(static_cast<uint16_t>(static_cast<int16_t>(12)));
    b.U16(static_cast<uint16_t>(static_cast<int16_t>(-20)));
    b.U16(static_cast<uint16_t>(static_cast<int16_t>(1003)));
    // A status byte closes the body: the Z axis is taken only when more follows it.
    b.U8(0x01);
    frame = ieee::Blink(tagAddr, seq, std::span<const uint8_t>(body, static_cast<size_t>(b.p - body)));
    withExtra = false;
  } else if (step == 1) {
    w.U8(TAVORIN_SimpleRangingInitiation);
    w.U16(3000);  // poll delay
    w.U8(3);      // blink repetitions
    w.U8(1);      // range repetitions
    // ieee::Data takes the destination before the source, so this one goes from anchor 0 to the
    // tag.
    frame = ieee::Data(ieee::kPanId, tagAddr, anchors_[0], seq, std::span<const uint8_t>(body, static_cast<size_t>(w.p - body)));
  } else if (step == 2) {
    w.U8(TAVORIN_PollWithDataChannelMode);
    w.U8(CM_ChannelMode5);
    frame = ieee::Data(ieee::kPanId, broadcast, tagAddr, seq, std::span<const uint8_t>(body, static_cast<size_t>(w.p - body)));
  } else if (step < 3 + kAnchors) {
    const unsigned anchor = step - 3;
    w.U8(TAVORIN_SimpleResponse);
    w.U8(static_cast<uint8_t>(anchor));  // activity id
    // Cut to 16 bits here but sent with 32 in the final message, so the two agree only modulo
    // 65536.
    w.U16(static_cast<uint16_t>(round));
    frame = ieee::Data(ieee::kPanId, tagAddr, anchors_[anchor], seq, std::span<const uint8_t>(body, static_cast<size_t>(w.p - body)));
  } else {
    // Final: the tag's poll and final times and when each response arrived,
    // 2 * time of flight + reply delay after the poll.
    w.U8(TAVORIN_SimpleFinal);
    w.U32(round);
    w.U32(static_cast<uint32_t>(pollTx));
    // The final leaves one reply delay after the last anchor's slot, 12.5 ms after the poll with
    // four anchors. Times are cut to 32 bits, which wrap after about 67 ms, so differences within
    // one exchange still come out right modulo 2^32.
    w.U32(static_cast<uint32_t>(pollTx + (kAnchors + 1) * kReplyDelay));
    w.U8(kAnchors);
    // Anchor a answers (a + 1) delays after the poll, so the replies do not overlap. Subtracting
    // the poll time and that delay and halving the rest gives back the time of flight.
    for (unsigned a = 0; a < kAnchors; ++a)
      w.U32(static_cast<uint32_t>(pollTx + 2ull * TimeOfFlight(Distance(tag, a, t)) + (a + 1) * kReplyDelay));
    frame = ieee::Data(ieee::kPanId, broadcast, tagAddr, seq, std::span<const uint8_t>(body, static_cast<size_t>(w.p - body)));
  }

  // The fields around the frame take up to 13 bytes, which leaves 115 for the frame itself.
  uint8_t buf[128];
  Writer e{buf};
  e.U8(TVLRF_NoError);
  e.U16(static_cast<uint16_t>(frame.size()));
  e.Raw(frame);
  e.U48(wallBase_ + static_cast<uint64_t>(t * 1000));
  // The power is that of the tag as heard at anchor 0, the device itself, for every step of the
  // exchange.
  e.U16(static_cast<uint16_t>(ReceivePower(Distance(tag, 0, t))));
  // No flag announces these two bytes; a reader can tell them only by the record's length.
  if (withExtra) {
    e.U8(CM_ChannelMode5);  // additional data: channel mode and preamble code
    e.U8(9);
  }
  AppendFrame(out, 0xD100, std::span<const uint8_t>(buf, static_cast<size_t>(e.p - buf)), nullptr, checksumType);
}

// Three nodes take turns, with addresses made from the gateway's by setting byte 2 to 0xD1, 0xD2
// or 0xD3. The counters are separate from the UWB ones, so the two streams do not disturb each
// other's sequence.
void Scene::AppendSnifferBB(std::vector<uint8_t>& out, double t, uint8_t checksumType) {
  const uint64_t k = bbCount_++;
  const auto node = static_cast<uint8_t>(1 + k % 3);
  tMAC64 nodeAddr = gateway_;
  nodeAddr.rgubMAC64()[2] = static_cast<uint8_t>(0xD0 + node);
  // The third byte is the time in whole seconds modulo 256: t = 300 gives 44.
  const uint8_t payload[] = {0x10, node, static_cast<uint8_t>(static_cast<uint32_t>(t) & 0xFF), 0xB4};
  const std::vector<uint8_t> frame = ieee::Data(0xBB01, gateway_, nodeAddr, bbSequence_++, payload);
  uint8_t buf[64];
  Writer w{buf};
  w.U8(TVLRF_NoError);
  // No length, time or power is written here, unlike in AppendSnifferUWB, so the frame runs to the
  // end of the record.
  w.Raw(frame);
  AppendFrame(out, 0xD101, std::span<const uint8_t>(buf, static_cast<size_t>(w.p - buf)), nullptr, checksumType);
}

}  // namespace Ulmara::sim

namespace Ulmara::sim {

// A loop inside the anchors' floor plan, each tag on its own, corners rounded.
Scene::Point Scene::SiteTagPosition(unsigned tag, double t) const {
  // Needs a configured site with at least one anchor, since the bounds start from the first.
  const Site& site = *site_.site;
  double minX = site.anchors[0].x, maxX = minX, minY = site.anchors[0].y, maxY = minY;
  for (const auto& a : site.anchors) {
    minX = std::min(minX, a.x), maxX = std::max(maxX, a.x);
    minY = std::min(minY, a.y), maxY = std::max(maxY, a.y);
  }
  const double cx = (minX + maxX) / 2, cy = (minY + maxY) / 2;
  // Tags 0, 1 and 2 run on loops of 70, 55 and 40 % of the floor plan; tag 3 shares the size of
  // tag 0 and differs by its starting point.
  const double shrink = 0.7 - 0.15 * (tag % 3);
  // Half the loop's width and height, at least 1 m each, so anchors standing in one line still
  // give a loop with some area. A 20 by 10 m plan gives tag 0 hx = 7 and hy = 3.5.
  const double hx = std::max((maxX - minX) / 2 * shrink, 1.0), hy = std::max((maxY - minY) / 2 * shrink, 1.0);
  // With a radius of 0.3 times the shorter half, the straight sides keep a positive length. In the
  // example r is 1.05, sx 11.9 and sy 4.9.
  const double r = 0.3 * std::min(hx, hy);
  const double sx = 2 * (hx - r), sy = 2 * (hy - r), arc = std::numbers::pi * r / 2;
  // Counter-clockwise: bottom side, corner, right side, corner, top, corner, left, corner.
  struct Piece {
    double length, x0, y0, dx, dy;  // a side: start and direction
    double cx, cy, a0;              // a corner: centre and start angle
    bool corner;
  };
  // Coordinates are relative to the loop's centre. Each piece must start where the one before
  // ends, because the walk below uses up the distance in this order.
  const Piece pieces[8] = {
      {sx, -hx + r, -hy, 1, 0, 0, 0, 0, false},
      {arc, 0, 0, 0, 0, hx - r, -hy + r, -std::numbers::pi / 2, true},
      {sy, hx, -hy + r, 0, 1, 0, 0, 0, false},
      {arc, 0, 0, 0, 0, hx - r, hy - r, 0, true},
      {sx, hx - r, hy, -1, 0, 0, 0, 0, false},
      {arc, 0, 0, 0, 0, -hx + r, hy - r, std::numbers::pi / 2, true},
      {sy, -hx, hy - r, 0, -1, 0, 0, 0, false},
      {arc, 0, 0, 0, 0, -hx + r, -hy + r, std::numbers::pi, true},
  };
  // Distance along the loop: 1.5 m/s, with each tag 5 m ahead of the one before, wrapped at the
  // perimeter of four sides and four quarter circles.
  double s = std::fmod(1.5 * t + 5.0 * tag, 2 * (sx + sy) + 4 * arc);
  double x = 0, y = 0;
  for (const Piece& piece : pieces) {
    // Whole pieces are taken off until the rest lies within one. With s = 12.5 and sx = 11.9, 0.6
    // m remain for the first corner, an angle of 0.6 / 1.05 = 0.57 rad.
    if (s > piece.length) {
      s -= piece.length;
      continue;
    }
    if (piece.corner) {
      x = piece.cx + r * std::cos(piece.a0 + s / r), y = piece.cy + r * std::sin(piece.a0 + s / r);
    } else {
      x = piece.x0 + piece.dx * s, y = piece.y0 + piece.dy * s;
    }
    break;
  }
  // A configured height applies to all tags, even when it is 0; otherwise they move at 1.0, 1.2 or
  // 1.4 m.
  const double z = site.tagHeight ? *site.tagHeight : 1.0 + 0.2 * (tag % 3);
  return {cx + x, cy + y, z};
}

uint16_t Scene::SiteRadioSpacingMm() const {
  // Half a wavelength, rounded down to whole millimetres: 23 at 6.4896 GHz. Rounding down keeps
  // the phase difference between the radios within half a turn, so it stands for a single angle.
  return static_cast<uint16_t>(std::floor(kSpeedOfLight / site_.site->carrierHz / 2 * 1000));
}

void Scene::AppendSiteRound(std::vector<uint8_t>& out, double t, uint8_t checksumType) {
  const Site& site = *site_.site;
  // The distributions are made anew for each round, so no spare normal value carries over and rng_
  // alone holds the random state.
  std::normal_distribution<double> gauss(0, 1);
  std::uniform_real_distribution<double> uniform(0, 1);
  const auto dateTime = static_cast<uint32_t>((wallBase_ + static_cast<uint64_t>(t * 1000)) / 1000);
  // Radians of phase per metre of path, about 136 at 6.4896 GHz.
  const double k = 2 * std::numbers::pi * site.carrierHz / kSpeedOfLight;
  const uint16_t spacing = SiteRadioSpacingMm();
  // Extra path in metres for a blocked line of sight. One draw decides whether there is any, a
  // second its size: limits of 0.5 and 2.5 with a draw of 0.25 give 1.0 m.
  auto late = [&] {
    return uniform(rng_) < site_.nlosFraction ? site_.nlosMin + (site_.nlosMax - site_.nlosMin) * uniform(rng_) : 0.0;
  };
  for (unsigned tag = 0; tag < kTags; ++tag) {
    // The tag's frames in this round and its truth record carry this id, so they can be matched;
    // it goes up even if dropout removes every frame.
    const uint32_t rangingId = ++rangingId_[tag];
    const Point p = SiteTagPosition(tag, t);
    if (writesTruth_) site_.truth->Write(wallSeconds_ + t, tags_[tag], p.x, p.y, p.z, rangingId);
    for (const SiteAnchor& a : site.anchors) {
      const double d = std::hypot(p.x - a.x, p.y - a.y, p.z - a.z);
      for (uint32_t format : site_.formats) {
        // Phases mean nothing without knowing where the anchor faces. The skip comes before the
        // dropout draw, so such an anchor uses up no random number for this format.
        if (format == 2 && !a.bearing) continue;
        if (uniform(rng_) < site_.dropout) continue;
        uint8_t buf[64];
        Writer w{buf};
        w.U32(format);
        w.Mac(a.id);
        w.Mac(tags_[tag]);
        if (format == 0) {
          // Noise or a negative bias can push a short distance below zero, which the unsigned time
          // of flight cannot hold.
          const double range = std::max(0.0, d + a.rangeBias + site_.noise * gauss(rng_) + late());
          w.U32(TimeOfFlight(range));
          w.U32(rangingId);
          w.U32(dateTime);
          w.U16(static_cast<uint16_t>(3000 + 10 * tag));
          w.U32(kFirmware);
        } else if (format == 1) {
          // No floor is needed here: a path below zero merely moves the arrival earlier, and the
          // 40-bit mask wraps the result.
          const double path = d + a.rangeBias + site_.noise * gauss(rng_) + late();
          const auto toa = static_cast<uint64_t>(std::llround((t + path / kSpeedOfLight) / kTimeUnit)) & 0xFFFFFFFFFFull;
          w.U64(toa);
          w.U32(rangingId);
          w.U32(dateTime);
          w.U16(static_cast<uint16_t>(3000 + 10 * tag));
          w.U32(kFirmware);
          w.Mac(site.anchors[0].id);  // the anchors synchronise to the first
          w.U16(static_cast<uint16_t>(ReceivePower(d)));
        } else {
          // Each radio's phase grows with its own path; radio B sits to the
          // right of radio A, seen from the anchor looking along its bearing.
          const double b = *a.bearing * std::numbers::pi / 180, half = spacing / 2000.0;
          // Uses the exact path to each radio instead of the plane-wave formula in AppendRanging.
          // Each call draws its own noise, so the error does not cancel in the difference.
          auto phase = [&](double rx, double ry) {
            const double v = k * std::hypot(p.x - rx, p.y - ry, p.z - a.z) + site_.phaseNoise * gauss(rng_);
            const double wrapped = std::remainder(v, 2 * std::numbers::pi);
            return static_cast<int8_t>(std::clamp<long>(std::lround(wrapped * 128 / std::numbers::pi), -128, 127));
          };
          // Drops by 8 per metre: 10 m gives 320. Beyond about 50 m it turns negative, so a reader
          // must take the field as signed.
          w.U16(static_cast<uint16_t>(static_cast<int16_t>(400 - static_cast<int>(d * 8))));
          // For bearing 0 the anchor looks along +x; radio A then sits at larger y and radio B at
          // smaller y, each half the spacing from the anchor's position.
          w.U8(static_cast<uint8_t>(phase(a.x - half * std::sin(b), a.y + half * std::cos(b))));
          w.U16(static_cast<uint16_t>(static_cast<int16_t>(395 - static_cast<int>(d * 8))));
          w.U8(static_cast<uint8_t>(phase(a.x + half * std::sin(b), a.y - half * std::cos(b))));
          // The same spacing that placed the two radios is sent along, since a reader needs it to
          // turn the phase difference into an angle.
          w.U16(spacing);
          w.U32(rangingId);
          w.U32(dateTime);
          w.U16(static_cast<uint16_t>(3000 + 10 * tag));
          w.U32(kFirmware);
          w.U16(static_cast<uint16_t>(ReceivePower(d)));
          w.U8(1);  // antenna type
        }
        AppendFrame(out, 0xD000, std::span<const uint8_t>(buf, static_cast<size_t>(w.p - buf)), nullptr, checksumType);
      }
    }
  }
}

}  // namespace Ulmara::sim
