// Every command wrapper and result adapter, end to end over loopback TCP
// against a scripted device: the frame each wrapper puts on the wire, direct
// and relayed, and the public values each adapter hands to its callback.
#include <gtest/gtest.h>

#include <functional>
#include <memory>
#include <tuple>
#include <utility>

#include "peer.hpp"
#include "samples.hpp"

using namespace Ulmara;
using namespace ulmara_test;

namespace {

// These objects must stay in this order: the relays take pointers to the addresses, and objects at
// namespace scope in one file are initialised in order of definition. The command relay and the
// answer relay share no address, so a callback handed the relay of its own request fails the
// comparison.
const tMAC64 kSource = Mac(0x10), kRelay = Mac(0x20), kDestination = Mac(0x30);
const tRelay kCommandRelay(&kSource, &kRelay, &kDestination);
const tMAC64 kAnswerA = Mac(0x50), kAnswerB = Mac(0x60), kAnswerC = Mac(0x70);
const tRelay kAnswerRelay(&kAnswerA, &kAnswerB, &kAnswerC);

class Connected : public ::testing::Test {
 protected:
  // The error starts at -1 so that the later 0 is known to come from the call. The connection is
  // accepted only after ConnectNodeEx has returned, so connecting must not wait for a word from
  // the device. A failed ASSERT here makes gtest skip the test body, which is why tests use device
  // without a null check.
  void SetUp() override {
    tCommunicationConfig config = peer.Config();
    int32_t error = -1;
    ASSERT_EQ(rtls.ConnectNodeEx(&config, error), TVLEC_NoError);
    ASSERT_EQ(error, 0);
    device = peer.Accept();
    ASSERT_NE(device, nullptr);
  }

  // Members go in reverse order: the device's end of the connection, then rtls, then the peer. The
  // locals of a test body go before all three, while callbacks that captured them by reference
  // stay registered in rtls. A test must therefore take the answers it provokes before it returns.
  ScriptedPeer peer;
  Ulmarion rtls;
  std::unique_ptr<Connection> device;
};

// An empty tag that carries a list of field kinds as a type, so CheckRow can deduce two separate
// packs, request and answer, from two ordinary arguments.
template <class... K>
struct Kinds {};
// Swallows the leading void. ULMARA_KIND writes a comma before each kind, so a command with fields
// A and B expands to KindList<void, A, B>, and one without fields to KindList<void>, which is
// still valid and gives Kinds<>.
template <class Void, class... K>
struct KindList {
  using type = Kinds<K...>;
};

/// Samples for the fields K..., seeded base, base + 1, ...
template <class... K, size_t... I>
std::tuple<typename Sample<K>::Value...> MakeSamples(uint8_t base, std::index_sequence<I...>) {
  // With base 20 and three fields the seeds are 20, 21 and 22. Neighbouring fields thus get
  // different seeds, which helps to show two of them swapped.
  return {Sample<K>::Make(static_cast<uint8_t>(base + I))...};
}
template <class... K>
std::tuple<typename Sample<K>::Value...> MakeSamples(uint8_t base) {
  return MakeSamples<K...>(base, std::index_sequence_for<K...>{});
}

/// One row of the command table: request frame, then answer and callback values.
template <class... Req, class... Rsp, class Call, class Set>
void CheckRow(Ulmarion& rtls, Connection& device, const char* name, uint16_t id, bool relayed, Kinds<Req...>,
              Kinds<Rsp...>, Call call, Set set) {
  // The rows share this one function, so without the trace a failure would not tell which command,
  // or which of the two passes, it belongs to.
  SCOPED_TRACE(std::string(name) + (relayed ? " relayed" : " direct"));
  const tRelay* relay = relayed ? &kCommandRelay : nullptr;
  // Request seeds count from 1 and answer seeds from 20, so the first request field and the first
  // answer field are built from different seeds.
  const auto request = MakeSamples<Req...>(1);
  Bytes payload;
  // A fold over the comma operator runs strictly left to right, so the payload bytes are appended
  // in the order in which the table lists the fields.
  std::apply([&](const auto&... v) { (Sample<Req>::PutRequest(payload, v), ...); }, request);

  using Values = std::tuple<Ulmarion*, std::optional<tRelay>, tTVLResultFlag, typename Rsp::Pub...>;
  // The box is shared with the callback, which holds its own reference. If the ASSERT further down
  // leaves early, the handler is still registered in rtls, and a late answer then finds a living
  // mailbox instead of a dead local.
  auto box = std::make_shared<Mailbox<Values>>();
  set(rtls, [box](Ulmarion* p, std::optional<tRelay> r, tTVLResultFlag f, typename Rsp::Pub... v) {
    box->Put(Values{p, std::move(r), f, std::move(v)...});
  });

  // The handler was set before this call. The sample tuple is unpacked into the wrapper's
  // arguments with the relay pointer last, and a null pointer means a direct command.
  EXPECT_EQ(std::apply([&](const auto&... v) { return call(rtls, Sample<Req>::Arg(v)..., relay); }, request),
            TVLEC_NoError);
  EXPECT_EQ(device.ReadFrame(), Frame(id, payload, relay));

  const auto answer = MakeSamples<Rsp...>(20);
  Bytes data;
  std::apply([&](const auto&... v) { (Sample<Rsp>::PutAnswer(data, v), ...); }, answer);
  const tRelay* answerRelay = relayed ? &kAnswerRelay : nullptr;
  // An answer carries the id of its request with the top bit set: 0x0006 is answered by 0x8006.
  // The cast is needed because the OR is computed as int.
  device.Send(Answer(static_cast<uint16_t>(id | 0x8000), TVLRF_NoError, data, answerRelay));

  // An empty optional means that no callback came. The ASSERT keeps the dereference below from
  // running on it.
  const std::optional<Values> got = box->Take();
  ASSERT_TRUE(got.has_value()) << "no callback";
  // Besides the field values this checks that the callback got the very object that sent the
  // command, and that a direct answer arrives with no relay at all rather than with one of zeros.
  const Values expected = std::apply(
      [&](const auto&... v) {
        return Values{&rtls, relayed ? std::optional<tRelay>(kAnswerRelay) : std::nullopt, TVLRF_NoError,
                      Sample<Rsp>::Expected(v)...};
      },
      answer);
  // A mismatch shows up as a false comparison together with the trace; the differing field is not
  // printed.
  EXPECT_TRUE(*got == expected);
  set(rtls, nullptr);
}

// Each command has its own kinds and so its own instantiation of CheckRow. The std::function hides
// that difference and lets them all sit in one vector.
struct Row {
  const char* name;
  std::function<void(Ulmarion&, Connection&, bool relayed)> check;
};

// The rows come from including commands.def with ULMARA_COMMAND defined as a row, so a command
// added there is tested without an edit here, as long as its kinds have a Sample. The table name
// must equal the method name and end the name of its SetResultHandler and delegate. Decoder and
// MinLen are accepted but not used in a row.
const std::vector<Row>& CommandRows() {
  static const std::vector<Row> rows = {
#define ULMARA_KIND(K, n) , ::Ulmara::kinds::K
#define ULMARA_COMMAND(Name, CmdId, Decoder, MinLen, Req, Rsp)                                                    \
  {#Name, [](Ulmarion& rtls, Connection& device, bool relayed) {                                                \
     CheckRow(                                                                                                    \
         rtls, device, #Name, CmdId, relayed, KindList<void ULMARA_FIELDS(ULMARA_KIND, Req)>::type{},           \
         KindList<void ULMARA_FIELDS(ULMARA_KIND, Rsp)>::type{},                                                  \
         [](Ulmarion& u, auto... args) { return u.Name(args...); },                                               \
         [](Ulmarion& u, tDelegateResultHandler##Name cb) { u.SetResultHandler##Name(std::move(cb)); });          \
   }},
#include "ulmara/commands.def"
#undef ULMARA_KIND
  };
  return rows;
}

TEST_F(Connected, EveryTableCommandSendsItsFrameAndDeliversItsAnswer) {
  // An empty table would let the loops below run zero times and the test pass.
  ASSERT_FALSE(CommandRows().empty());
  // Both passes use one connection, so a check has to read the frame it caused before the next row
  // starts. An ASSERT that fails inside a check leaves only that check, and the loop goes on.
  for (bool relayed : {false, true})
    for (const Row& row : CommandRows()) row.check(rtls, *device, relayed);
}

// A clock read, byte for byte.
TEST_F(Connected, GetTimeIsFiveBytesAndItsAnswerCarriesTheTime) {
  Mailbox<std::tuple<Ulmarion*, bool, tTVLResultFlag, uint32_t>> box;
  rtls.SetResultHandlerGetTime([&](Ulmarion* p, std::optional<tRelay> r, tTVLResultFlag f, uint32_t t) {
    box.Put({p, r.has_value(), f, t});
  });
  EXPECT_EQ(rtls.GetTime(), TVLEC_NoError);
  // Bytes 1 and 2 hold the length of the whole frame, low byte first, here 5; bytes 3 and 4 hold
  // the id 0x0006. Literal bytes keep this test independent of the Frame helper that the table
  // test relies on.
  EXPECT_EQ(device->ReadFrame(), (Bytes{0x00, 0x05, 0x00, 0x06, 0x00}));
  // Length 10, id 0x8006, a zero result flag, then the four bytes of 0x12345678 with the lowest
  // first.
  device->Send({0x00, 0x0A, 0x00, 0x06, 0x80, 0x00, 0x78, 0x56, 0x34, 0x12});
  auto got = box.Take();
  ASSERT_TRUE(got);
  EXPECT_EQ(*got, std::make_tuple(&rtls, false, TVLRF_NoError, 0x12345678u));

  // A short answer: the flag becomes a parameter error, the value its default.
  device->Send(Answer(0x8006, TVLRF_NoError, {0x01, 0x02}));
  got = box.Take();
  ASSERT_TRUE(got);
  EXPECT_EQ(*got, std::make_tuple(&rtls, false, TVLRF_ParameterError, 0u));
}

// A tRelay of three zero addresses still sends a relay header.
TEST_F(Connected, ZeroRelayIsSentAsAHeaderOfZeros) {
  const tRelay zero;
  EXPECT_EQ(rtls.Reboot(&zero), TVLEC_NoError);
  // The pointer decides whether there is a relay, not the addresses behind it. The same command
  // without a relay is expected as Frame(0x000B, {}) elsewhere in this file.
  EXPECT_EQ(device->ReadFrame(), Frame(0x000B, {}, &zero));
}

TEST_F(Connected, CustomCommandSendsTheCallersIdAndGetsEveryUnownedAnswer) {
  Mailbox<std::tuple<std::optional<tRelay>, uint16_t, Bytes>> box;
  rtls.SetResultHandlerCustomCommand([&](Ulmarion* p, std::optional<tRelay> r, uint16_t id, Bytes data) {
    EXPECT_EQ(p, &rtls);
    box.Put({r, id, data});
  });
  const Bytes data{0xAA, 0xBB, 0xCC};
  // The caller's id goes out unchanged. The second call shows that empty data is accepted and that
  // the relay works as for other commands.
  EXPECT_EQ(rtls.CustomCommand(0x4321, data), TVLEC_NoError);
  EXPECT_EQ(device->ReadFrame(), Frame(0x4321, data));
  EXPECT_EQ(rtls.CustomCommand(0x0102, {}, &kCommandRelay), TVLEC_NoError);
  EXPECT_EQ(device->ReadFrame(), Frame(0x0102, {}, &kCommandRelay));

  // An id no command owns: everything behind the id, no result flag.
  device->Send(Frame(0xC321, {0x00, 0x11, 0x22}, &kAnswerRelay));
  auto got = box.Take();
  ASSERT_TRUE(got);
  EXPECT_EQ(*got, std::make_tuple(std::optional<tRelay>(kAnswerRelay), uint16_t{0xC321}, Bytes{0x00, 0x11, 0x22}));
}

TEST_F(Connected, OpenTransponderDataChannelSendsTheAddressFirstAndHasTwoCallbacks) {
  Mailbox<std::pair<tTVLResultFlag, tDW1000Number>> sync;
  Mailbox<std::optional<tRelay>> async;
  rtls.SetResultHandlerOpenTransponderDataChannel(
      [&](Ulmarion*, std::optional<tRelay>, tTVLResultFlag f, tDW1000Number n) { sync.Put({f, n}); },
      [&](Ulmarion*, std::optional<tRelay>, tTVLResultFlag, std::optional<tRelay> t) { async.Put(t); });
  const tMAC64 tag = Mac(0x90);
  EXPECT_EQ(rtls.OpenTransponderDataChannel(DWN_DW1000B, &tag, &kCommandRelay), TVLEC_NoError);
  // The wrapper takes the number first and the address second, but the wire has them the other way
  // round.
  Bytes payload(tag.rgubMAC64().begin(), tag.rgubMAC64().end());
  payload.push_back(DWN_DW1000B);
  EXPECT_EQ(device->ReadFrame(), Frame(0x0033, payload, &kCommandRelay));

  // Two answer ids belong to this command. 0x8033 is the request id with the top bit set and goes
  // to the first callback; 0xC033, sent further down, has 0x4000 set as well and goes to the
  // second.
  device->Send(Answer(0x8033, TVLRF_NoError, {DWN_DW1000B}));
  auto s = sync.Take();
  ASSERT_TRUE(s);
  EXPECT_EQ(*s, std::make_pair(TVLRF_NoError, DWN_DW1000B));

  Bytes report;
  Sample<kinds::Transponder>::PutAnswer(report, Sample<kinds::Transponder>::Make(3));
  device->Send(Answer(0xC033, TVLRF_NoError, report));
  auto a = async.Take();
  ASSERT_TRUE(a);
  EXPECT_EQ(*a, Sample<kinds::Transponder>::Expected(Sample<kinds::Transponder>::Make(3)));
}

TEST_F(Connected, StartTxBlinkSendsTheBlinkFrameAndIsAnsweredThroughStartTx) {
  Mailbox<tDW1000Number> box;
  rtls.SetResultHandlerDW1000StartTx([&](Ulmarion*, std::optional<tRelay>, tTVLResultFlag, tDW1000Number n) { box.Put(n); });
  // The mode travels as one byte, so 0x105 arrives as 0x05 and the bits above are dropped. The
  // answer id 0xA004 is 0x2004 with the top bit set, the one DW1000StartTx listens to.
  EXPECT_EQ(rtls.DW1000StartTxBlink(DWN_DW1000A, static_cast<tChannelMode>(0x105)), TVLEC_NoError);
  EXPECT_EQ(device->ReadFrame(),
            Frame(0x2004, {DWN_DW1000A, 0x05, 0xC5, 0x00, 0x00, 0xD0, 0x55, 0x00, 0x00, 0x00, 0x00, 0x00}));
  device->Send(Answer(0xA004, TVLRF_NoError, {DWN_DW1000A}));
  auto got = box.Take();
  ASSERT_TRUE(got);
  EXPECT_EQ(*got, DWN_DW1000A);
}

// The argument checks: a refused call answers TVLEC_WrongParameters and sends
// nothing (the next frame the device reads is the marker that follows).
TEST_F(Connected, RefusedArgumentsSendNothing) {
  const Bytes four(4), six(6), eight(8), big(65536);
  const std::vector<tMAC64> table256(256);
  struct Case {
    const char* what;
    std::function<tTVLErrorCode()> call;
  };
  // The lambdas capture the buffers by reference and run only in the loop below, so the buffers
  // must outlive the list.
  const std::vector<Case> cases = {
      {"SetMACEthernet with 8 bytes", [&] { return rtls.SetMACEthernet(eight); }},
      {"SetMACDW1000A with 6 bytes", [&] { return rtls.SetMACDW1000A(six); }},
      {"SetMACAT86 absent", [&] { return rtls.SetMACAT86({}); }},
      {"SetSNTPServer absent", [&] { return rtls.SetSNTPServer({}); }},
      {"SetNetworkInformation 3-byte gateway",
       [&] { return rtls.SetNetworkInformation(four, four, std::span(four).first(3), "host", 0, 0); }},
      {"SetNetworkInformation absent host", [&] { return rtls.SetNetworkInformation(four, four, four, std::nullopt, 0, 0); }},
      {"SetSerialNumber absent", [&] { return rtls.SetSerialNumber(std::nullopt); }},
      {"SetTypeNumber absent", [&] { return rtls.SetTypeNumber(std::nullopt); }},
      {"CustomCommand 65536 bytes", [&] { return rtls.CustomCommand(1, big); }},
      {"DW1000StartTx 65536 bytes", [&] { return rtls.DW1000StartTx(DWN_DW1000A, CM_ChannelMode1, big); }},
      {"SetBackboneNodeTable 256 entries", [&] { return rtls.SetBackboneNodeTable(table256); }},
      {"OpenTransponderDataChannel absent address", [&] { return rtls.OpenTransponderDataChannel(DWN_DW1000A, nullptr); }},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(c.call(), TVLEC_WrongParameters) << c.what;
    // ReadFrame needs something to read even when the refusal worked, hence the Reboot. Should a
    // refused call send a frame after all, this case and the following ones read one frame too
    // early, so the first case reported is the one to look at.
    ASSERT_EQ(rtls.Reboot(), TVLEC_NoError);
    EXPECT_EQ(device->ReadFrame(), Frame(0x000B, {})) << c.what;
  }
}

// The limits themselves pass the facade; what the frame format cannot hold the port refuses.
TEST_F(Connected, LimitsPassTheFacade) {
  const std::vector<tMAC64> table255(255, Mac(1));
  EXPECT_EQ(rtls.SetBackboneNodeTable(table255), TVLEC_NoError);
  Bytes entries;
  for (const tMAC64& m : table255) entries.insert(entries.end(), m.rgubMAC64().begin(), m.rgubMAC64().end());
  EXPECT_EQ(device->ReadFrame(), Frame(0x0021, entries));
  EXPECT_EQ(rtls.SetBackboneNodeTable({}), TVLEC_NoError);
  EXPECT_EQ(device->ReadFrame(), Frame(0x0021, {}));

  for (auto call : {+[](Ulmarion& u) { return u.FirmwareUpdatePrepare({}); },
                    +[](Ulmarion& u) { return u.FirmwareUpdateTransmitData({}); }})
    EXPECT_EQ(call(rtls), TVLEC_NoError);
  EXPECT_EQ(device->ReadFrame(), Frame(0x0030, {}));
  EXPECT_EQ(device->ReadFrame(), Frame(0x0031, {}));
}

// A frame the 16-bit length field cannot hold is the port's refusal, not an
// argument's: TVLEC_CommandError and nothing sent, direct and relayed. Each
// variable-length command at the largest size whose frame is exactly 65535
// bytes (sent whole), and one byte more.
TEST_F(Connected, FramesOver65535BytesAreCommandErrors) {
  const Bytes four(4);
  struct Row {
    const char* command;
    size_t fixed;  // frame bytes besides the variable part, without a relay header
    std::function<tTVLErrorCode(size_t variable, const tRelay* relay)> call;
  };
  const auto data = [](size_t n) { return Bytes(n, 0xA5); };
  const auto text = [](size_t n) { return std::string(n - 1, 't'); };  // n bytes with its zero
  const std::vector<Row> rows = {
      {"CustomCommand", 5, [&](size_t n, const tRelay* r) { return rtls.CustomCommand(0x1234, data(n), r); }},
      {"FirmwareUpdatePrepare", 5, [&](size_t n, const tRelay* r) { return rtls.FirmwareUpdatePrepare(data(n), r); }},
      {"FirmwareUpdateTransmitData", 5,
       [&](size_t n, const tRelay* r) { return rtls.FirmwareUpdateTransmitData(data(n), r); }},
      {"DW1000StartTx", 7,
       [&](size_t n, const tRelay* r) { return rtls.DW1000StartTx(DWN_DW1000A, CM_ChannelMode1, data(n), r); }},
      {"SetSerialNumber", 5, [&](size_t n, const tRelay* r) { return rtls.SetSerialNumber(text(n), r); }},
      {"SetTypeNumber", 5, [&](size_t n, const tRelay* r) { return rtls.SetTypeNumber(text(n), r); }},
      {"SetNetworkInformation", 22,
       [&](size_t n, const tRelay* r) { return rtls.SetNetworkInformation(four, four, four, text(n), 0, 0, r); }},
  };
  for (const Row& row : rows) {
    for (const tRelay* relay : {static_cast<const tRelay*>(nullptr), &kCommandRelay}) {
      const size_t fits = 65535 - row.fixed - (relay != nullptr ? 24 : 0);
      for (const auto& [variable, expected] :
           {std::pair{fits, TVLEC_NoError}, std::pair{fits + 1, TVLEC_CommandError}}) {
        SCOPED_TRACE(std::string(row.command) + (relay != nullptr ? " relayed, " : " direct, ") +
                     std::to_string(variable) + " variable bytes");
        EXPECT_EQ(row.call(variable, relay), expected);
        if (expected == TVLEC_NoError) {
          const Bytes frame = device->ReadFrame();
          EXPECT_EQ(frame.size(), 65535u);
          EXPECT_EQ(frame.size() >= 1 && (frame[0] & 0x10) != 0, relay != nullptr);
        }
      }
    }
  }
  // 65535 data bytes pass the facade's check and reach the port, which
  // cannot frame them; over 65535 the argument itself is refused.
  EXPECT_EQ(rtls.CustomCommand(1, Bytes(65535)), TVLEC_CommandError);
  EXPECT_EQ(rtls.DW1000StartTx(DWN_DW1000A, CM_ChannelMode1, Bytes(65535)), TVLEC_CommandError);
  EXPECT_EQ(rtls.CustomCommand(1, Bytes(65536)), TVLEC_WrongParameters);
  EXPECT_EQ(rtls.DW1000StartTx(DWN_DW1000A, CM_ChannelMode1, Bytes(65536)), TVLEC_WrongParameters);
  // Nothing went out for the refused frames: the next frame read is this one.
  ASSERT_EQ(rtls.Reboot(), TVLEC_NoError);
  EXPECT_EQ(device->ReadFrame(), Frame(0x000B, {}));
}

TEST_F(Connected, AbsentNativeValuesArriveAsZeroArraysAndEmptyText) {
  Mailbox<std::tuple<tTVLResultFlag, Bytes, Bytes, Bytes, Bytes, std::string>> box;
  rtls.SetResultHandlerGetNetworkInformation([&](Ulmarion*, std::optional<tRelay>, tTVLResultFlag f, Bytes ip,
                                                 Bytes mask, Bytes gw, Bytes mac, std::string host, uint8_t,
                                                 uint32_t) { box.Put({f, ip, mask, gw, mac, host}); });
  // No request was sent, and the handler is called all the same. The flag stays TVLRF_Busy
  // although the data is missing, whereas the short GetTime answer, sent with TVLRF_NoError, came
  // out as a parameter error.
  device->Send(Answer(0x8001, TVLRF_Busy, {}));
  auto got = box.Take();
  ASSERT_TRUE(got);
  EXPECT_EQ(*got, std::make_tuple(TVLRF_Busy, Bytes(4), Bytes(4), Bytes(4), Bytes(6), std::string()));

  Mailbox<size_t> nodes;
  rtls.SetResultHandlerGetBackboneNodeStates(
      [&](Ulmarion*, std::optional<tRelay>, tTVLResultFlag, std::vector<tBackboneNodes> n) { nodes.Put(n.size()); });
  device->Send(Answer(0x8022, TVLRF_NoError, {0x00}));
  // An optional holding 0 means the callback ran with an empty list; an empty optional would mean
  // it never ran.
  EXPECT_EQ(nodes.Take(), std::optional<size_t>(0));
}

TEST_F(Connected, AnEmptyCallbackStopsDelivery) {
  Mailbox<uint32_t> time, hardware;
  rtls.SetResultHandlerGetTime([&](Ulmarion*, std::optional<tRelay>, tTVLResultFlag, uint32_t t) { time.Put(t); });
  rtls.SetResultHandlerGetHardwareID(
      [&](Ulmarion*, std::optional<tRelay>, tTVLResultFlag, uint32_t h) { hardware.Put(h); });
  rtls.SetResultHandlerGetTime(nullptr);
  device->Send(Answer(0x8006, TVLRF_NoError, {1, 0, 0, 0}));
  device->Send(Answer(0x8023, TVLRF_NoError, {2, 0, 0, 0}));
  // Answers are delivered in order: once the second arrived, the first was dropped.
  EXPECT_EQ(hardware.Take(), std::optional<uint32_t>(2));
  EXPECT_EQ(time.Size(), 0u);
}

// Never connected: TVLEC_NotInitialized, before any argument is looked at.
TEST(NotConnected, EveryCommandAnswersNotInitializedEvenWithBadArguments) {
  Ulmarion rtls;
  // A connected object refuses these same arguments with TVLEC_WrongParameters, so the code
  // returned here tells which check runs first.
  const Bytes big(65536);
  EXPECT_EQ(rtls.GetTime(), TVLEC_NotInitialized);
  EXPECT_EQ(rtls.SetMACEthernet({}), TVLEC_NotInitialized);
  EXPECT_EQ(rtls.SetSerialNumber(std::nullopt), TVLEC_NotInitialized);
  EXPECT_EQ(rtls.CustomCommand(1, big), TVLEC_NotInitialized);
  EXPECT_EQ(rtls.OpenTransponderDataChannel(DWN_DW1000A, nullptr), TVLEC_NotInitialized);
  EXPECT_EQ(rtls.SetBackboneNodeTable(std::vector<tMAC64>(256)), TVLEC_NotInitialized);
  EXPECT_EQ(rtls.DW1000StartTxBlink(DWN_DW1000A, CM_ChannelMode1), TVLEC_NotInitialized);
}

}  // namespace
