// Encode and decode a 1 MB clean-JSON document and a 1 MB typed JSON-RPC
// response, and parse and dump the same texts with nlohmann; prints MB/s of
// each and the ratios codec / nlohmann.
#include <benchmark/benchmark.h>

#include <cstdio>
#include <map>
#include <nlohmann/json.hpp>
#include <string>

#include "quarnrt/data/serializers/cleanjson/cleanjson.h"
#include "quarnrt/protocol/server/rpc/msg/jsonrpc.h"

namespace {

using namespace quarn::data;
namespace cj = quarn::data::serializers::cleanjson;
namespace msg = quarn::protocol::server::rpc::msg;

// Drops the status of AppendTyped, so the callers below go by the appended text alone.
void IgnoreErrorStatus(const zelc::Status&) {}

// A list of task-like records: texts, integers, doubles, booleans, an
// optional, a nested list of messages and a map.
DataValuePtr MakeDocument(std::size_t targetBytes) {
  auto list = NewListValue();
  std::string probe;
  for (int i = 0; probe.size() < targetBytes; ++i) {
    auto msgs = NewListValue();
    for (int k = 0; k < 2; ++k) {
      auto m = NewStructValue("com.tarvik.quarn.std.localizable_message");
      m->SetField("id", NewStringValue("com.tarvik.korvane.zelc.precheck.step." + std::to_string(k)));
      m->SetField("default_message", NewStringValue("Checking the source appliance <" + std::to_string(i) + "> & its peers"));
      auto args = NewListValue();
      args->Add(NewStringValue("host-" + std::to_string(i)));
      m->SetField("args", args);
      // Without an argument the optional is empty. The user field further down holds a value, so
      // the document has both forms.
      m->SetField("localized", NewOptionalValue());
      m->SetField("params", NewOptionalValue());
      msgs->Add(m);
    }
    auto labels = NewListValue();
    // A map is a list marked as such whose entries are structs with the fields key and value.
    // Record 3 gets label0 = 30 and label1 = 31.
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
    // The LL suffix makes the sum 64 bits wide; the value doesn't fit in 32.
    rec->SetField("completed", NewIntegerValue(1234567890123LL + i));
    // The 0.001 has no exact binary form, so the number writer has to find decimal digits: i = 8
    // gives 1.001.
    rec->SetField("ratio", NewDoubleValue(0.125 * i + 0.001));
    rec->SetField("user", NewOptionalValue(NewStringValue("administrator@korvane.local")));
    rec->SetField("end_time", NewOptionalValue());
    rec->SetField("messages", msgs);
    rec->SetField("labels", labels);
    list->Add(rec);
    // Measures the size by encoding the whole list so far, which would be slow after every record,
    // hence every 64th. The list is measured at 1, 65, 129 and so on records, so it can pass the
    // target by up to 64 records.
    if (i % 64 == 0) probe = *cj::DataValueToJsonEncoder().Encode(list);
  }
  return list;
}

// Built on the first call and kept until exit, so the benchmarks share one tree. The library may
// call a benchmark function several times to settle its iteration count, and the tree is not
// rebuilt for that.
const DataValuePtr& Document() {
  static const DataValuePtr doc = MakeDocument(1 << 20);
  return doc;
}
const std::string& CleanText() {
  static const std::string text = *cj::DataValueToJsonEncoder().Encode(Document());
  return text;
}
// The typed document is larger per value; its list is cut to about 1 MB.
const DataValuePtr& TypedDocument() {
  // Takes records from the front of the full list and measures after every 64. If the full list
  // ended before 1 MiB was reached, all of it would be used.
  static const DataValuePtr doc = [] {
    const auto& all = static_cast<const ListValue&>(*Document()).List();
    auto l = NewListValue();
    std::string out;
    for (const auto& v : all) {
      l->Add(v);
      if (l->List().size() % 64 == 0) {
        // AppendTyped adds to the end of the string, so without this the sizes of earlier
        // measurements would pile up and the list would be cut too early.
        out.clear();
        IgnoreErrorStatus(msg::AppendTyped(out, l.get(), false));
        if (out.size() >= (1u << 20)) break;
      }
    }
    // Converts the list pointer to the general pointer type, which is the type the lambda must
    // return.
    return DataValuePtr(l);
  }();
  return doc;
}
const std::string& TypedText() {
  // Uses the same id, result and flag as TypedEncode, whose byte count is taken from this text.
  static const std::string text = *msg::JsonRpc20ResponseSerializer(
      msg::JsonRpc20Response{msg::RpcId(std::string("3f1c7d2e-0b7a-4a52-9d55-1f0e2f9a6c11")),
                             msg::ResponseResult(msg::ResultValue{TypedDocument(), nullptr}), std::nullopt},
      false);
  return text;
}

void CleanEncode(benchmark::State& st) {
  const auto& doc = Document();
  for (auto _ : st) {
    // The encoder and its output string are made anew in each pass, so their allocation and
    // release are part of the time.
    auto text = cj::DataValueToJsonEncoder().Encode(doc);
    benchmark::DoNotOptimize(text);
  }
  st.SetBytesProcessed(st.iterations() * CleanText().size());
}
void CleanDecode(benchmark::State& st) {
  const auto& text = CleanText();
  for (auto _ : st) {
    auto v = cj::JsonToDataValueDecoder().DecodeText(text);
    // After SkipWithError the current pass still runs to its end, then the loop stops. A skipped
    // run reports no byte rate, so its line in the ratio table is left out.
    if (!v) st.SkipWithError("decode failed");
    benchmark::DoNotOptimize(v);
  }
  st.SetBytesProcessed(st.iterations() * text.size());
}
void NlohmannCleanParse(benchmark::State& st) {
  const auto& text = CleanText();
  for (auto _ : st) {
    // Throws on bad text by default, so there is no result to test. Freeing the tree at the end of
    // each pass is timed, as it is in CleanDecode.
    auto j = nlohmann::json::parse(text);
    benchmark::DoNotOptimize(j);
  }
  st.SetBytesProcessed(st.iterations() * text.size());
}
void NlohmannCleanDump(benchmark::State& st) {
  // Parsed once before the loop, so only dump is timed.
  auto j = nlohmann::json::parse(CleanText());
  for (auto _ : st) {
    auto text = j.dump();
    benchmark::DoNotOptimize(text);
  }
  // Counts the codec's text rather than dump's own output. Both sides are thus divided by the same
  // bytes, and the ratio of the rates is the ratio of the times.
  st.SetBytesProcessed(st.iterations() * CleanText().size());
}

void TypedEncode(benchmark::State& st) {
  // Built outside the loop, so only the serializing is timed.
  msg::JsonRpc20Response resp{msg::RpcId(std::string("3f1c7d2e-0b7a-4a52-9d55-1f0e2f9a6c11")),
                              msg::ResponseResult(msg::ResultValue{TypedDocument(), nullptr}), std::nullopt};
  for (auto _ : st) {
    auto text = msg::JsonRpc20ResponseSerializer(resp, false);
    benchmark::DoNotOptimize(text);
  }
  st.SetBytesProcessed(st.iterations() * TypedText().size());
}
// The client's path: the response read in one pass, its result decoded.
void TypedDecode(benchmark::State& st) {
  const auto& text = TypedText();
  for (auto _ : st) {
    auto resp = msg::DecodeResponseBody(text);
    // A response that decodes but carries no result counts as a failure too.
    if (!resp || !resp->result) st.SkipWithError("decode failed");
    benchmark::DoNotOptimize(resp);
  }
  st.SetBytesProcessed(st.iterations() * text.size());
}
// The server's way through a parsed tree: check, then decode the result.
void TypedDecodeTree(benchmark::State& st) {
  const auto& text = TypedText();
  msg::JsonRpcDecoder dec;
  for (auto _ : st) {
    auto resp = msg::DeSerializeResponse(text);
    if (!resp) st.SkipWithError("response failed");
    // Moving the parsed tree out spares a deep copy that would be timed. It is allowed because
    // resp is new in each pass. std::get throws if the result holds another alternative than
    // JsonValue.
    auto r = dec.DeserializeMethodResult(std::get<msg::JsonValue>(std::move(*resp->result)));
    if (!r) st.SkipWithError("decode failed");
    benchmark::DoNotOptimize(r);
  }
  st.SetBytesProcessed(st.iterations() * text.size());
}
// The decoder alone on the typed value text, without the parsed tree.
void TypedDecodeDirect(benchmark::State& st) {
  static const std::string value = [] {
    std::string out;
    IgnoreErrorStatus(msg::AppendTyped(out, TypedDocument().get(), false));
    return out;
  }();
  msg::JsonRpcDecoder dec;
  for (auto _ : st) {
    auto v = dec.DecodeText(value);
    if (!v) st.SkipWithError("decode failed");
    benchmark::DoNotOptimize(v);
  }
  // Counts the bare value's text, which lacks the response around it, and not TypedText.
  st.SetBytesProcessed(st.iterations() * value.size());
}
void NlohmannTypedParse(benchmark::State& st) {
  const auto& text = TypedText();
  for (auto _ : st) {
    auto j = nlohmann::json::parse(text);
    benchmark::DoNotOptimize(j);
  }
  st.SetBytesProcessed(st.iterations() * text.size());
}
void NlohmannTypedDump(benchmark::State& st) {
  auto j = nlohmann::json::parse(TypedText());
  for (auto _ : st) {
    auto text = j.dump();
    benchmark::DoNotOptimize(text);
  }
  st.SetBytesProcessed(st.iterations() * TypedText().size());
}

// The function names registered here are the keys that main looks up for the ratios. A renamed
// benchmark must be renamed there too, or its line silently disappears.
BENCHMARK(CleanEncode)->Unit(benchmark::kMillisecond);
BENCHMARK(NlohmannCleanDump)->Unit(benchmark::kMillisecond);
BENCHMARK(CleanDecode)->Unit(benchmark::kMillisecond);
BENCHMARK(NlohmannCleanParse)->Unit(benchmark::kMillisecond);
BENCHMARK(TypedEncode)->Unit(benchmark::kMillisecond);
BENCHMARK(NlohmannTypedDump)->Unit(benchmark::kMillisecond);
BENCHMARK(TypedDecode)->Unit(benchmark::kMillisecond);
BENCHMARK(TypedDecodeTree)->Unit(benchmark::kMillisecond);
BENCHMARK(TypedDecodeDirect)->Unit(benchmark::kMillisecond);
BENCHMARK(NlohmannTypedParse)->Unit(benchmark::kMillisecond);

// Collects MB/s per benchmark for the ratio table.
class RatioReporter : public benchmark::ConsoleReporter {
 public:
  void ReportRuns(const std::vector<Run>& runs) override {
    // The base class prints the usual console table; without this call the results would only be
    // collected.
    ConsoleReporter::ReportRuns(runs);
    for (const auto& r : runs) {
      auto it = r.counters.find("bytes_per_second");
      // The counter is already a rate here, so it only needs scaling to decimal megabytes: 2.5e8
      // becomes 250. A repeated run of the same name overwrites the earlier one.
      if (it != r.counters.end()) mbps[r.benchmark_name()] = it->second.value / 1e6;
    }
  }
  std::map<std::string, double> mbps;
};

}  // namespace

int main(int argc, char** argv) {
  // Must come before the run, as it takes the library's own flags, such as a filter, out of argv.
  benchmark::Initialize(&argc, argv);
  // Printing the sizes also builds both documents and both texts, before any benchmark starts.
  std::printf("clean document %zu bytes, typed response %zu bytes\n", CleanText().size(), TypedText().size());
  RatioReporter rep;
  benchmark::RunSpecifiedBenchmarks(&rep);
  auto ratio = [&](const char* label, const char* a, const char* b) {
    // Tests with count first, because operator[] would insert a zero for a benchmark that a filter
    // left out. The last test prevents a division by zero.
    if (rep.mbps.count(a) && rep.mbps.count(b) && rep.mbps[b] > 0) {
      // Above 1 the codec is faster: 400 against 200 MB/s prints 2.00.
      std::printf("%-34s %8.1f MB/s vs %8.1f MB/s  ratio %.2f\n", label, rep.mbps[a], rep.mbps[b],
                  rep.mbps[a] / rep.mbps[b]);
    }
  };
  ratio("clean encode / nlohmann dump", "CleanEncode", "NlohmannCleanDump");
  ratio("clean decode / nlohmann parse", "CleanDecode", "NlohmannCleanParse");
  ratio("typed encode / nlohmann dump", "TypedEncode", "NlohmannTypedDump");
  ratio("typed decode / nlohmann parse", "TypedDecode", "NlohmannTypedParse");
  // The three typed decoding ways are all set against the same nlohmann parse, so their ratios can
  // be compared with each other.
  ratio("typed decode via tree / nlohmann", "TypedDecodeTree", "NlohmannTypedParse");
  ratio("typed value decode / nlohmann", "TypedDecodeDirect", "NlohmannTypedParse");
  benchmark::Shutdown();
  return 0;
}
