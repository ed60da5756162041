// Retrieving 10,000 VMs with 10 properties each from the simulator and
// loading them into records, with the time split into transport (the
// answer's bytes), decoding (bytes to object contents) and record loading
// (object contents to mo::VirtualMachine); BM_DecodeLoad repeats the last
// two over pages fetched once.
//
//   build-rel/bench/kaltolib/kaltolib_retrieve_bench --benchmark_repetitions=5
#include <benchmark/benchmark.h>
#include <fmt/format.h>

#include <chrono>
#include <ctime>
#include <cstdlib>
#include <fstream>
#include <nlohmann/json.hpp>

#include "kaltolib/property/property.h"
#include "kaltolib/session/session.h"
#include "kaltolib/zyvo25/methods/methods.h"
#include "kaltolib/zyvo25/xml/decoder.h"
#include "kaltolib/zyvo25/xml/encoder.h"
#include "tests/sim/sim_server.h"

namespace {

using namespace kalto;
using Clock = std::chrono::steady_clock;
// The count goes into the simulator's fixture and is also what the record checks expect. With
// pages of 1000, a retrieval takes ten answers when each page is full: the first and nine
// continuations.
constexpr int kVMs = 10000;
constexpr int kPage = 1000;

// The record checks read config.hardware.numCPU from the last VM, so that path has to stay in the
// list.
const std::vector<std::string> kPaths = {
    "name", "runtime.powerState", "runtime.connectionState", "config.instanceUuid", "config.uuid",
    "config.guestId", "config.hardware.numCPU", "config.hardware.memoryMB", "guest.ipAddress", "summary.overallStatus"};

// What the benchmarks share: the running simulator, a logged-in client, and the folder that holds
// the generated VMs.
struct World {
  std::unique_ptr<zelc::testsim::SimServer> sim;
  zyvo25::ClientPtr api;
  types::ManagedObjectReference folder;
};

// The first call starts the simulator, logs in and looks up the folder; later calls return the
// same object. It is never deleted, so no static destructor takes it down at exit. A failed start
// or login ends the process, as no benchmark can run without it.
World& W() {
  static World* w = [] {
    auto* x = new World();
    std::string fx = "/tmp/zelc-retrieve-bench.json";
    {
      std::ifstream in(zelc::testsim::SimDir() + "/fixtures/default.json");
      nlohmann::json j = nlohmann::json::parse(in);
      j["entities"].push_back({{"type", "Folder"}, {"name", "load"}, {"parent", "/dc1/vm"}});
      // One entry with a count stands for all the VMs. The braces in the name are passed on as
      // they are; nothing here formats them.
      j["entities"].push_back({{"type", "VirtualMachine"}, {"name", "load-{i:05d}"}, {"count", kVMs},
                               {"parent", "/dc1/vm/load"}, {"pool", "/dc1/host/cluster1/Resources"},
                               {"ipAddress", "10.0.0.1"}});
      // The stream is a temporary, so the file is flushed and closed at the end of this statement,
      // before the simulator is told to read it.
      std::ofstream(fx) << j.dump();
    }
    auto s = zelc::testsim::SimServer::Start({.fixture = fx, .args = {}});
    if (!s) {
      fmt::print(stderr, "simulator: {}\n", s.error().Text());
      std::exit(1);
    }
    x->sim = std::move(*s);
    auto sc = *soap::NewClient(x->sim->SdkUrl(), false);
    sc->SetThumbprint(x->sim->Info().host + ":" + std::to_string(x->sim->Info().httpsPort),
                      x->sim->Info().thumbprintSha256);
    auto zelcCtx = zelc::Context::Background();
    x->api = *zyvo25::NewClient(zelcCtx, sc);
    session::Manager m(x->api);
    if (!m.Login(zelcCtx, session::UserInfo{"administrator@tarvik.local", "Sim-Admin-1!"})) std::exit(1);
    std::string f = nlohmann::json::parse(*x->sim->Control("lookup", R"({"path":"/dc1/vm/load"})")).get<std::string>();
    // The lookup gives type and value joined by a colon, and only the part after it is kept:
    // "Folder:group-7" becomes "group-7".
    x->folder = {"Folder", f.substr(f.find(':') + 1), ""};
    return x;
  }();
  return *w;
}

// Starts at the load folder and follows childEntity to the VMs. The folder is marked as skipped
// and the traversal is not, so the answer is to hold the children without their parent.
std::vector<types::PropertyFilterSpec> Spec() {
  types::PropertySpec ps;
  ps.Type = "VirtualMachine";
  ps.PathSet = kPaths;
  types::TraversalSpec t;
  t.Type = "Folder";
  t.Path = "childEntity";
  t.Skip = false;
  types::ObjectSpec os;
  os.Obj = W().folder;
  os.Skip = true;
  os.SelectSet.push_back(t);
  types::PropertyFilterSpec spec;
  spec.PropSet.push_back(ps);
  spec.ObjectSet.push_back(os);
  return {spec};
}

// Builds the request document by hand around an encoded Body, so that a benchmark can time sending
// and decoding apart.
template <class M>
std::string Envelope(typename M::Request req) {
  soap::MethodBody<M> b;
  b.Req = std::move(req);
  std::string doc = "<?xml version=\"1.0\" encoding=\"UTF-8\"?>\n<Envelope xmlns=\"http://schemas.xmlsoap.org/soap/envelope/\">";
  // The encoder writes into doc, so it has to be flushed before the closing tag is added.
  xml::Encoder e(&doc);
  (void)e.EncodeValueElement(b.BodyType(), &b, xml::StartElement{{"", "Body"}, {}});
  (void)e.Flush();
  return doc + "</Envelope>";
}

// Returns the undecoded answer, read whole up to 1 GiB. Errors end the process, so callers always
// get a body.
std::string Post(const std::string& doc) {
  auto& sc = *W().api->SoapClient;
  soap::HttpRequest r;
  r.Method = "POST";
  r.URL = sc.URL().String();
  r.Body = doc;
  r.Headers.Set("Content-Type", "text/xml; charset=\"utf-8\"");
  r.Headers.Set("SOAPAction", "urn:zyvo25/9.1.0.0");
  std::string body;
  auto st = sc.Do(zelc::Context::Background(), std::move(r), [&](soap::HttpResponse& resp) -> zelc::Status {
    // The body is read inside the callback, which makes reading it part of the transport time.
    auto all = resp.ReadAll(size_t{1} << 30);
    if (!all) return zelc::Fail(all.error());
    body = std::move(*all);
    return zelc::Ok();
  });
  if (!st) {
    fmt::print(stderr, "post: {}\n", st.error().Text());
    std::exit(1);
  }
  return body;
}

// Skips tokens up to the Body element, whatever its prefix, and decodes from there. The exit codes
// tell the failures apart: 2 when the tokens fail or run out before a Body, 3 when the Body does
// not decode; the callers use 4 for record loading.
template <class M>
typename M::Response Decode(const std::string& page) {
  soap::MethodBody<M> b;
  xml::Decoder d(page);
  d.TypeFunc = types::TypeFunc();
  while (true) {
    auto t = d.Token();
    if (!t) std::exit(2);
    if ((*t)->kind == xml::TokenKind::StartElement && (*t)->start.Name.Local == "Body") {
      xml::StartElement s = (*t)->start;
      if (!d.DecodeValue(b.BodyType(), &b, &s)) std::exit(3);
      break;
    }
  }
  return std::move(*b.Res);
}

double Secs(Clock::duration d) { return std::chrono::duration<double>(d).count(); }

// Processor time of the whole process (decoding runs on a thread of its own).
double CpuSecs() {
  timespec ts{};
  clock_gettime(CLOCK_PROCESS_CPUTIME_ID, &ts);
  return static_cast<double>(ts.tv_sec) + static_cast<double>(ts.tv_nsec) * 1e-9;
}

// One round: the pages' bytes, their decoding, and the records.
void BM_RetrieveSplit(benchmark::State& state) {
  double transport = 0, decode = 0, load = 0;
  size_t objects = 0;
  for (auto _ : state) {
    types::RetrievePropertiesEx req;
    // W() is called before t0, so a simulator started by this call stays out of the three split
    // times.
    req.This = W().api->ServiceContent.PropertyCollector;
    req.SpecSet = Spec();
    req.Options.MaxObjects = kPage;
    auto t0 = Clock::now();
    // Encoding the request falls within the transport time, along with the exchange itself.
    std::vector<std::string> pages{Post(Envelope<methods::desc::RetrievePropertiesEx>(req))};
    auto t1 = Clock::now();
    std::vector<types::ObjectContent> all;
    auto first = Decode<methods::desc::RetrievePropertiesEx>(pages[0]);
    auto t2 = Clock::now();
    transport += Secs(t1 - t0);
    decode += Secs(t2 - t1);
    all = std::move(first.Returnval->Objects);
    std::string token = first.Returnval->Token;
    // An empty token marks the last page. Each continuation sends the token of the page before it,
    // so the pages can only be fetched in order.
    while (!token.empty()) {
      types::ContinueRetrievePropertiesEx c;
      c.This = req.This;
      c.Token = token;
      auto a = Clock::now();
      std::string page = Post(Envelope<methods::desc::ContinueRetrievePropertiesEx>(c));
      auto b = Clock::now();
      auto r = Decode<methods::desc::ContinueRetrievePropertiesEx>(page);
      auto e = Clock::now();
      transport += Secs(b - a);
      decode += Secs(e - b);
      // Gathering the objects comes after the last clock reading and counts towards neither
      // decoding nor transport; BM_DecodeLoad does include it in decoding.
      for (auto& o : r.Returnval.Objects) all.push_back(std::move(o));
      token = r.Returnval.Token;
    }
    auto l0 = Clock::now();
    std::vector<mo::VirtualMachine> vms;
    if (!mo::LoadObjectContentMoving(all, &vms)) std::exit(4);
    auto l1 = Clock::now();
    load += Secs(l1 - l0);
    objects += vms.size();
    // Checks the count and one nested value of the last record, so a retrieval that lost pages or
    // properties is not reported as a fast one.
    if (vms.size() != static_cast<size_t>(kVMs) || !vms.back().Config || vms.back().Config->Hardware.NumCPU != 2) {
      state.SkipWithError("records incomplete");
    }
  }
  // The objects and the times are both summed over the iterations, so the rates need no division
  // by their number, unlike the seconds above them: 10,000 objects in 2 s of decoding and loading
  // give 5,000 per second.
  double n = static_cast<double>(objects);
  state.counters["transport_s"] = transport / static_cast<double>(state.iterations());
  state.counters["decode_s"] = decode / static_cast<double>(state.iterations());
  state.counters["load_s"] = load / static_cast<double>(state.iterations());
  state.counters["decode+load_obj/s"] = n / (decode + load);
  state.counters["total_obj/s"] = n / (transport + decode + load);
  state.SetItemsProcessed(static_cast<int64_t>(objects));
}
BENCHMARK(BM_RetrieveSplit)->Unit(benchmark::kMillisecond)->Iterations(1)->UseRealTime();

// Decoding and record loading alone, over one retrieval's pages fetched
// once: steady figures for the two costs the goal names, and a clean profile.
void BM_DecodeLoad(benchmark::State& state) {
  // Static, because the library may call this function several times while it settles the number
  // of iterations; the pages are fetched once, before the timed loop. They are decoded here as
  // well, but only to get the next token.
  static const std::vector<std::string> pages = [] {
    types::RetrievePropertiesEx req;
    req.This = W().api->ServiceContent.PropertyCollector;
    req.SpecSet = Spec();
    req.Options.MaxObjects = kPage;
    std::vector<std::string> out{Post(Envelope<methods::desc::RetrievePropertiesEx>(req))};
    std::string token = Decode<methods::desc::RetrievePropertiesEx>(out[0]).Returnval->Token;
    while (!token.empty()) {
      types::ContinueRetrievePropertiesEx c;
      c.This = req.This;
      c.Token = token;
      out.push_back(Post(Envelope<methods::desc::ContinueRetrievePropertiesEx>(c)));
      token = Decode<methods::desc::ContinueRetrievePropertiesEx>(out.back()).Returnval.Token;
    }
    return out;
  }();
  double decode = 0, load = 0, decodeCpu = 0, loadCpu = 0;
  size_t objects = 0;
  for (auto _ : state) {
    double c0 = CpuSecs();
    auto t0 = Clock::now();
    // The contents are decoded anew in each iteration, since loading moves out of them; the pages
    // themselves stay const.
    std::vector<types::ObjectContent> all = std::move(Decode<methods::desc::RetrievePropertiesEx>(pages[0]).Returnval->Objects);
    for (size_t i = 1; i < pages.size(); ++i) {
      auto r = Decode<methods::desc::ContinueRetrievePropertiesEx>(pages[i]);
      for (auto& o : r.Returnval.Objects) all.push_back(std::move(o));
    }
    auto t1 = Clock::now();
    // Processor time is read outside the wall-clock readings at the start and here, so these calls
    // do not add to the wall-clock decoding time.
    double c1 = CpuSecs();
    std::vector<mo::VirtualMachine> vms;
    if (!mo::LoadObjectContentMoving(all, &vms)) std::exit(4);
    auto t2 = Clock::now();
    double c2 = CpuSecs();
    decode += Secs(t1 - t0);
    load += Secs(t2 - t1);
    decodeCpu += c1 - c0;
    loadCpu += c2 - c1;
    objects += vms.size();
    if (vms.size() != static_cast<size_t>(kVMs) || !vms.back().Config || vms.back().Config->Hardware.NumCPU != 2) {
      state.SkipWithError("records incomplete");
    }
  }
  double n = static_cast<double>(objects);
  state.counters["decode_obj/s"] = n / decode;
  state.counters["load_obj/s"] = n / load;
  state.counters["decode+load_obj/s"] = n / (decode + load);
  // By the process's processor time, which a machine busy with other work
  // disturbs less than the clock.
  state.counters["cpu_decode+load_obj/s"] = n / (decodeCpu + loadCpu);
}
BENCHMARK(BM_DecodeLoad)->Unit(benchmark::kMillisecond)->UseRealTime();

// The collector as callers use it: streamed decoding, then the records.
void BM_CollectorRetrieve(benchmark::State& state) {
  // Set up before the loop, so neither the simulator's start nor the login is timed when this
  // benchmark runs alone.
  auto pc = property::DefaultCollector(W().api);
  size_t objects = 0;
  for (auto _ : state) {
    types::RetrieveProperties req;
    req.SpecSet = Spec();
    auto contents = pc->RetrieveProperties(zelc::Context::Background(), req, {kPage});
    if (!contents) {
      state.SkipWithError(contents.error().Text().c_str());
      // The return is needed: SkipWithError does not leave a range-based loop by itself, and
      // contents holds no value to load.
      return;
    }
    std::vector<mo::VirtualMachine> vms;
    if (!mo::LoadObjectContentMoving(*contents, &vms)) std::exit(4);
    objects += vms.size();
  }
  state.SetItemsProcessed(static_cast<int64_t>(objects));
}
BENCHMARK(BM_CollectorRetrieve)->Unit(benchmark::kMillisecond)->Iterations(1)->UseRealTime();

}  // namespace

BENCHMARK_MAIN();
