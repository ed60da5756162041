// The clean and typed JSON codecs beside nlohmann (and, for decoding,
// simdjson's on-demand walk) on the same texts, at 0.1, 1 and 10 MB; the clean
// encoder also on a number-heavy text (records of doubles).
// Every round runs each side once per case, in an order that turns with the
// round; prints per case min/median/max of the rounds, the ratio of the
// medians (peer time ÷ ours: above 1 is faster than the peer), MB/s and
// the median number of page faults a run took (pages the heap had given
// back to the system and faults in again, the usual cause of a side that
// is slow only at some sizes).
//
// Both encoders write from trees that were built from the same text at the
// same time, side by side, and live through the whole run, and each writes
// into a fresh string: the same work on the same heap state. (Timing one
// side's tree right after it was parsed on a heap the other side had just
// churned, as separate benchmark functions do, measures the heap's layout
// as much as the writer.)
//
//   quarnrt_json_bench [--keep-heap] [--only TITLE] [--ours] [rounds] [sizes in KB...]
//                                          (default: 7 rounds, 100 1000 10000)
// --keep-heap fixes the heap's mapping and trimming thresholds, so that
// neither side pays for pages the other side's last text made the heap give
// back: the writers' and readers' own work. --only "clean encode" runs the
// cases whose title starts so, for a profiler; --ours runs only zelc's side
// of them, so that a profile holds nothing of the peers.
#include <simdjson.h>

#include <malloc.h>
#include <sys/resource.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <functional>
#include <nlohmann/json.hpp>
#include <string>
#include <vector>

#include "quarnrt/data/serializers/cleanjson/cleanjson.h"
#include "quarnrt/data/serializers/json_reader.h"
#include "quarnrt/protocol/server/rpc/msg/jsonrpc.h"

namespace {

using namespace quarn::data;
namespace cj = quarn::data::serializers::cleanjson;
namespace msg = quarn::protocol::server::rpc::msg;
using Clock = std::chrono::steady_clock;

void IgnoreErrorStatus(const zelc::Status&) {}

// One task-like record: texts, integers, doubles, booleans, an optional, a
// nested list of messages and a map.
DataValuePtr Record(int i) {
  auto msgs = NewListValue();
  for (int k = 0; k < 2; ++k) {
    auto m = NewStructValue("com.tarvik.quarn.std.localizable_message");
    m->SetField("id", NewStringValue("com.tarvik.korvane.zelc.precheck.step." + std::to_string(k)));
    m->SetField("default_message", NewStringValue("Checking the source appliance <" + std::to_string(i) + "> & its peers"));
    auto args = NewListValue();
    args->Add(NewStringValue("host-" + std::to_string(i)));
    m->SetField("args", args);
    m->SetField("localized", NewOptionalValue());
    m->SetField("params", NewOptionalValue());
    msgs->Add(m);
  }
  auto labels = NewListValue();
  labels->MarkAsMap();
  for (int k = 0; k < 2; ++k) {
    auto e = NewStructValue("map-entry");
    e->SetField("key", NewStringValue("label" + std::to_string(k)));
    e->SetField("value", NewIntegerValue(i * 10 + k));
    labels->Add(e);
  }
  auto rec = NewStructValue("com.tarvik.pqy.task.info");
  rec->SetField("status", NewStringValue(i % 3 ? "RUNNING" : "SUCCEEDED"));
  rec->SetField("cancelable", NewBooleanValue(i % 2 == 0));
  rec->SetField("completed", NewIntegerValue(1234567890123LL + i));
  rec->SetField("ratio", NewDoubleValue(0.125 * i + 0.001));
  rec->SetField("user", NewOptionalValue(NewStringValue("administrator@korvane.local")));
  rec->SetField("end_time", NewOptionalValue());
  rec->SetField("messages", msgs);
  rec->SetField("labels", labels);
  return rec;
}

// A list of records whose clean text is about `bytes` long.
DataValuePtr Document(std::size_t bytes, std::size_t (*sizeOf)(const DataValuePtr&)) {
  auto probe = NewListValue();
  for (int i = 0; i < 64; ++i) probe->Add(Record(i));
  std::size_t per = sizeOf(probe) / 64;
  std::size_t n = std::max<std::size_t>(1, bytes / per);
  auto list = NewListValue();
  for (std::size_t i = 0; i < n; ++i) list->Add(Record(static_cast<int>(i)));
  return list;
}

// A list of records of eight doubles each (measurements), the clean text
// about `bytes` long: the number-heavy text.
DataValuePtr Numbers(std::size_t bytes) {
  auto one = [](int i) {
    auto r = NewStructValue("com.tarvik.bench.sample");
    for (int k = 0; k < 8; ++k) {
      r->SetField("v" + std::to_string(k), NewDoubleValue((i * 7919 % 100003 + 0.5) / (k + 3) * (k % 2 ? 1e-3 : 1e5)));
    }
    return r;
  };
  auto probe = NewListValue();
  for (int i = 0; i < 64; ++i) probe->Add(one(i));
  std::size_t per = cj::DataValueToJsonEncoder().Encode(probe)->size() / 64;
  auto list = NewListValue();
  for (std::size_t i = 0, n = std::max<std::size_t>(1, bytes / per); i < n; ++i) list->Add(one(static_cast<int>(i)));
  return list;
}

std::size_t CleanSize(const DataValuePtr& v) { return cj::DataValueToJsonEncoder().Encode(v)->size(); }
std::size_t TypedSize(const DataValuePtr& v) {
  std::string out;
  IgnoreErrorStatus(msg::AppendTyped(out, v.get(), false));
  return out.size();
}

// Touches every value as a reader of the document would: keys and strings
// unescaped, numbers as their raw text, depth bounded by simdjson itself.
bool Walk(simdjson::ondemand::value v, std::size_t& n) {
  using simdjson::ondemand::json_type;
  json_type t;
  if (v.type().get(t)) return false;
  ++n;
  switch (t) {
    case json_type::object: {
      simdjson::ondemand::object o;
      if (v.get_object().get(o)) return false;
      for (auto field : o) {
        std::string_view k;
        if (field.unescaped_key().get(k)) return false;
        n += k.size();
        if (!Walk(field.value(), n)) return false;
      }
      return true;
    }
    case json_type::array: {
      simdjson::ondemand::array a;
      if (v.get_array().get(a)) return false;
      for (auto item : a) {
        simdjson::ondemand::value iv;
        if (item.get(iv) || !Walk(iv, n)) return false;
      }
      return true;
    }
    case json_type::string: {
      std::string_view s;
      if (v.get_string().get(s)) return false;
      n += s.size();
      return true;
    }
    case json_type::number:
      n += v.raw_json_token().size();
      return true;
    case json_type::boolean: {
      bool b;
      return !v.get_bool().get(b);
    }
    case json_type::null:
      return v.is_null();
  }
  return false;
}

// Counts the reader's events and keeps nothing: the reader alone.
class Count final : public quarn::data::serializers::JsonHandler {
 public:
  bool Null() override { return ++n; }
  bool Bool(bool) override { return ++n; }
  bool Int(std::int64_t) override { return ++n; }
  bool Uint(std::uint64_t) override { return ++n; }
  bool Float(std::string_view t) override { return n += t.size(); }
  bool String(std::string&& s) override { return n += s.size() + 1; }
  bool StartObject() override { return ++n; }
  bool Key(std::string&& k) override { return n += k.size() + 1; }
  bool EndObject() override { return true; }
  bool StartArray() override { return ++n; }
  bool EndArray() override { return true; }
  std::size_t n = 0;
};

struct Side {
  const char* name;
  std::function<void()> run;
  std::vector<double> ms;
  std::vector<double> faults;  // page faults of the round's best run
};

long MinorFaults() {
  rusage ru{};
  getrusage(RUSAGE_SELF, &ru);
  return ru.ru_minflt;
}

double At(std::vector<double> v, double q) {
  std::sort(v.begin(), v.end());
  return v[static_cast<std::size_t>(q * static_cast<double>(v.size() - 1) + 0.5)];
}

// Runs each side `rounds` times, the order turning each round; per round a
// side runs `reps` times and its best time counts (the first run of a
// round pays for the others' cache damage equally).
std::string only;
bool oursOnly = false;

void Case(const char* title, std::size_t bytes, int rounds, std::vector<Side> sides) {
  if (std::string_view(title).substr(0, only.size()) != only) return;
  if (oursOnly) sides.resize(1);
  const int reps = bytes >= (5u << 20) ? 1 : 3;
  for (auto& s : sides) s.run();  // warm-up
  for (int r = 0; r < rounds; ++r) {
    for (std::size_t k = 0; k < sides.size(); ++k) {
      Side& s = sides[(k + static_cast<std::size_t>(r)) % sides.size()];
      double best = 1e300;
      long bestFaults = 0;
      for (int i = 0; i < reps; ++i) {
        long f0 = MinorFaults();
        auto t0 = Clock::now();
        s.run();
        double ms = std::chrono::duration<double, std::milli>(Clock::now() - t0).count();
        if (ms < best) {
          best = ms;
          bestFaults = MinorFaults() - f0;
        }
      }
      s.ms.push_back(best);
      s.faults.push_back(static_cast<double>(bestFaults));
    }
  }
  std::printf("%s, %.2f MB, %d rounds\n", title, static_cast<double>(bytes) / 1e6, rounds);
  const double ours = At(sides[0].ms, 0.5);
  for (const auto& s : sides) {
    double med = At(s.ms, 0.5);
    std::printf("  %-22s min %8.3f  median %8.3f  max %8.3f ms  %7.1f MB/s  %6.0f faults", s.name, At(s.ms, 0), med,
                At(s.ms, 1), static_cast<double>(bytes) / 1e3 / med, At(s.faults, 0.5));
    if (&s != &sides[0]) std::printf("   ours vs this: %.2fx", med / ours);
    std::printf("\n");
  }
}

}  // namespace

int main(int argc, char** argv) {
  if (argc > 1 && std::string_view(argv[1]) == "--keep-heap") {
    // Nothing is mapped or given back to the system per block: each side's
    // own work without the heap's thresholds, which either side's last text
    // moves for the next.
    mallopt(M_MMAP_THRESHOLD, 32 << 20);
    mallopt(M_TRIM_THRESHOLD, 1 << 30);
    ++argv;
    --argc;
  }
  if (argc > 2 && std::string_view(argv[1]) == "--only") {
    only = argv[2];
    argv += 2;
    argc -= 2;
  }
  if (argc > 1 && std::string_view(argv[1]) == "--ours") {
    oursOnly = true;
    ++argv;
    --argc;
  }
  const int rounds = argc > 1 ? std::max(5, std::atoi(argv[1])) : 7;
  std::vector<std::size_t> sizes;
  for (int i = 2; i < argc; ++i) sizes.push_back(static_cast<std::size_t>(std::atol(argv[i])) * 1000);
  if (sizes.empty()) sizes = {100'000, 1'000'000, 10'000'000};

  for (std::size_t target : sizes) {
    // Clean: decode and encode.
    const DataValuePtr doc = Document(target, CleanSize);
    const std::string text = *cj::DataValueToJsonEncoder().Encode(doc);
    const simdjson::padded_string padded(text);
    simdjson::ondemand::parser od;
    cj::JsonToDataValueDecoder dec;
    Case("clean decode", text.size(), rounds,
         {{"zelc DecodeText", [&] {
             auto v = dec.DecodeText(text);
             if (!v) std::abort();
           }},
          {"nlohmann parse", [&] {
             auto j = nlohmann::json::parse(text);
             if (j.is_discarded()) std::abort();
           }},
          {"simdjson on-demand", [&] {
             simdjson::ondemand::document d;
             simdjson::ondemand::value v;
             std::size_t n = 0;
             if (od.iterate(padded).get(d) || d.get_value().get(v) || !Walk(v, n)) std::abort();
           }}});
    // The reader alone against the same walk: events, no values built.
    Case("clean reading, no values built", text.size(), rounds,
         {{"zelc ReadJson", [&] {
             Count c;
             if (!quarn::data::serializers::ReadJson(text, c)) std::abort();
           }},
          {"simdjson on-demand", [&] {
             simdjson::ondemand::document d;
             simdjson::ondemand::value v;
             std::size_t n = 0;
             if (od.iterate(padded).get(d) || d.get_value().get(v) || !Walk(v, n)) std::abort();
           }}});

    // Both trees built from the same text together and kept for the run.
    DataValuePtr ourTree;
    nlohmann::json theirTree;
    {
      auto v = dec.DecodeText(text);
      theirTree = nlohmann::json::parse(text);
      ourTree = *v;
    }
    Case("clean encode", text.size(), rounds,
         {{"zelc Encode", [&] {
             auto t = cj::DataValueToJsonEncoder().Encode(ourTree);
             if (!t || t->empty()) std::abort();
           }},
          {"nlohmann dump", [&] {
             auto t = theirTree.dump();
             if (t.empty()) std::abort();
           }}});

    // Number-heavy: both trees from the same text, as above.
    {
      const std::string numText = *cj::DataValueToJsonEncoder().Encode(Numbers(target));
      DataValuePtr ourNums = *dec.DecodeText(numText);
      nlohmann::json theirNums = nlohmann::json::parse(numText);
      Case("clean encode, number-heavy", numText.size(), rounds,
           {{"zelc Encode", [&] {
               auto t = cj::DataValueToJsonEncoder().Encode(ourNums);
               if (!t || t->empty()) std::abort();
             }},
            {"nlohmann dump", [&] {
               auto t = theirNums.dump();
               if (t.empty()) std::abort();
             }}});
    }

    // Typed: the server's request path, a parsed tree checked and decoded.
    const DataValuePtr typedDoc = Document(target, TypedSize);
    const std::string typedText = *msg::JsonRpc20ResponseSerializer(
        msg::JsonRpc20Response{msg::RpcId(std::string("3f1c7d2e-0b7a-4a52-9d55-1f0e2f9a6c11")),
                               msg::ResponseResult(msg::ResultValue{typedDoc, nullptr}), std::nullopt},
        false);
    msg::JsonRpcDecoder typedDec;
    Case("typed decode through the tree", typedText.size(), rounds,
         {{"zelc tree + decode", [&] {
             auto resp = msg::DeSerializeResponse(typedText);
             if (!resp || !resp->result) std::abort();
             auto r = typedDec.DeserializeMethodResult(std::get<msg::JsonValue>(std::move(*resp->result)));
             if (!r) std::abort();
           }},
          {"nlohmann parse", [&] {
             auto j = nlohmann::json::parse(typedText);
             if (j.is_discarded()) std::abort();
           }}});

    // The same work in 1 MB pieces, each its own tree and text: if these
    // run at the 1 MB rate, what a large text costs more per MB comes from
    // its size alone (its tree no longer fits the caches), not from work
    // that grows faster than the text.
    if (target < (5u << 20)) continue;
    std::vector<DataValuePtr> ourPieces;
    std::vector<nlohmann::json> theirPieces;
    std::vector<std::string> typedPieces;
    std::size_t cleanBytes = 0, typedBytes = 0;
    for (std::size_t done = 0; done + 500'000 < target; done += 1'000'000) {
      const std::string t = *cj::DataValueToJsonEncoder().Encode(Document(1'000'000, CleanSize));
      ourPieces.push_back(*dec.DecodeText(t));
      theirPieces.push_back(nlohmann::json::parse(t));
      cleanBytes += t.size();
      typedPieces.push_back(*msg::JsonRpc20ResponseSerializer(
          msg::JsonRpc20Response{msg::RpcId(std::string("3f1c7d2e-0b7a-4a52-9d55-1f0e2f9a6c11")),
                                 msg::ResponseResult(msg::ResultValue{Document(1'000'000, TypedSize), nullptr}),
                                 std::nullopt},
          false));
      typedBytes += typedPieces.back().size();
    }
    Case("clean encode in 1 MB pieces", cleanBytes, rounds,
         {{"zelc Encode", [&] {
             for (const auto& tree : ourPieces) {
               auto t = cj::DataValueToJsonEncoder().Encode(tree);
               if (!t || t->empty()) std::abort();
             }
           }},
          {"nlohmann dump", [&] {
             for (const auto& tree : theirPieces) {
               auto t = tree.dump();
               if (t.empty()) std::abort();
             }
           }}});
    Case("typed decode in 1 MB pieces", typedBytes, rounds,
         {{"zelc tree + decode", [&] {
             for (const auto& t : typedPieces) {
               auto resp = msg::DeSerializeResponse(t);
               if (!resp || !resp->result) std::abort();
               auto r = typedDec.DeserializeMethodResult(std::get<msg::JsonValue>(std::move(*resp->result)));
               if (!r) std::abort();
             }
           }},
          {"nlohmann parse", [&] {
             for (const auto& t : typedPieces) {
               auto j = nlohmann::json::parse(t);
               if (j.is_discarded()) std::abort();
             }
           }}});
  }
  return 0;
}
