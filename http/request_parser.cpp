#include "http/request_parser.h"

#include <strings.h>

#include <algorithm>
#include <array>
#include <iterator>
#include <vector>

namespace zelc::http::internal {

namespace {

constexpr std::size_t kMaxChunkLine = 4096;  // size and extensions

constexpr std::array<bool, 256> MakeTokenTable() {
  std::array<bool, 256> t{};
  for (int c = '0'; c <= '9'; ++c) t[c] = true;
  for (int c = 'a'; c <= 'z'; ++c) t[c] = t[c - 'a' + 'A'] = true;
  for (unsigned char c : std::string_view("!#$%&'*+-.^_`|~")) t[c] = true;
  return t;
}
constexpr std::array<bool, 256> kTokenChar = MakeTokenTable();

// What a byte of a request head may be: control bytes but tab, CR and LF
// are never in one, bytes from 0x80 on only in header fields.
constexpr std::uint8_t kNeverInHead = 1, kNotInRequestLine = 2;
constexpr std::array<std::uint8_t, 256> MakeHeadByteTable() {
  std::array<std::uint8_t, 256> t{};
  for (int c = 0; c < 0x20; ++c) t[c] = kNeverInHead;
  t['\t'] = t['\r'] = t['\n'] = 0;
  t[0x7f] = kNeverInHead;
  for (int c = 0x80; c < 0x100; ++c) t[c] = kNotInRequestLine;
  return t;
}
constexpr std::array<std::uint8_t, 256> kHeadByte = MakeHeadByteTable();

bool IsTokenChar(unsigned char c) { return kTokenChar[c]; }

bool IsToken(std::string_view s) {
  return !s.empty() && std::all_of(s.begin(), s.end(), [](char c) { return IsTokenChar(static_cast<unsigned char>(c)); });
}

// Visible ASCII, tab, blank and obs-text; no control bytes.
bool IsFieldValue(std::string_view s) {
  for (unsigned char c : s) {
    if (c == '\t' || c == ' ' || c >= 0x80) continue;
    if (c < 0x21 || c == 0x7f) return false;
  }
  return true;
}

std::string_view Trim(std::string_view s) {
  while (!s.empty() && (s.front() == ' ' || s.front() == '\t')) s.remove_prefix(1);
  while (!s.empty() && (s.back() == ' ' || s.back() == '\t')) s.remove_suffix(1);
  return s;
}

bool EqualFold(std::string_view a, std::string_view b) {
  return a.size() == b.size() && ::strncasecmp(a.data(), b.data(), a.size()) == 0;
}

// Decimal digits only, without overflow.
bool ParseDecimal(std::string_view s, std::uint64_t* out) {
  if (s.empty() || s.size() > 19) return false;
  std::uint64_t v = 0;
  for (char c : s) {
    if (c < '0' || c > '9') return false;
    v = v * 10 + static_cast<std::uint64_t>(c - '0');
  }
  *out = v;
  return true;
}

int Hex(char c) {
  if (c >= '0' && c <= '9') return c - '0';
  if (c >= 'a' && c <= 'f') return c - 'a' + 10;
  if (c >= 'A' && c <= 'F') return c - 'A' + 10;
  return -1;
}

// Calls f for every comma-separated element, trimmed.
template <class F>
void ForEachElement(std::string_view v, F f) {
  while (!v.empty()) {
    std::size_t comma = v.find(',');
    std::string_view e = Trim(v.substr(0, comma));
    if (!e.empty()) f(e);
    if (comma == std::string_view::npos) break;
    v.remove_prefix(comma + 1);
  }
}

}  // namespace

bool Unescape(std::string_view s, bool plusIsSpace, bool noNul, std::string* out) {
  out->clear();
  out->reserve(s.size());
  for (std::size_t i = 0; i < s.size(); ++i) {
    if (s[i] == '%' && i + 2 < s.size()) {
      int h = Hex(s[i + 1]);
      int l = Hex(s[i + 2]);
      if (h >= 0 && l >= 0) {
        char c = static_cast<char>(h * 16 + l);
        if (c == '\0' && noNul) return false;
        out->push_back(c);
        i += 2;
        continue;
      }
    }
    out->push_back((plusIsSpace && s[i] == '+') ? ' ' : s[i]);
  }
  return true;
}

bool RequestParser::Fail(int status, std::string text) {
  state_ = State::kFailed;
  errorStatus_ = status;
  errorText_ = std::move(text);
  keepAlive_ = false;
  return false;
}

std::size_t RequestParser::Feed(std::string_view data) {
  std::size_t used = 0;
  if (!data.empty()) started_ = true;
  while (used < data.size()) {
    std::string_view rest = data.substr(used);
    switch (state_) {
      case State::kHead:
        used += FeedHead(rest);
        break;
      case State::kBody:
      case State::kChunkData: {
        std::size_t n = Room(static_cast<std::size_t>(std::min<std::uint64_t>(remaining_, rest.size())));
        req_.body.append(rest.data(), n);
        Took(n);
        used += n;
        break;
      }
      case State::kChunkSize:
      case State::kChunkEnd:
      case State::kTrailer:
        used += FeedChunkLine(rest, state_ == State::kTrailer);
        break;
      case State::kDone:
      case State::kFailed:
        fed_ += used;
        return used;
    }
  }
  fed_ += used;
  return used;
}

std::size_t RequestParser::Room(std::size_t n, std::size_t come) {
  // Room grows with what came, never from what a client declares:
  // doubling, but no further than a declared length (a new string, as
  // reserve would double past it). A declared body whose whole length is
  // within twice what came gets it at once: one copy less, often the
  // largest.
  std::string& b = req_.body;
  if (b.capacity() - b.size() < n) {
    std::size_t want = std::max(b.size() + n, std::max<std::size_t>(2 * b.capacity(), 16 * 1024));
    if (state_ == State::kBody) {
      const std::size_t whole = b.size() + static_cast<std::size_t>(remaining_);
      if (whole / 2 < b.size() + std::max(n, come)) want = whole;
      want = std::min(want, whole);
    }
    std::string grown;
    grown.reserve(want);
    grown.append(b);
    b.swap(grown);
  }
  return n;
}

void RequestParser::Took(std::size_t n) {
  remaining_ -= n;
  if (remaining_ == 0) state_ = state_ == State::kBody ? State::kDone : State::kChunkEnd;
}

std::size_t RequestParser::FeedHead(std::string_view data) {
  // The head ends at the first empty line; blank lines before the request
  // line are skipped. The head's bytes in data, from start on, are copied
  // into line_ only when data ends before the head does: a head that
  // arrives whole is read where it lies.
  std::size_t used = 0;
  std::size_t start = 0;
  auto held = [&] { return line_.size() + (used - start); };
  // The j-th byte of the head so far.
  auto at = [&](std::size_t j) { return j < line_.size() ? line_[j] : data[start + (j - line_.size())]; };
  bool requestLine = line_.find('\n') == std::string::npos;
  while (used < data.size()) {
    std::size_t nl = data.find('\n', used);
    std::size_t take = (nl == std::string_view::npos ? data.size() : nl + 1) - used;
    if (held() + take > limits_.maxHeaderBytes) {
      Fail(431, "request header fields too large");
      return used;
    }
    // Bytes no request head holds fail at once: a client sending binary
    // gets its 400 without the header time limit running out. Only the
    // last byte taken can be a line feed.
    const std::uint8_t refused = requestLine ? (kNeverInHead | kNotInRequestLine) : kNeverInHead;
    for (std::size_t i = used; i < used + take; ++i) {
      if (kHeadByte[static_cast<unsigned char>(data[i])] & refused) {
        Fail(400, "malformed request head");
        return i + 1;
      }
    }
    if (nl != std::string_view::npos) requestLine = false;
    used += take;
    if (nl == std::string_view::npos) break;
    const std::size_t n = held();
    if (n == 1 || (n == 2 && at(0) == '\r')) {  // a blank line before the request line
      line_.clear();
      start = used;
      requestLine = true;
      continue;
    }
    bool end = (n >= 2 && at(n - 2) == '\n') || (n >= 3 && at(n - 3) == '\n' && at(n - 2) == '\r');
    if (!end) continue;
    if (line_.empty()) {
      ParseHead(data.substr(start, used - start));
      return used;
    }
    line_.append(data.data() + start, used - start);
    std::string head = std::move(line_);
    line_.clear();
    ParseHead(head);
    return used;
  }
  line_.append(data.data() + start, used - start);
  return used;
}

namespace {

// The next line of rest without its CR LF (or LF).
std::string_view NextLine(std::string_view& rest) {
  std::size_t nl = rest.find('\n');
  std::string_view l = rest.substr(0, nl);
  rest.remove_prefix(nl == std::string_view::npos ? rest.size() : nl + 1);
  if (!l.empty() && l.back() == '\r') l.remove_suffix(1);
  return l;
}

// The fields of one name, where they lie in the header.
struct FieldRange {
  using It = std::multimap<std::string, std::string, CaseLess>::const_iterator;
  It first{}, last{};
  It begin() const { return first; }
  It end() const { return last; }
  bool empty() const { return first == last; }
  std::size_t size() const { return static_cast<std::size_t>(std::distance(first, last)); }
};

}  // namespace

bool RequestParser::ParseHead(std::string_view head) {
  // The lines are checked whole before any is read; the empty ones at the
  // end are not lines of the head.
  std::size_t lines = 0;
  std::size_t count = 0;
  for (std::string_view rest = head; !rest.empty();) {
    std::string_view l = NextLine(rest);
    if (l.find('\r') != std::string_view::npos) return Fail(400, "malformed header line");
    ++count;
    if (!l.empty()) lines = count;
  }
  if (lines == 0) return Fail(400, "missing request line");
  if (lines - 1 > limits_.maxHeaderFields) return Fail(431, "too many header fields");

  // method SP target SP version
  std::string_view rest = head;
  std::string_view rl = NextLine(rest);
  std::size_t sp1 = rl.find(' ');
  std::size_t sp2 = sp1 == std::string_view::npos ? sp1 : rl.find(' ', sp1 + 1);
  if (sp2 == std::string_view::npos || rl.find(' ', sp2 + 1) != std::string_view::npos) {
    return Fail(400, "malformed request line");
  }
  std::string_view method = rl.substr(0, sp1);
  std::string_view target = rl.substr(sp1 + 1, sp2 - sp1 - 1);
  std::string_view version = rl.substr(sp2 + 1);
  if (!IsToken(method)) return Fail(400, "invalid method");
  if (target.empty()) return Fail(400, "missing request target");
  for (unsigned char c : target) {
    if (c <= 0x20 || c >= 0x7f) return Fail(400, "invalid request target");
  }
  if (version == "HTTP/1.1") {
    minor_ = 1;
  } else if (version == "HTTP/1.0") {
    minor_ = 0;
  } else if (version.size() == 8 && version.substr(0, 5) == "HTTP/" && version[6] == '.') {
    return Fail(505, "HTTP version not supported");
  } else {
    return Fail(400, "malformed HTTP version");
  }
  req_.method = std::string(method);
  req_.target = std::string(target);
  req_.proto = std::string(version);
  std::size_t q = target.find('?');
  req_.rawPath = std::string(target.substr(0, q));
  req_.rawQuery = q == std::string_view::npos ? "" : std::string(target.substr(q + 1));
  if (req_.rawPath.find('%') == std::string::npos) {
    req_.path = req_.rawPath;  // nothing to decode
  } else if (!Unescape(req_.rawPath, false, true, &req_.path)) {
    return Fail(400, "invalid path");
  }

  for (std::size_t i = 1; i < lines; ++i) {
    if (!ParseField(NextLine(rest), false)) return false;
  }

  // Connection, framing and expectations, read where the fields lie: one
  // walk over the fields finds the runs of the names these need (equal
  // names sit together, in the order they came).
  FieldRange connection, te, cl, expect, hosts;
  const auto& all = req_.header.All();
  for (auto it = all.begin(); it != all.end();) {
    auto next = std::next(it);
    while (next != all.end() && !all.key_comp()(it->first, next->first)) ++next;
    const std::string& n = it->first;
    FieldRange* r = nullptr;
    switch (n.size()) {
      case 4:
        if (EqualFold(n, "Host")) r = &hosts;
        break;
      case 6:
        if (EqualFold(n, "Expect")) r = &expect;
        break;
      case 10:
        if (EqualFold(n, "Connection")) r = &connection;
        break;
      case 14:
        if (EqualFold(n, "Content-Length")) r = &cl;
        break;
      case 17:
        if (EqualFold(n, "Transfer-Encoding")) r = &te;
        break;
      default:
        break;
    }
    if (r) *r = {it, next};
    it = next;
  }
  keepAlive_ = minor_ == 1;
  for (const auto& [name, v] : connection) {
    ForEachElement(v, [&](std::string_view e) {
      if (EqualFold(e, "close")) keepAlive_ = false;
      if (EqualFold(e, "keep-alive") && minor_ == 0) keepAlive_ = true;
    });
  }
  req_.host = hosts.empty() ? std::string() : hosts.begin()->second;
  if (!te.empty()) {
    if (minor_ == 0) return Fail(400, "transfer encoding in an HTTP/1.0 request");
    if (!cl.empty()) return Fail(400, "both transfer encoding and content length");
    std::vector<std::string_view> codings;
    for (const auto& [name, v] : te) ForEachElement(v, [&](std::string_view e) { codings.push_back(e); });
    if (codings.size() != 1 || !EqualFold(codings[0], "chunked")) return Fail(501, "unsupported transfer encoding");
    chunked_ = true;
  } else if (!cl.empty()) {
    std::uint64_t n = 0;
    bool first = true;
    for (const auto& [name, v] : cl) {
      bool ok = true;
      ForEachElement(v, [&](std::string_view e) {
        std::uint64_t x = 0;
        if (!ParseDecimal(e, &x) || (!first && x != n)) ok = false;
        n = x;
        first = false;
      });
      if (!ok || first) return Fail(400, "invalid content length");
    }
    contentLength_ = n;
  }
  if (contentLength_ > limits_.maxBodyBytes) return Fail(413, "request body too large");
  for (const auto& [name, v] : expect) {
    if (EqualFold(Trim(v), "100-continue")) {
      expectContinue_ = minor_ == 1;
    } else {
      return Fail(417, "unsupported expectation");
    }
  }
  // HTTP/1.1 asks every request for one Host field; two are never taken
  // (RFC 9112, 3.2).
  if (hosts.size() > 1) return Fail(400, "more than one Host header field");
  if (hosts.empty() && minor_ == 1) return Fail(400, "missing Host header field");
  if (chunked_) {
    state_ = State::kChunkSize;
  } else if (contentLength_ > 0) {
    remaining_ = contentLength_;
    state_ = State::kBody;
  } else {
    state_ = State::kDone;
  }
  if (!HasBody()) expectContinue_ = false;
  return true;
}

bool RequestParser::ParseField(std::string_view line, bool trailer) {
  if (!line.empty() && (line.front() == ' ' || line.front() == '\t')) return Fail(400, "folded header line");
  std::size_t colon = line.find(':');
  if (colon == std::string_view::npos) return Fail(400, "malformed header line");
  std::string_view name = line.substr(0, colon);
  std::string_view value = Trim(line.substr(colon + 1));
  if (!IsToken(name)) return Fail(400, "invalid header field name");
  if (!IsFieldValue(value)) return Fail(400, "invalid header field value");
  if (!trailer) req_.header.Add(std::string(name), std::string(value));
  return true;
}

std::size_t RequestParser::FeedChunkLine(std::string_view data, bool trailer) {
  std::size_t nl = data.find('\n');
  std::size_t take = nl == std::string_view::npos ? data.size() : nl + 1;
  if (trailer) {
    trailerBytes_ += take;
    if (trailerBytes_ > limits_.maxHeaderBytes) {
      Fail(431, "request trailer fields too large");
      return take;
    }
  } else if (line_.size() + take > kMaxChunkLine) {
    Fail(400, "malformed chunk");
    return take;
  }
  line_.append(data.data(), take);
  if (nl == std::string_view::npos) return take;
  std::string_view l = line_;
  l.remove_suffix(1);
  if (!l.empty() && l.back() == '\r') l.remove_suffix(1);

  if (state_ == State::kChunkEnd) {  // the CR LF after a chunk's data
    if (!l.empty()) {
      Fail(400, "malformed chunk");
      return take;
    }
    state_ = State::kChunkSize;
  } else if (state_ == State::kChunkSize) {
    std::string_view size = l.substr(0, l.find(';'));
    size = Trim(size);
    if (size.empty() || size.size() > 16) {
      Fail(400, "malformed chunk size");
      return take;
    }
    std::uint64_t n = 0;
    for (char c : size) {
      int h = Hex(c);
      if (h < 0) {
        Fail(400, "malformed chunk size");
        return take;
      }
      n = (n << 4) | static_cast<std::uint64_t>(h);
    }
    std::size_t have = req_.body.size();
    if (n > limits_.maxBodyBytes || have > limits_.maxBodyBytes - n) {
      Fail(413, "request body too large");
      return take;
    }
    if (n == 0) {
      state_ = State::kTrailer;
    } else {
      remaining_ = n;
      state_ = State::kChunkData;
    }
  } else {  // a trailer field, or the empty line that ends the body
    if (l.empty()) {
      state_ = State::kDone;
    } else if (++trailerFields_ > limits_.maxHeaderFields) {
      Fail(431, "too many trailer fields");
    } else if (l.find('\r') != std::string_view::npos) {
      Fail(400, "malformed trailer line");
    } else {
      ParseField(l, true);
    }
  }
  line_.clear();
  return take;
}

}  // namespace zelc::http::internal
