/*
 * Tests of the event payload codec and of the transport built on it. The payload tests check the
 * encoding against the system's gzip and base64 in both directions, then pin the exact decoded
 * fields and error texts, and the limit on inflated size. The transport tests need no network: a
 * fake carrier hands Send a prepared answer or failure, and an echoing processor stands behind
 * Receive. Most inputs come from one sample event, whose execution ID shows whether a state came
 * through.
 */
#include "server/workflow/controller/event.h"

#include <fmt/format.h>
#include <gtest/gtest.h>

#include <cstdio>
#include <filesystem>

#include "server/pkg/opid/opid.h"
#include "server/pkg/util/locale.h"
#include "server/workflow/state/codec.h"
#include "tests/testutil/testutil.h"

namespace zelc::workflow::controller {
namespace {

// Runs a shell pipeline of real tools on the input; its standard output.
std::string Pipe(const std::string& cmd, const std::string& input) {
  // Input and output go through files in a temporary directory, so the text needs no shell
  // quoting. The status checked is that of the last command of the pipeline; an earlier one that
  // fails shows only in the output.
  testutil::TempDir dir;
  std::string in = dir / "in";
  testutil::WriteFile(in, input);
  // The parentheses make the redirections apply to the whole pipeline. Without them the input file
  // would go to the last command instead of the first.
  std::string full = "(" + cmd + ") < " + in + " > " + (dir / "out");
  EXPECT_EQ(std::system(full.c_str()), 0) << full;
  return testutil::ReadFile(dir / "out");
}

// The label and the stored value hold <, > and &, which some JSON writers escape; the tests expect
// them unchanged. The state's pool is "source" while the event's pool is "target", so a mix-up of
// the two would show.
Event Sample() {
  Event e{"execute", "target", "target", "PHASE:<Stage>&", "", state::Process{}};
  e.State.ExecutionID = "u-1";
  e.State.PoolName = "source";
  e.State.Env = env::NewEnv();
  EXPECT_TRUE(env::Store(e.State.Env, "k", std::string("a<b>&c")));
  e.State.Pools = std::make_shared<state::PoolMap>();
  (*e.State.Pools)["source"] = state::Pool::New();
  return e;
}

TEST(EventPayload, RealToolsReadAndWriteIt) {
  Event e = Sample();
  auto payload = EncodeEvent(e);
  ASSERT_TRUE(payload);
  // The payload has to stay on one line, without even a final line feed.
  EXPECT_EQ(payload->find('\n'), std::string::npos);
  std::string json = Pipe("base64 -d | gunzip", *payload);
  EXPECT_EQ(json, EventJSON(e));
  // The first 60 characters pin the key order op, peer, pool, label. The next check finds "state"
  // directly after the label, so an empty Error writes no "error" key.
  EXPECT_EQ(json.substr(0, 60), R"({"op":"execute","peer":"target","pool":"target","label":"PHA)");
  EXPECT_NE(json.find(R"("label":"PHASE:<Stage>&","state":{"uuid":"u-1")"), std::string::npos);
  EXPECT_NE(json.find(R"("k":"a<b>&c")"), std::string::npos);

  Event answer = e;
  answer.Error = "boom";
  // The reverse direction: the text is compressed by the tools, so decoding can't depend on
  // anything special to EncodeEvent's own output.
  std::string fromTools = Pipe("gzip -6 | base64 -w0", EventJSON(answer));
  auto back = DecodeEvent(fromTools);
  ASSERT_TRUE(back) << back.error().Text();
  EXPECT_EQ(back->Error, "boom");
  EXPECT_EQ(back->Label, "PHASE:<Stage>&");
  // States are compared by their JSON text, which covers the environment and the pools behind
  // their shared pointers.
  EXPECT_EQ(state::JSON(back->State), state::JSON(e.State));
  // Wrapped lines, as "base64" writes them by default, and a final line feed.
  auto wrapped = DecodeEvent(Pipe("gzip -6 | base64", EventJSON(answer)));
  ASSERT_TRUE(wrapped) << wrapped.error().Text();
  EXPECT_EQ(wrapped->Error, "boom");
}

// Separates an empty JSON text, which decodes to an empty event, from an empty payload, which
// fails with EOF. The failures then go through the layers in order: Base64, gzip, JSON.
TEST(EventPayload, DecodeEdgeCases) {
  struct Case {
    const char* name;
    std::string payload;
    std::string wantErr;  // empty: decodes
  };
  // The fixed part of a gzip header takes 10 bytes, so a cut after 12 passes the check of the
  // magic bytes and ends too early: "unexpected EOF" and not "invalid header".
  const Case cases[] = {
      {"empty JSON text", Base64(*compressPayload("")), ""},
      {"no error key", Base64(*compressPayload(R"({"op":"sync","x":1})")), ""},
      {"empty payload", "", "EOF"},
      {"not Base64", "#?!", "illegal base64 data at input byte 0"},
      {"not gzip", Base64("plain"), "gzip: invalid header"},
      {"cut gzip", Base64(compressPayload("{}")->substr(0, 12)), "unexpected EOF"},
      {"not JSON", Base64(*compressPayload("{\"op\":")), "unexpected end of JSON input"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    auto e = DecodeEvent(c.payload);
    if (c.wantErr.empty()) {
      ASSERT_TRUE(e) << e.error().Text();
      EXPECT_EQ(e->Error, "");
    } else {
      ASSERT_FALSE(e);
      EXPECT_NE(e.error().Text().find(c.wantErr), std::string::npos) << e.error().Text();
    }
  }
  // An empty peer and pool print as "-", an empty label as nothing.
  EXPECT_EQ((Event{"sync", "", "", "", "", {}}).String(), "op:sync peer:-, pool:-, label:");
}

// What an event's text decodes to, field by field, and every error text, as
// peers of every version send them.
TEST(EventPayload, DecodingGivesTheSameEventsAndErrorTexts) {
  // Reduces a decode to one string, either the error text or the five text fields split by "|" and
  // then the state as JSON. A value that lands in the wrong field changes the string.
  auto outcome = [](std::string_view json) {
    auto e = DecodeEvent(Base64(*compressPayload(json)));
    if (!e) return "error: " + e.error().Text();
    return fmt::format("ok: {}|{}|{}|{}|{}|{}", e->Op, e->Peer, e->Pool, e->Label, e->Error, state::JSON(e->State));
  };
  // How a state that was never set prints: env and pools are null, not empty objects.
  const std::string kNoState = R"({"uuid":"","externalId":"","pool":"","env":null,"pools":null})";
  // Some results are easy to break. Of duplicate keys the last "op" wins, but two "state" objects
  // merge, so both pools p and q remain. A lone surrogate and an invalid byte in a field become
  // U+FFFD, while an invalid byte inside the state's pools is an error. Offsets count from 0: in
  // {"op":"a"} x the object takes bytes 0 to 9, the space is 10 and the x is 11.
  struct Case {
    const char* name;
    std::string json;
    std::string want;
  } cases[] = {
      {"whole", R"({"op":"execute","peer":"target","pool":"p","label":"L","error":"e","state":{"uuid":"u","pool":"p","env":{"data":{"k":1}},"pools":{"p":{"eventId":2}}}})",
       R"(ok: execute|target|p|L|e|{"uuid":"u","externalId":"","pool":"p","env":{"data":{"k":1}},"pools":{"p":{"wait":null,"active":null,"outcomes":null,"sync":null,"retries":null,"events":null,"eventId":2}}})"},
      {"spaced", " { \"op\" : \"a\" ,\n\"state\" : { \"env\" : { \"data\" : { \"k\" : [ 1 , 2 ] } } } } \n",
       R"(ok: a|||||{"uuid":"","externalId":"","pool":"","env":{"data":{"k":[1,2]}},"pools":null})"},
      {"nulls", R"({"op":null,"peer":null,"pool":null,"label":null,"error":null,"state":null})", "ok: |||||" + kNoState},
      {"unknown members", R"({"x":[1e999,"\u00e9"],"op":"a","y":{}})", "ok: a|||||" + kNoState},
      {"duplicates", R"({"op":"a","op":"b","state":{"pools":{"p":null}},"state":{"pools":{"q":null}}})",
       R"(ok: b|||||{"uuid":"","externalId":"","pool":"","env":null,"pools":{"p":null,"q":null}})"},
      {"escapes", R"({"label":"\"\u00e9\ud83d\ude00\n","error":"\ud800x"})",
       "ok: |||\"\xc3\xa9\xf0\x9f\x98\x80\n|\xef\xbf\xbdx|" + kNoState},
      {"invalid UTF-8 in a field", "{\"op\":\"a\xff" "b\"}", "ok: a\xef\xbf\xbd" "b|||||" + kNoState},
      {"empty object", "{}", "ok: |||||" + kNoState},
      {"blank", " \n", "ok: |||||" + kNoState},
      {"array", "[]", "error: json: cannot unmarshal into a controller event"},
      {"string", R"("op")", "error: json: cannot unmarshal into a controller event"},
      {"field not a string", R"({"op":1})", "error: json: op: not a string"},
      {"field an object", R"({"error":{}})", "error: json: error: not a string"},
      {"truncated", R"({"op":"a","state":{"uuid":)", "error: unexpected end of JSON input"},
      {"trailing garbage", R"({"op":"a"} x)", "error: invalid character 'x' after top-level value (offset 11)"},
      {"bad escape", R"({"op":"\x"})", "error: invalid character 'x' in string escape code (offset 8)"},
      {"state not an object", R"({"state":[1]})", "error: json: cannot unmarshal array into an execution state"},
      {"state member", R"({"state":{"uuid":5}})", "error: json: uuid: cannot unmarshal number 5 into value of type string"},
      {"state pool", R"({"state":{"pools":{"p":{"eventId":"x"}}}})", "error: json: pools.p.eventId: cannot unmarshal string into value of type int64"},
      {"state with invalid UTF-8 in a pool", "{\"state\":{\"pools\":{\"\xff\":null}}}",
       "error: json: parse error at line 1, column 3: syntax error while parsing object key - invalid string: ill-formed UTF-8 byte; last read: '\"\xff'; expected string literal"},
      {"too deep", "{\"x\":" + std::string(1001, '[') + std::string(1001, ']') + "}", "error: exceeded max depth"},
  };
  // EXPECT and not ASSERT, so one run reports every case that differs.
  for (const auto& c : cases) EXPECT_EQ(outcome(c.json), c.want) << c.name;
}

// The decompressed payload is bounded: a small text that inflates past the
// limit is refused instead of filling the memory.
TEST(EventPayload, InflatedPayloadIsBounded) {
  // One byte over the limit: 67108864 + 1 zeros. They shrink to less than 200000 characters of
  // Base64, far below kMaxPayloadTextBytes, so only the check during decompression can refuse
  // them.
  std::string bomb = Pipe("head -c " + std::to_string(kMaxPayloadBytes + 1) + " /dev/zero | gzip -9 | base64 -w0", "");
  EXPECT_LT(bomb.size(), 200000u);
  auto e = DecodeEvent(bomb);
  ASSERT_FALSE(e);
  EXPECT_EQ(e.error().Text(), "gzip: payload larger than 67108864 bytes");
}

// Stands in for the carrier: it records the address and payload it was given and returns the
// prepared answer, or the failure if one is set.
class FakeCarrier : public TransportHandler {
 public:
  std::string answer;
  std::optional<Error> err;
  std::string address, payload;
  Result<std::string> SendRequest(const Context&, const std::string& a, const std::string& p) override {
    address = a;
    payload = p;
    if (err) return Fail(*err);
    return answer;
  }
};

// Each case is one carrier result. Three outcomes must stay apart: a state, a failure the peer
// reported, and a send that never got a readable answer, which alone is ErrNotDelivered.
TEST(Transport, SendTurnsTheAnswerIntoAStateOrAFailure) {
  Event ok = Sample();
  Event failed = Sample();
  failed.Error = "unknown label";
  struct Case {
    const char* name;
    std::string answer;
    std::optional<Error> carrierErr;
    std::string wantErr;
    bool wantState;
    // The peer reported nothing: the failure is the send's own.
    bool wantNotDelivered = false;
  };
  // "#error: msg" counts as the peer's own report, without a state, and only at the very start of
  // the answer. One space before it makes the text an ordinary payload, which then fails as Base64
  // and counts as not delivered.
  const Case cases[] = {
      {"answer", *EncodeEvent(ok), std::nullopt, "", true},
      {"answer and a line feed", *EncodeEvent(ok) + "\r\n", std::nullopt, "", true},
      {"error text with its state", *EncodeEvent(failed), std::nullopt, "unknown label", true},
      {"error answer", "#error: msg\n", std::nullopt, "msg", false},
      {"error answer not at the start", " #error: msg", std::nullopt, "illegal base64", false, true},
      {"garbage", "Traceback (most recent call last)", std::nullopt, "illegal base64", false, true},
      {"carrier failure", "", Error("ssh: connection refused"), "ssh: connection refused", false, true},
      {"carrier cancelled", "", Error(ErrCanceled), "context canceled", false, true},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    auto carrier = std::make_shared<FakeCarrier>();
    carrier->answer = c.answer;
    carrier->err = c.carrierErr;
    // The address differs from the peer's name, so the test sees that the carrier gets the address
    // while the NotDelivered payload still names "target".
    Transport t{nullptr, carrier, [](const Context&, const Event&) { return std::string("10.0.0.2"); }};
    ProcessResult r = t.Send(Context(), "target", Sample());
    EXPECT_EQ(carrier->address, "10.0.0.2");
    if (c.wantErr.empty()) {
      EXPECT_FALSE(r.Err);
    } else {
      ASSERT_TRUE(r.Err);
      EXPECT_NE(r.Err->Text().find(c.wantErr), std::string::npos) << r.Err->Text();
      EXPECT_EQ(r.Err->Is(ErrNotDelivered), c.wantNotDelivered);
      const NotDelivered* nd = r.Err->Payload<NotDelivered>();
      EXPECT_EQ(nd ? nd->peer : "", c.wantNotDelivered ? "target" : "");
      // A cancelled send stays a cancellation.
      if (c.carrierErr && c.carrierErr->Is(ErrCanceled)) { EXPECT_TRUE(r.Err->Is(ErrCanceled)); }
    }
    // The event sent also carries "u-1", so an empty ID on failure shows that Send does not hand
    // the caller's own state back as if it were an answer.
    EXPECT_EQ(r.State.ExecutionID, c.wantState ? "u-1" : "");
  }
}

// Returns the state it was given with the pool changed to "target", so an answer can be told from
// the request. The label "bad" adds a failure beside that state.
class EchoProcessor : public EventProcessor {
 public:
  Context seen;
  ProcessResult ProcessEvent(const Context& ctx, Event e) override {
    seen = ctx;
    state::Process st = e.State;
    st.PoolName = "target";
    if (e.Label == "bad") return {st, Error("already running")};
    return {st, std::nullopt};
  }
};

// Whatever comes in, Receive returns a text that decodes as an event, and failures travel in its
// Error field. The transport has no Handler here, because receiving does not use one.
TEST(Transport, ReceiveAlwaysAnswers) {
  EchoProcessor proc;
  Transport t{&proc, nullptr, nullptr};
  Event e = Sample();
  Context sender = pkg::util::WithLocale(pkg::opid::ContextWithNewOpID(Context(), "op-77"), "fr-FR");
  // Writes the operation ID and language into the event's environment. Receive gets an empty
  // context below, so the values the processor sees can only have come through the payload.
  RememberContext(sender, e.State.Env.get());
  auto a = DecodeEvent(t.Receive(Context(), *EncodeEvent(e)));
  ASSERT_TRUE(a);
  EXPECT_EQ(a->Error, "");
  EXPECT_EQ(a->Label, e.Label);
  EXPECT_EQ(a->State.PoolName, "target");
  EXPECT_EQ(pkg::opid::OpID(proc.seen), "op-77");
  EXPECT_EQ(pkg::util::Locale(proc.seen), "fr-FR");

  e.Label = "bad";
  a = DecodeEvent(t.Receive(Context(), *EncodeEvent(e)));
  ASSERT_TRUE(a);
  EXPECT_EQ(a->Error, "already running");
  // A failure of the processor keeps the state it returned beside the error text.
  EXPECT_EQ(a->State.ExecutionID, "u-1");

  // An undecodable payload has no state to send back, so the answer carries the failure and an
  // empty state.
  a = DecodeEvent(t.Receive(Context(), "not a payload"));
  ASSERT_TRUE(a);
  EXPECT_NE(a->Error.find("illegal base64"), std::string::npos);
  EXPECT_EQ(a->State.ExecutionID, "");
}

}  // namespace
}  // namespace zelc::workflow::controller
