/*
 * Turns a controller event into one line of text and back, and carries it to a peer controller and
 * the answer home. Encoding goes from JSON through gzip to base64; decoding reverses this, with a
 * size limit on the text and on the unpacked bytes. Transport::Send encodes, hands the text to the
 * carrier and sorts the outcome into delivered or not, while Receive decodes, runs the event
 * processor and encodes its result. The operation id and the language travel in the event's
 * environment, put there by RememberContext and read by MakeContext.
 */
#include "server/workflow/controller/event.h"

#include <fmt/format.h>
#include <zlib.h>

#include <array>
#include <cctype>
#include <cstring>

#include "server/logger/logger.h"
#include "server/pkg/opid/opid.h"
#include "server/pkg/util/locale.h"
#include "server/workflow/env/rawjson.h"
#include "server/workflow/state/codec.h"

namespace zelc::workflow::controller {

namespace rawjson = env::rawjson;

std::string Event::String() const {
  return fmt::format("op:{} peer:{}, pool:{}, label:{}", Op, Peer.empty() ? "-" : Peer,
                     Pool.empty() ? "-" : Pool, Label);
}

// Keys come in a fixed order. The error key appears for a non-empty error alone, while the state
// is written in either case.
std::string EventJSON(const Event& e) {
  std::string out = "{\"op\":";
  rawjson::AppendQuoted(&out, e.Op);
  out += ",\"peer\":";
  rawjson::AppendQuoted(&out, e.Peer);
  out += ",\"pool\":";
  rawjson::AppendQuoted(&out, e.Pool);
  out += ",\"label\":";
  rawjson::AppendQuoted(&out, e.Label);
  if (!e.Error.empty()) {
    out += ",\"error\":";
    rawjson::AppendQuoted(&out, e.Error);
  }
  out += ",\"state\":";
  out += state::JSON(e.State);
  out += '}';
  return out;
}

Result<std::string> compressPayload(std::string_view bytes) {
  z_stream z{};
  // 15 + 16: a gzip wrapper with an empty header (no name, no time).
  if (deflateInit2(&z, 6, Z_DEFLATED, 15 + 16, 8, Z_DEFAULT_STRATEGY) != Z_OK) {
    return Fail("gzip: cannot start the writer");
  }
  std::string out;
  // deflateBound gives the worst-case size for this input, and 32 more bytes leave room to spare.
  // The single deflate call below can therefore finish in one go, and a result other than
  // Z_STREAM_END is a failure.
  out.resize(deflateBound(&z, static_cast<uLong>(bytes.size())) + 32);
  z.next_in = reinterpret_cast<Bytef*>(const_cast<char*>(bytes.data()));
  z.avail_in = static_cast<uInt>(bytes.size());
  z.next_out = reinterpret_cast<Bytef*>(out.data());
  z.avail_out = static_cast<uInt>(out.size());
  int rc = deflate(&z, Z_FINISH);
  size_t n = out.size() - z.avail_out;
  deflateEnd(&z);
  if (rc != Z_STREAM_END) return Fail(fmt::format("gzip: write failed ({})", rc));
  out.resize(n);
  return out;
}

// The limit counts the unpacked bytes of all members together, so a small input that expands
// greatly is stopped while it is being unpacked.
Result<std::string> decompressPayload(std::string_view bytes, size_t limit) {
  if (bytes.empty()) return Fail(Error(ErrEOF));
  std::string out;
  size_t pos = 0;
  // Members follow one another to the end of the input, as gzip writes
  // them when files are concatenated.
  while (pos < bytes.size()) {
    // The shortest gzip header has 10 bytes and starts with 1f 8b. Checking it here also refuses
    // stray bytes after a member.
    if (bytes.size() - pos < 10 || static_cast<unsigned char>(bytes[pos]) != 0x1f ||
        static_cast<unsigned char>(bytes[pos + 1]) != 0x8b) {
      return Fail(pos == 0 ? "gzip: invalid header" : "gzip: invalid header after the first member");
    }
    z_stream z{};
    if (inflateInit2(&z, 15 + 16) != Z_OK) return Fail("gzip: cannot start the reader");
    z.next_in = reinterpret_cast<Bytef*>(const_cast<char*>(bytes.data() + pos));
    z.avail_in = static_cast<uInt>(bytes.size() - pos);
    int rc = Z_OK;
    char buf[65536];
    while (rc != Z_STREAM_END) {
      z.next_out = reinterpret_cast<Bytef*>(buf);
      z.avail_out = sizeof buf;
      rc = inflate(&z, Z_NO_FLUSH);
      if (rc != Z_OK && rc != Z_STREAM_END) {
        // zlib reports Z_BUF_ERROR when it can make no progress; with an empty output buffer that
        // means the input ended inside a member.
        std::string why = rc == Z_BUF_ERROR ? "unexpected EOF" : (z.msg ? z.msg : "invalid data");
        inflateEnd(&z);
        if (rc == Z_BUF_ERROR) return Fail(Error(ErrUnexpectedEOF));
        return Fail("gzip: " + why);
      }
      size_t n = sizeof buf - z.avail_out;
      // Checked before the append, so out never grows past the limit: with a limit of 100 and 90
      // bytes held, a chunk of 11 is refused and one of 10 still fits.
      if (out.size() + n > limit) {
        inflateEnd(&z);
        return Fail(fmt::format("gzip: payload larger than {} bytes", limit));
      }
      out.append(buf, n);
      if (rc == Z_OK && n == 0 && z.avail_in == 0) {
        inflateEnd(&z);
        return Fail(Error(ErrUnexpectedEOF));
      }
    }
    // inflate stops right after the member's trailer and leaves the rest in avail_in: of 100 bytes
    // with 40 unread, the next member starts at 60.
    pos = bytes.size() - z.avail_in;
    inflateEnd(&z);
  }
  return out;
}

namespace {
constexpr char kAlphabet[] = "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789+/";
}

std::string Base64(std::string_view in) {
  std::string out;
  out.reserve((in.size() + 2) / 3 * 4);
  size_t i = 0;
  auto b = [&](size_t k) { return static_cast<unsigned char>(in[k]); };
  for (; i + 3 <= in.size(); i += 3) {
    unsigned v = (b(i) << 16) | (b(i + 1) << 8) | b(i + 2);
    out += kAlphabet[(v >> 18) & 63];
    out += kAlphabet[(v >> 12) & 63];
    out += kAlphabet[(v >> 6) & 63];
    out += kAlphabet[v & 63];
  }
  // One byte left gives two digits and two pads: M is 77, whose bits split into 19 and 16, so the
  // text is TQ==.
  if (in.size() - i == 1) {
    unsigned v = b(i) << 16;
    out += kAlphabet[(v >> 18) & 63];
    out += kAlphabet[(v >> 12) & 63];
    out += "==";
  } else if (in.size() - i == 2) {
    unsigned v = (b(i) << 16) | (b(i + 1) << 8);
    out += kAlphabet[(v >> 18) & 63];
    out += kAlphabet[(v >> 12) & 63];
    out += kAlphabet[(v >> 6) & 63];
    out += '=';
  }
  return out;
}

Result<std::string> Unbase64(std::string_view text, size_t limit) {
  // Measured on the raw text, line breaks included, before anything is allocated for it.
  if (text.size() > limit) return Fail(fmt::format("payload text larger than {} bytes", limit));
  static const auto table = [] {
    std::array<int, 256> t{};
    t.fill(-1);
    for (int i = 0; i < 64; ++i) t[static_cast<unsigned char>(kAlphabet[i])] = i;
    return t;
  }();
  std::string out;
  out.reserve(text.size() / 4 * 3);
  unsigned acc = 0;
  int n = 0, pad = 0;
  for (size_t i = 0; i < text.size(); ++i) {
    unsigned char c = static_cast<unsigned char>(text[i]);
    // Lets a carrier wrap the text or leave a newline at its end.
    if (c == '\r' || c == '\n') continue;
    if (c == '=') {
      // Padding can stand in the third or fourth place of a group; T=== is refused at byte 1.
      if (n < 2) return Fail(fmt::format("illegal base64 data at input byte {}", i));
      ++pad;
      ++n;
    } else {
      if (pad > 0 || table[c] < 0) return Fail(fmt::format("illegal base64 data at input byte {}", i));
      acc = (acc << 6) | static_cast<unsigned>(table[c]);
      ++n;
    }
    if (n == 4) {
      if (pad == 0) {
        out += static_cast<char>((acc >> 16) & 0xff);
        out += static_cast<char>((acc >> 8) & 0xff);
        out += static_cast<char>(acc & 0xff);
      } else if (pad == 1) {
        // Three digits hold 18 bits; shifting by 6 lines them up as if a fourth digit of 0 stood
        // there. TWE= gives 19, 22 and 4, which become 0x4D6100 and then the bytes Ma.
        acc <<= 6;
        out += static_cast<char>((acc >> 16) & 0xff);
        out += static_cast<char>((acc >> 8) & 0xff);
      } else {
        acc <<= 12;
        out += static_cast<char>((acc >> 16) & 0xff);
      }
      if (pad > 0) {
        // Nothing but line breaks may follow the padding.
        for (size_t k = i + 1; k < text.size(); ++k) {
          if (text[k] != '\r' && text[k] != '\n') {
            return Fail(fmt::format("illegal base64 data at input byte {}", k));
          }
        }
        return out;
      }
      acc = 0;
      n = 0;
    }
  }
  // A group left incomplete is an error, so unpadded text such as TQ is not accepted.
  if (n != 0) return Fail(fmt::format("illegal base64 data at input byte {}", text.size()));
  return out;
}

Result<std::string> EncodeEvent(const Event& e) {
  auto gz = compressPayload(EventJSON(e));
  if (!gz) return Fail(gz.error());
  return Base64(*gz);
}

namespace {

// The event in one pass over its text; false where the pass gives up, and
// DecodeEvent then reads the text the checking way, which names the fault.
bool decodeOnePass(std::string_view text, Event* e) {
  rawjson::Reader r(text);
  bool ok = r.Object([&](const std::string& key) {
    std::string* field = key == "op"      ? &e->Op
                         : key == "peer"  ? &e->Peer
                         : key == "pool"  ? &e->Pool
                         : key == "label" ? &e->Label
                         : key == "error" ? &e->Error
                                          : nullptr;
    if (field != nullptr) return r.Peek() == 'n' ? r.Null() : r.String(field);
    if (key == "state") return r.Peek() == 'n' ? r.Null() : state::onepass::Read(r, &e->State);
    return r.Skip(false);
  });
  return ok && r.AtEnd();
}

}  // namespace

Result<Event> DecodeEvent(std::string_view payload) {
  auto raw = Unbase64(payload);
  if (!raw) return Fail(raw.error());
  auto json = decompressPayload(*raw);
  if (!json) return Fail(json.error());
  Event e;
  if (rawjson::FirstChar(*json) == '\0') return e;
  // fast is a separate object, so a pass that gave up leaves nothing behind in e.
  if (Event fast; decodeOnePass(*json, &fast)) return fast;
  if (auto s = rawjson::Validate(*json); !s) return Fail(s.error());
  if (rawjson::FirstChar(*json) != '{') return Fail("json: cannot unmarshal into a controller event");
  auto s = rawjson::ForEachMember(*json, [&](std::string key, std::string_view raw) -> Status {
    std::string* field = key == "op"      ? &e.Op
                         : key == "peer"  ? &e.Peer
                         : key == "pool"  ? &e.Pool
                         : key == "label" ? &e.Label
                         : key == "error" ? &e.Error
                                          : nullptr;
    if (field != nullptr) {
      if (rawjson::FirstChar(raw) == 'n') return Ok();
      if (rawjson::FirstChar(raw) != '"') return Fail(fmt::format("json: {}: not a string", key));
      auto v = rawjson::Unquote(rawjson::Compact(raw));
      if (!v) return Fail(v.error());
      *field = std::move(*v);
      return Ok();
    }
    if (key == "state") {
      if (rawjson::FirstChar(raw) == 'n') return Ok();
      return state::Unmarshal(raw, &e.State);
    }
    return Ok();
  });
  if (!s) return Fail(s.error());
  return e;
}

// ---- Transport ----

ProcessResult Transport::Send(const Context& ctx, const std::string& peer, const Event& e) const {
  auto log = logger::WithCtxOpID(ctx);
  log.Infof("Transport.Send({})", e.String());
  auto payload = EncodeEvent(e);
  if (!payload) {
    log.Errorf("Transport.Send({}): failed to encode request: {}", e.String(), payload.error().Text());
    return {{}, payload.error()};
  }
  std::string address = GetPeerAddress ? GetPeerAddress(ctx, e) : peer;
  if (!Handler) return {{}, zelc::Error("Transport.Send: no carrier")};
  // Keeps the text of the cause but makes the error match ErrNotDelivered and carry the peer's
  // name, so a caller can tell a delivery problem from a failure that the peer reports.
  auto notDelivered = [&](const zelc::Error& err) {
    return zelc::Error::WithCause(err.Text(), err, &ErrNotDelivered).WithPayload(NotDelivered{peer});
  };
  auto answerText = Handler->SendRequest(ctx, address, *payload);
  if (!answerText) return {{}, notDelivered(answerText.error())};
  auto answer = DecodeEvent(*answerText);
  Event a;
  if (answer) {
    a = std::move(*answer);
  } else if (answerText->rfind("#error:", 0) == 0) {
    // The plain form that receiveComplete uses when it cannot encode an answer. The # is not a
    // base64 digit, so such a text cannot decode as an event. 7 is the length of the prefix.
    std::string_view rest = std::string_view(*answerText).substr(7);
    while (!rest.empty() && std::isspace(static_cast<unsigned char>(rest.front()))) rest.remove_prefix(1);
    while (!rest.empty() && std::isspace(static_cast<unsigned char>(rest.back()))) rest.remove_suffix(1);
    a.Error = std::string(rest);
  } else {
    log.Errorf("Transport.Send({}): failed to decode response, out: {}, err: {}", e.String(),
               logger::TruncatedError(*answerText), logger::TruncatedError(answer.error().Text()));
    return {{}, notDelivered(answer.error())};
  }
  // The peer did answer, with a failure: its state comes back together with the error, which is
  // plain text without a type.
  if (!a.Error.empty()) {
    log.Errorf("Transport.Send({}): process failed: {}", e.String(), logger::TruncatedError(a.Error));
    return {a.State, zelc::Error(a.Error)};
  }
  log.Infof("Transport.Send({}) completed", e.String());
  return {a.State, std::nullopt};
}

std::string Transport::Receive(const Context& carrierCtx, std::string_view payload) const {
  auto req = DecodeEvent(payload);
  Context ctx = carrierCtx;
  Event answer;
  if (!req) {
    logger::WithCtxOpID(ctx).Errorf("Transport.Receive(): failed to decode request: {}",
                                    req.error().Text());
    answer.Error = req.error().Text();
  } else {
    // From here the log lines and the processor use the sender's operation id and language, if the
    // event carries them.
    ctx = MakeContext(ctx, req->State.Env.get());
    auto log = logger::WithCtxOpID(ctx);
    log.Infof("Transport.Receive({})", req->String());
    // The answer repeats the request's op, peer, pool and label; error and state are replaced
    // below, so the sender's own state is not sent back.
    answer = *req;
    ProcessResult r;
    if (eventProcessor != nullptr) {
      r = eventProcessor->ProcessEvent(ctx, *req);
    } else {
      r.Err = zelc::Error("no event processor");
    }
    if (r.Err) log.Errorf("Transport.Receive({}): process failed: {}", req->String(), r.Err->Text());
    answer.Error = r.Err ? r.Err->Text() : std::string();
    answer.State = std::move(r.State);
    log.Infof("Transport.Receive({}) completed", answer.String());
  }
  return receiveComplete(ctx, answer);
}

// Falls back to plain text if the answer cannot be encoded, so the sender still learns why.
std::string Transport::receiveComplete(const Context& ctx, const Event& answer) const {
  auto text = EncodeEvent(answer);
  if (text) return *text;
  logger::WithCtxOpID(ctx).Errorf("Transport.Receive({}): failed to encode response: {}",
                                  answer.String(), text.error().Text());
  return "#error:" + text.error().Text();
}

// Failures to store are ignored: the event goes on without the value, and MakeContext on the other
// side then keeps its own.
void RememberContext(const Context& ctx, env::Env* e) {
  if (e == nullptr) return;
  IgnoreError(env::Store(e, "Ctx.opID", pkg::opid::OpID(ctx)));
  IgnoreError(env::Store(e, "Ctx.lang", pkg::util::Locale(ctx)));
}

// A missing or empty value leaves the one in ctx in place, as does a null environment.
Context MakeContext(const Context& ctx, const env::Env* e) {
  if (e == nullptr) return ctx;
  Context out = ctx;
  auto id = env::Load<std::string>(e, "Ctx.opID");
  if (id && !id->empty()) out = pkg::opid::ContextWithNewOpID(out, *id);
  auto lang = env::Load<std::string>(e, "Ctx.lang");
  if (lang && !lang->empty()) out = pkg::util::WithLocale(out, *lang);
  return out;
}

}  // namespace zelc::workflow::controller
