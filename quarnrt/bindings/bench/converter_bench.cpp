// Native -> data value -> native for a record of 10,000 nested elements,
// beside the same record through nlohmann's to_json/from_json. Prints the
// ratio of the two round trips at the end.
#include <benchmark/benchmark.h>

#include <cstdio>
#include <map>
#include <nlohmann/json.hpp>

#include "quarnrt/bindings/record.h"
#include "quarnrt/bindings/type_converter.h"

namespace {

using namespace quarn::bindings;

// Leaf record of the tree. It is described twice, by Type__ for the framework and by
// to_json/from_json for nlohmann; both descriptions must cover the same fields, or the two round
// trips stop doing the same work and their ratio means little.
struct Point {
  std::int64_t x = 0;
  std::int64_t y = 0;
  static BindingTypePtr Type__() {
    // Built on the first call and shared afterwards, so asking for the type inside the timed loop
    // does not rebuild the field table.
    static const auto t = RecordBuilder<Point>("bench.point")
                              .Field("x", QUARN_MEMBER(Point, x), NewIntegerType())
                              .Field("y", QUARN_MEMBER(Point, y), NewIntegerType())
                              .Struct();
    return t;
  }
};

struct Item {
  std::string name;
  std::int64_t id = 0;
  double weight = 0;
  bool active = false;
  std::optional<std::string> note;
  std::vector<std::string> tags;
  Point where;
  static BindingTypePtr Type__() {
    // The nested record is bound through its Type__ function instead of a finished type, so
    // Point's binding is fetched when the reference is resolved.
    static const auto t = RecordBuilder<Item>("bench.item")
                              .Field("name", QUARN_MEMBER(Item, name), NewStringType())
                              .Field("id", QUARN_MEMBER(Item, id), NewIntegerType())
                              .Field("weight", QUARN_MEMBER(Item, weight), NewDoubleType())
                              .Field("active", QUARN_MEMBER(Item, active), NewBooleanType())
                              .Field("note", QUARN_MEMBER(Item, note), NewOptionalType(NewStringType()))
                              .Field("tags", QUARN_MEMBER(Item, tags), NewListType(NewStringType()))
                              .Field("where", QUARN_MEMBER(Item, where), NewReferenceType<Point>())
                              .Struct();
    return t;
  }
};

struct Doc {
  std::string title;
  std::vector<Item> items;
  static BindingTypePtr Type__() {
    static const auto t = RecordBuilder<Doc>("bench.doc")
                              .Field("title", QUARN_MEMBER(Doc, title), NewStringType())
                              .Field("items", QUARN_MEMBER(Doc, items), NewListType(NewReferenceType<Item>()))
                              .Struct();
    return t;
  }
};

void to_json(nlohmann::json& j, const Point& p) { j = nlohmann::json{{"x", p.x}, {"y", p.y}}; }
void from_json(const nlohmann::json& j, Point& p) {
  j.at("x").get_to(p.x);
  j.at("y").get_to(p.y);
}
void to_json(nlohmann::json& j, const Item& i) {
  j = nlohmann::json{{"name", i.name}, {"id", i.id},     {"weight", i.weight},
                     {"active", i.active}, {"tags", i.tags}, {"where", i.where}};
  // An unset note is written as an explicit null, not left out, because from_json reads the key
  // with at(), which throws when the key is missing.
  j["note"] = i.note ? nlohmann::json(*i.note) : nlohmann::json(nullptr);
}
void from_json(const nlohmann::json& j, Item& i) {
  j.at("name").get_to(i.name);
  j.at("id").get_to(i.id);
  j.at("weight").get_to(i.weight);
  j.at("active").get_to(i.active);
  j.at("tags").get_to(i.tags);
  j.at("where").get_to(i.where);
  const auto& n = j.at("note");
  i.note = n.is_null() ? std::nullopt : std::optional<std::string>(n.get<std::string>());
}
void to_json(nlohmann::json& j, const Doc& d) { j = nlohmann::json{{"title", d.title}, {"items", d.items}}; }
void from_json(const nlohmann::json& j, Doc& d) {
  j.at("title").get_to(d.title);
  j.at("items").get_to(d.items);
}

// The record is built on the first call and then returned by reference, so both benchmarks convert
// the same unchanging input.
const Doc& Sample() {
  static const Doc d = [] {
    Doc d;
    d.title = "benchmark document";
    for (int i = 0; i < 10000; ++i) {
      Item it;
      it.name = "item-" + std::to_string(i);
      it.id = i;
      it.weight = i * 0.5;
      it.active = i % 2 == 0;
      // Leaves the optional unset in two of three items, so both branches of the note conversion
      // run. Item 3, for example, has weight 1.5, active false, a note and where {3, -3}, while
      // item 4 has no note.
      if (i % 3 == 0) it.note = "note";
      it.tags = {"a", "b"};
      it.where = Point{i, -i};
      d.items.push_back(std::move(it));
    }
    return d;
  }();
  return d;
}

void BM_Framework(benchmark::State& state) {
  TypeConverter c;
  for (auto _ : state) {
    auto dv = c.ToQuarn(Sample(), Doc::Type__());
    auto back = c.ToNative<Doc>(*dv, Doc::Type__());
    // Checks that a result came back and that no element was lost; the field values themselves are
    // not compared.
    if (!back || back->items.size() != 10000) state.SkipWithError("conversion failed");
    benchmark::DoNotOptimize(back);
  }
}
BENCHMARK(BM_Framework)->Unit(benchmark::kMillisecond);

void BM_Nlohmann(benchmark::State& state) {
  for (auto _ : state) {
    // The implicit conversion finds to_json by argument-dependent lookup, which then recurses
    // through Doc, Item and Point.
    nlohmann::json j = Sample();
    Doc back = j.get<Doc>();
    if (back.items.size() != 10000) state.SkipWithError("conversion failed");
    benchmark::DoNotOptimize(back);
  }
}
BENCHMARK(BM_Nlohmann)->Unit(benchmark::kMillisecond);

// Remembers the time per iteration of each run to print the ratio.
class RatioReporter : public benchmark::ConsoleReporter {
 public:
  void ReportRuns(const std::vector<Run>& runs) override {
    // Keyed by the full benchmark name, so a later run of the same name replaces the earlier time.
    // The adjusted time is in the run's own unit; the ratio in main relies on both benchmarks
    // being registered with the same one.
    for (const auto& r : runs) times[r.benchmark_name()] = r.GetAdjustedRealTime();
    ConsoleReporter::ReportRuns(runs);
  }
  std::map<std::string, double> times;
};

}  // namespace

int main(int argc, char** argv) {
  benchmark::Initialize(&argc, argv);
  RatioReporter reporter;
  benchmark::RunSpecifiedBenchmarks(&reporter);
  auto f = reporter.times.find("BM_Framework");
  auto n = reporter.times.find("BM_Nlohmann");
  // A name filter on the command line can leave one benchmark out, in which case no ratio is
  // printed. With 30 ms for the framework and 20 ms for nlohmann the line shows 1.50, so values
  // above 1 mean the framework is slower.
  if (f != reporter.times.end() && n != reporter.times.end() && n->second > 0) {
    std::printf("framework / nlohmann round trip: %.2f\n", f->second / n->second);
  }
  benchmark::Shutdown();
  return 0;
}
