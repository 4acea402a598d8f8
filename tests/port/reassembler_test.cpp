// The reassembler: frames cut from a byte stream by flags byte and length
// field alone, the two gap rules on an injected tick, and equivalence of the
// bulk-copying machine with the per-byte one on arbitrary streams and splits.
#include <gtest/gtest.h>

#include <algorithm>
#include <random>
#include <vector>

#include "port/reassembler.hpp"
#include "port/transport.hpp"

namespace Ulmara {
namespace {

using Bytes = std::vector<uint8_t>;

uint32_t g_now = 0;
uint32_t FakeTick() { return g_now; }

struct Delivered {
  Bytes bytes;  // the buffer handed over, as far as it is defined
  uint32_t length;
  friend bool operator==(const Delivered&, const Delivered&) = default;
};

/// Records what the reassembler hands to RxFrame instead of checking it.
class RecordingSink : public IFrameSink {
 public:
  void RxFrame(const uint8_t* frame, uint32_t length) override {
    // The buffer holds the stated length, but never fewer than the bytes a
    // frame needs before it can complete (4 direct, 28 relayed).
    const uint32_t earliest = (frame[0] & 0x10) ? 28 : 4;
    frames.push_back({Bytes(frame, frame + std::max(length, earliest)), length});
  }
  /// Received bytes as one block, the TCP discipline of the gap rule.
  void Feed(const Bytes& b) { reassembler_.RxBlock(b.data(), static_cast<uint32_t>(b.size()), *this); }
  CReassembler& Reassembler() { return reassembler_; }
  std::vector<Delivered> frames;

 private:
  CReassembler reassembler_{&FakeTick};
};

class Reassembler : public ::testing::Test {
 protected:
  void SetUp() override { g_now = 1000; }
  void Feed(const Bytes& b) { port.Feed(b); }
  RecordingSink port;
};

Bytes Frame(uint16_t length, uint8_t fill = 0xAB) {
  Bytes f(length, fill);
  f[0] = 0x00;
  f[1] = static_cast<uint8_t>(length);
  f[2] = static_cast<uint8_t>(length >> 8);
  return f;
}

Bytes Concat(Bytes a, const Bytes& b) {
  a.insert(a.end(), b.begin(), b.end());
  return a;
}

TEST_F(Reassembler, TwoFramesInOneBlockInOrder) {
  const Bytes a = {0x00, 0x05, 0x00, 0x01, 0x80};
  const Bytes b = {0x00, 0x07, 0x00, 0x06, 0x80, 0x00, 0x01};
  Feed(Concat(a, b));
  ASSERT_EQ(port.frames.size(), 2u);
  EXPECT_EQ(port.frames[0], (Delivered{a, 5}));
  EXPECT_EQ(port.frames[1], (Delivered{b, 7}));
  EXPECT_EQ(port.Reassembler().State(), CReassembler::RXS_Flags);
}

TEST_F(Reassembler, OneByteBlocksTenMillisecondsApart) {
  const Bytes f = Frame(300);
  for (size_t i = 0; i < f.size(); ++i) {
    Feed({f[i]});
    EXPECT_EQ(port.frames.size(), i + 1 == f.size() ? 1u : 0u) << "after byte " << i + 1;
    g_now += 10;
  }
  ASSERT_EQ(port.frames.size(), 1u);
  EXPECT_EQ(port.frames[0], (Delivered{f, 300}));
}

TEST_F(Reassembler, LargestFrameWholeAndInReadSizedBlocks) {
  Bytes f = Frame(65535);
  for (size_t i = 3; i < f.size(); ++i) f[i] = static_cast<uint8_t>(i * 7);
  Feed(f);
  for (size_t at = 0; at < f.size(); at += 1800) Feed(Bytes(f.begin() + at, f.begin() + std::min(f.size(), at + 1800)));
  ASSERT_EQ(port.frames.size(), 2u);
  EXPECT_EQ(port.frames[0], (Delivered{f, 65535}));
  EXPECT_EQ(port.frames[1], (Delivered{f, 65535}));
}

// A length field below the header size completes the frame at the 4th byte
// with its own value; the next byte starts the next frame.
TEST_F(Reassembler, ShortLengthFieldsCompleteAtTheFourthByte) {
  for (uint8_t stated : {0, 1, 2, 3, 4}) {
    port.frames.clear();
    const Bytes tiny = {0x00, stated, 0x00, 0xEE};
    const Bytes next = {0x00, 0x05, 0x00, 0x01, 0x80};
    Feed(Bytes(tiny.begin(), tiny.end() - 1));
    EXPECT_TRUE(port.frames.empty());
    Feed(Concat({tiny.back()}, next));
    ASSERT_EQ(port.frames.size(), 2u) << "length " << int(stated);
    EXPECT_EQ(port.frames[0], (Delivered{tiny, stated}));
    EXPECT_EQ(port.frames[1], (Delivered{next, 5}));
  }
}

TEST_F(Reassembler, DirectFrameCompleteAfterItsFifthByte) {
  const Bytes f = {0x00, 0x05, 0x00, 0x01, 0x80};
  Feed(Bytes(f.begin(), f.begin() + 4));
  EXPECT_TRUE(port.frames.empty());
  Feed({f[4]});
  ASSERT_EQ(port.frames.size(), 1u);
  EXPECT_EQ(port.frames[0], (Delivered{f, 5}));
}

// The relay header is read whole before the length field, so a relay frame
// never completes before its 28th byte, whatever the length says.
TEST_F(Reassembler, RelayFramesCompleteAtTwentyEightAtTheEarliest) {
  for (uint8_t stated : {0, 5, 27, 28, 29}) {
    port.frames.clear();
    Bytes f(std::max<size_t>(28, stated), 0x5A);
    f[0] = 0x10;
    f[25] = stated;
    f[26] = 0x00;
    Feed(Bytes(f.begin(), f.begin() + 27));
    EXPECT_TRUE(port.frames.empty()) << "length " << int(stated);
    Feed(Bytes(f.begin() + 27, f.end()));
    ASSERT_EQ(port.frames.size(), 1u) << "length " << int(stated);
    EXPECT_EQ(port.frames[0].length, stated);
    EXPECT_EQ(port.frames[0].bytes, f);
  }
}

// Only bit 4 of the flags matters to the reassembler.
TEST_F(Reassembler, FlagBitsOtherThanRelayAreIgnored) {
  Feed({0xEF, 0x06, 0x00, 1, 2, 3});
  ASSERT_EQ(port.frames.size(), 1u);
  EXPECT_EQ(port.frames[0].length, 6u);
}

struct GapCase {
  uint32_t start;  // tick of the first block
  uint32_t pause;  // ticks until the second block
  bool resets;
};

class BlockGap : public Reassembler, public ::testing::WithParamInterface<GapCase> {};

// The first block leaves a frame half done; the second block holds a whole
// frame of its own. After a reset only that frame arrives; without one its
// bytes complete the first frame.
TEST_P(BlockGap, PartialFrameDroppedOnlyAfterMoreThan500ms) {
  const GapCase c = GetParam();
  g_now = c.start;
  const Bytes first = Frame(8, 0x11);
  const Bytes second = Frame(5, 0x22);
  Feed(Bytes(first.begin(), first.begin() + 3));
  g_now = c.start + c.pause;  // wraps modulo 2^32
  Feed(second);
  ASSERT_EQ(port.frames.size(), 1u);
  if (c.resets) {
    EXPECT_EQ(port.frames[0], (Delivered{second, 5}));
  } else {
    EXPECT_EQ(port.frames[0].length, 8u);
    EXPECT_EQ(port.frames[0].bytes, Concat(Bytes(first.begin(), first.begin() + 3), second));
  }
}

INSTANTIATE_TEST_SUITE_P(Ticks, BlockGap,
                         ::testing::Values(GapCase{1000, 499, false}, GapCase{1000, 500, false},
                                           GapCase{1000, 501, true}, GapCase{1000, 100000, true},
                                           // The tick wraps between the blocks.
                                           GapCase{0xFFFFFF00u, 500, false}, GapCase{0xFFFFFF00u, 501, true},
                                           GapCase{0xFFFFFFFFu, 1, false}, GapCase{0xFFFFFFFFu, 502, true}));

// The gap counts from the end of the previous block; an empty block refreshes it.
TEST_F(Reassembler, EmptyBlockRefreshesTheActivityTime) {
  const Bytes f = Frame(6, 0x33);
  Feed(Bytes(f.begin(), f.begin() + 2));
  g_now += 400;
  Feed({});
  g_now += 400;
  Feed(Bytes(f.begin() + 2, f.end()));
  ASSERT_EQ(port.frames.size(), 1u);
  EXPECT_EQ(port.frames[0], (Delivered{f, 6}));
}

// A pause never matters between frames, only inside one.
TEST_F(Reassembler, PauseBetweenFramesLosesNothing) {
  const Bytes f = Frame(6, 0x44);
  Feed(f);
  g_now += 5000;
  Feed(f);
  EXPECT_EQ(port.frames.size(), 2u);
}

TEST_F(Reassembler, SerialGapIs100ms) {
  const Bytes first = Frame(8, 0x11);
  const Bytes second = Frame(5, 0x22);
  for (uint32_t pause : {100u, 101u}) {
    port.frames.clear();
    port.Reassembler().Clear();
    g_now = 0xFFFFFFC0u;  // wraps during the pause
    port.Reassembler().RxBlock(first.data(), 3, port, CReassembler::kSerialGapMs);
    g_now += pause;
    port.Reassembler().RxBlock(second.data(), static_cast<uint32_t>(second.size()), port, CReassembler::kSerialGapMs);
    ASSERT_EQ(port.frames.size(), 1u) << "pause " << pause;
    EXPECT_EQ(port.frames[0].length, pause > 100 ? 5u : 8u) << "pause " << pause;
  }
}

// Serial bytes refresh the activity time as they come: a frame trickling in
// 60 ms apart is never abandoned.
TEST_F(Reassembler, SerialTrickleIsKept) {
  const Bytes f = Frame(10, 0x55);
  for (uint8_t b : f) {
    port.Reassembler().RxBlock(&b, 1, port, CReassembler::kSerialGapMs);
    g_now += 60;
  }
  ASSERT_EQ(port.frames.size(), 1u);
  EXPECT_EQ(port.frames[0], (Delivered{f, 10}));
}

// A frame split over blocks is held in a buffer sized for it; after a large
// one the buffer goes back to a small size, so an idle port holds little.
TEST_F(Reassembler, BufferGrowsForALargeSplitFrameAndShrinksAfterIt) {
  const Bytes big = Frame(60000, 0x77);
  Feed(Bytes(big.begin(), big.begin() + 1000));
  EXPECT_GE(port.Reassembler().Capacity(), 60000u);
  Feed(Bytes(big.begin() + 1000, big.end()));
  ASSERT_EQ(port.frames.size(), 1u);
  EXPECT_EQ(port.frames[0], (Delivered{big, 60000}));
  EXPECT_LE(port.Reassembler().Capacity(), CReassembler::kKeptBytes);
  // Frames that lie whole inside a block take no buffer at all.
  Feed(Concat(Frame(300), Frame(40)));
  EXPECT_EQ(port.Reassembler().Capacity(), 0u);
}

// Around the size from which the buffer is whole pages from the system, a
// frame split over blocks arrives whole, byte for byte: fed in small blocks
// (the buffer grows from the heap into pages, keeping what it held) and read
// straight into its buffer, twice in a row (the pages given back are not used again).
TEST_F(Reassembler, FramesAroundThePagedSizeArriveWhole) {
  for (uint32_t length : {CReassembler::kPagedBytes - 1, CReassembler::kPagedBytes, CReassembler::kPagedBytes + 1,
                          65535u}) {
    Bytes f = Frame(static_cast<uint16_t>(length));
    for (uint32_t i = 3; i < length; ++i) f[i] = static_cast<uint8_t>(i * 7 + i / 256);
    for (bool direct : {false, true}) {
      port.frames.clear();
      for (int pass = 0; pass < 2; ++pass) {
        Feed(Bytes(f.begin(), f.begin() + 1));
        Feed(Bytes(f.begin() + 1, f.begin() + 2));
        Feed(Bytes(f.begin() + 2, f.begin() + 700));
        uint32_t at = 700;
        while (at < length) {
          uint32_t room = 0;
          uint8_t* into = direct ? port.Reassembler().PendingRoom(room) : nullptr;
          const uint32_t n = std::min(length - at, 4093u);
          if (into != nullptr) {
            ASSERT_EQ(room, length - at);
            std::copy(f.begin() + at, f.begin() + at + n, into);
            port.Reassembler().RxStored(n, port);
          } else {
            ASSERT_FALSE(direct) << "no room for the rest of a pending frame of " << length;
            Feed(Bytes(f.begin() + at, f.begin() + at + n));
          }
          at += n;
        }
        EXPECT_LE(port.Reassembler().Capacity(), CReassembler::kKeptBytes) << length;
      }
      ASSERT_EQ(port.frames.size(), 2u) << length << (direct ? " direct" : " fed");
      for (const Delivered& d : port.frames) EXPECT_TRUE(d == (Delivered{f, length})) << length;
    }
  }
}

// Bytes read straight into a pending frame's buffer follow the gap rule as
// any block does: after too long a pause they start the stream afresh.
TEST_F(Reassembler, DirectReadAfterTheGapStartsAfresh) {
  const Bytes first = Frame(3000, 0x11);
  const Bytes second = Frame(2500, 0x22);
  for (uint32_t pause : {500u, 501u}) {
    port.frames.clear();
    port.Reassembler().Clear();
    Feed(Bytes(first.begin(), first.begin() + 10));
    uint32_t room = 0;
    uint8_t* into = port.Reassembler().PendingRoom(room);
    ASSERT_NE(into, nullptr);
    ASSERT_EQ(room, 2990u);
    g_now += pause;
    std::copy(second.begin(), second.end(), into);  // the next frame arrives whole
    port.Reassembler().RxStored(static_cast<uint32_t>(second.size()), port);
    if (pause == 501) {
      ASSERT_EQ(port.frames.size(), 1u);
      EXPECT_EQ(port.frames[0], (Delivered{second, 2500}));
      EXPECT_EQ(port.Reassembler().State(), CReassembler::RXS_Flags);
    } else {
      EXPECT_TRUE(port.frames.empty());  // still filling the first frame
      EXPECT_EQ(port.Reassembler().Count(), 2510u);
    }
  }
}

// ---- The per-byte machine, as the reference the bulk copies must match ----

class ByteMachine {
 public:
  std::vector<Delivered> frames;
  void Feed(const Bytes& block) {
    for (uint8_t b : block) Step(b);
  }

 private:
  void Step(uint8_t b) {
    buffer_.push_back(b);
    switch (state_) {
      case 0:
        state_ = (b & 0x10) ? 1 : 2;
        break;
      case 1:
        if (++step_ == 24) {
          step_ = 0;
          state_ = 2;
        }
        break;
      case 2:
        length_ |= static_cast<uint32_t>(b) << (8 * step_);
        if (++step_ == 2) state_ = 3;
        break;
      default:
        state_ = 4;
        if (buffer_.size() >= length_) {
          frames.push_back({buffer_, length_});
          buffer_.clear();
          state_ = step_ = 0;
          length_ = 0;
        }
    }
  }
  int state_ = 0;
  uint32_t step_ = 0;
  uint32_t length_ = 0;
  Bytes buffer_;
};

TEST_F(Reassembler, BulkCopiesAndDirectReadsBehaveLikeThePerByteMachine) {
  std::mt19937 rng(7);
  for (int round = 0; round < 40; ++round) {
    // A stream of plausible frames (direct and relayed, lengths small and
    // too small) with stray bytes in between, then cut at random points.
    Bytes stream;
    while (stream.size() < 20000) {
      const bool relay = rng() % 3 == 0;
      const uint32_t length = rng() % 5 == 0 ? rng() % 40 : rng() % 700;
      Bytes f(std::max<uint32_t>(length, relay ? 28 : 4));
      for (auto& b : f) b = static_cast<uint8_t>(rng());
      f[0] = static_cast<uint8_t>((rng() & 0xEF) | (relay ? 0x10 : 0));
      f[relay ? 25 : 1] = static_cast<uint8_t>(length);
      f[relay ? 26 : 2] = static_cast<uint8_t>(length >> 8);
      stream.insert(stream.end(), f.begin(), f.end());
      if (rng() % 10 == 0) stream.push_back(static_cast<uint8_t>(rng()));
    }
    ByteMachine reference;
    reference.Feed(stream);
    port.frames.clear();
    port.Reassembler().Clear();
    for (size_t at = 0; at < stream.size();) {
      size_t take = std::min<size_t>(stream.size() - at, rng() % 4 == 0 ? 1 + rng() % 3 : 1 + rng() % 2000);
      // Half the time the rest of a pending frame is read into its own
      // buffer, as a socket reader does; that must change nothing.
      uint32_t room = 0;
      if (uint8_t* into = port.Reassembler().PendingRoom(room); into != nullptr && rng() % 2 == 0) {
        take = std::min<size_t>(take, room);
        std::copy(stream.begin() + at, stream.begin() + at + take, into);
        port.Reassembler().RxStored(static_cast<uint32_t>(take), port);
      } else {
        Feed(Bytes(stream.begin() + at, stream.begin() + at + take));
      }
      at += take;
    }
    ASSERT_EQ(port.frames.size(), reference.frames.size()) << "round " << round;
    for (size_t i = 0; i < port.frames.size(); ++i)
      ASSERT_EQ(port.frames[i], reference.frames[i]) << "round " << round << " frame " << i;
  }
}

}  // namespace
}  // namespace Ulmara
