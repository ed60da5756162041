// Decoding a large property-collector answer into records, beside libxml2
// building its DOM from the same bytes, and encoding requests (Google
// Benchmark); with --interleaved [rounds], decoding beside libxml2's pull
// reader and DOM in interleaved rounds at 2.6 and 26 MB:
//   taskset -c 6,7 build-rel/bench/kaltolib/kaltolib_xml_bench --interleaved 5
// Some sides only, at one size: --interleaved 20 "zelc records,libxml2 xmlreader" 10000.
#include <benchmark/benchmark.h>
#include <fmt/format.h>
#include <libxml/parser.h>
#include <libxml/xmlreader.h>
#include <sys/resource.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <functional>
#include <string>
#include <vector>

#include "kaltolib/zyvo25/types/types.h"
#include "kaltolib/zyvo25/xml/decoder.h"
#include "kaltolib/zyvo25/xml/encoder.h"

namespace {

using namespace kalto;

// A RetrievePropertiesEx answer for n VMs with typical properties.
std::string Answer(int n) {
  // The default namespace is declared on the response element and the xsi and xsd prefixes on the
  // envelope, so the xsi:type values below resolve by way of an outer element.
  std::string s =
      "<?xml version=\"1.0\" encoding=\"UTF-8\"?>\n<soapenv:Envelope "
      "xmlns:soapenc=\"http://schemas.xmlsoap.org/soap/encoding/\" "
      "xmlns:soapenv=\"http://schemas.xmlsoap.org/soap/envelope/\" xmlns:xsd=\"http://www.w3.org/2001/XMLSchema\" "
      "xmlns:xsi=\"http://www.w3.org/2001/XMLSchema-instance\"><soapenv:Body><RetrievePropertiesExResponse "
      "xmlns=\"urn:zyvo25\"><returnval>";
  // Every value follows from i alone, so one n gives the same bytes in each run. For i = 1234 the
  // name ends in 01234, the last three octets of the guest address are 234, 4 and 35, the host is
  // host-34 and the MAC ends in 00:04:d2. The annotation holds an &amp;, so decoding has to
  // resolve an entity in each object.
  for (int i = 0; i < n; ++i) {
    s += fmt::format(
        "<objects><obj type=\"VirtualMachine\">vm-{0}</obj>"
        "<propSet><name>name</name><val xsi:type=\"xsd:string\">web-server-{0:05}.example.com</val></propSet>"
        "<propSet><name>config.instanceUuid</name><val xsi:type=\"xsd:string\">5023{0:08x}-1c2d-3e4f-5a6b-7c8d9e0f1a2b</val></propSet>"
        "<propSet><name>runtime.powerState</name><val xsi:type=\"VirtualMachinePowerState\">poweredOn</val></propSet>"
        "<propSet><name>guest.ipAddress</name><val xsi:type=\"xsd:string\">10.{1}.{2}.{3}</val></propSet>"
        "<propSet><name>summary</name><val xsi:type=\"VirtualMachineSummary\"><vm type=\"VirtualMachine\">vm-{0}</vm>"
        "<runtime><host type=\"HostSystem\">host-{4}</host><connectionState>connected</connectionState>"
        "<powerState>poweredOn</powerState><toolsInstallerMounted>false</toolsInstallerMounted>"
        "<bootTime>2024-03-01T10:20:30.123456Z</bootTime><maxCpuUsage>4788</maxCpuUsage>"
        "<maxMemoryUsage>8192</maxMemoryUsage><numMksConnections>0</numMksConnections></runtime>"
        "<config><name>web-server-{0:05}.example.com</name><template>false</template>"
        "<vmPathName>[datastore1] web-{0}/web-{0}.vmx</vmPathName><memorySizeMB>8192</memorySizeMB>"
        "<numCpu>2</numCpu><numEthernetCards>1</numEthernetCards><numVirtualDisks>1</numVirtualDisks>"
        "<uuid>4223{0:08x}-aaaa-bbbb-cccc-ddddeeeeffff</uuid><guestId>other3xLinux64Guest</guestId>"
        "<annotation>Front end &amp; cache tier</annotation></config>"
        "<quickStats><overallCpuUsage>{5}</overallCpuUsage><guestMemoryUsage>1024</guestMemoryUsage>"
        "<hostMemoryUsage>8230</hostMemoryUsage><guestHeartbeatStatus>green</guestHeartbeatStatus>"
        "<uptimeSeconds>86400</uptimeSeconds></quickStats><overallStatus>green</overallStatus></val></propSet>"
        "<propSet><name>config.hardware.device</name><val xsi:type=\"ArrayOfVirtualDevice\">"
        "<VirtualDevice xsi:type=\"VirtualDisk\"><key>2000</key><deviceInfo><label>Hard disk 1</label>"
        "<summary>16,777,216 KB</summary></deviceInfo><backing xsi:type=\"VirtualDiskFlatVer2BackingInfo\">"
        "<fileName>[datastore1] web-{0}/web-{0}.vmdk</fileName><datastore type=\"Datastore\">datastore-11</datastore>"
        "<diskMode>persistent</diskMode><thinProvisioned>true</thinProvisioned></backing>"
        "<controllerKey>1000</controllerKey><unitNumber>0</unitNumber><capacityInKB>16777216</capacityInKB></VirtualDevice>"
        "<VirtualDevice xsi:type=\"VirtualVmxnet3\"><key>4000</key><deviceInfo><label>Network adapter 1</label>"
        "<summary>VM Network</summary></deviceInfo><backing xsi:type=\"VirtualEthernetCardNetworkBackingInfo\">"
        "<deviceName>VM Network</deviceName><network type=\"Network\">network-13</network></backing>"
        "<unitNumber>7</unitNumber><addressType>assigned</addressType><macAddress>00:50:56:{6:02x}:{7:02x}:{8:02x}</macAddress>"
        "</VirtualDevice></val></propSet></objects>",
        i, i % 250, (i / 250) % 250, i % 200 + 1, i % 40, i % 3000, (i >> 16) & 255, (i >> 8) & 255, i & 255);
  }
  s += "</returnval></RetrievePropertiesExResponse></soapenv:Body></soapenv:Envelope>";
  return s;
}

// Built on the first call and shared from then on. The benchmarks call it ahead of their loops,
// which keeps building the text out of the measured time.
const std::string& Doc() {
  static const std::string d = Answer(10000);
  return d;
}

// Skips the envelope and decodes from the response element, matched by local name without regard
// to prefix. Input that ends before that element comes back as an error. Nothing after the element
// is read, so the closing envelope tags go unchecked.
zelc::Status Decode(const std::string& doc, types::RetrievePropertiesExResponse* out) {
  xml::Decoder d(doc);
  d.TypeFunc = types::TypeFunc();
  while (true) {
    auto t = d.Token();
    if (!t) return zelc::Fail(t.error());
    if ((*t)->kind == xml::TokenKind::StartElement && (*t)->start.Name.Local == "RetrievePropertiesExResponse") {
      xml::StartElement s = (*t)->start;
      return d.DecodeElement(out, &s);
    }
  }
}

void BM_DecodeRecords(benchmark::State& state) {
  const std::string& doc = Doc();
  size_t objects = 0;
  for (auto _ : state) {
    // Declared inside the loop, so each iteration fills an empty record and also pays for
    // destroying it, as the DOM benchmark pays for xmlFreeDoc.
    types::RetrievePropertiesExResponse res;
    if (auto st = Decode(doc, &res); !st) {
      state.SkipWithError(st.error().Text().c_str());
      return;
    }
    // An answer without a returnval counts as 0 objects, which shows in the counter and does not
    // stop the run.
    objects = res.Returnval ? res.Returnval->Objects.size() : 0;
    benchmark::DoNotOptimize(res);
  }
  state.counters["objects"] = static_cast<double>(objects);
  state.counters["MB"] = static_cast<double>(doc.size()) / 1e6;
  state.SetBytesProcessed(static_cast<int64_t>(state.iterations() * doc.size()));
}
BENCHMARK(BM_DecodeRecords)->Unit(benchmark::kMillisecond)->MinTime(3.0)->UseRealTime();

void BM_Libxml2DOM(benchmark::State& state) {
  const std::string& doc = Doc();
  for (auto _ : state) {
    // The length parameter is an int, so the document has to stay below 2 GiB. XML_PARSE_NONET
    // forbids fetching anything over the network while parsing.
    xmlDocPtr d = xmlReadMemory(doc.data(), static_cast<int>(doc.size()), "answer.xml", nullptr, XML_PARSE_NONET);
    if (d == nullptr) {
      state.SkipWithError("libxml2 failed");
      return;
    }
    xmlFreeDoc(d);
  }
  state.SetBytesProcessed(static_cast<int64_t>(state.iterations() * doc.size()));
}
BENCHMARK(BM_Libxml2DOM)->Unit(benchmark::kMillisecond)->MinTime(3.0)->UseRealTime();

void BM_EncodeRecords(benchmark::State& state) {
  // Encode the decoded answer's content back: a large typed document.
  types::RetrievePropertiesExResponse res;
  // Decoded once before the loop, so only Marshal and the release of its output are timed.
  if (auto st = Decode(Doc(), &res); !st) {
    state.SkipWithError(st.error().Text().c_str());
    return;
  }
  size_t bytes = 0;
  for (auto _ : state) {
    auto out = xml::Marshal(res);
    if (!out) {
      state.SkipWithError(out.error().Text().c_str());
      return;
    }
    bytes = out->size();
    benchmark::DoNotOptimize(*out);
  }
  state.counters["MB"] = static_cast<double>(bytes) / 1e6;
  // Takes the size of the last output for all iterations, which fits because each one encodes the
  // same unchanged record.
  state.SetBytesProcessed(static_cast<int64_t>(state.iterations() * bytes));
}
BENCHMARK(BM_EncodeRecords)->Unit(benchmark::kMillisecond)->MinTime(3.0)->UseRealTime();

// libxml2's pull reader over the same bytes, as a reader of the answer
// would use it: every node's kind, local name and text looked at.
bool PullLoop(const std::string& doc, std::size_t* seen) {
  xmlTextReaderPtr r = xmlReaderForMemory(doc.data(), static_cast<int>(doc.size()), "answer.xml", nullptr, XML_PARSE_NONET);
  if (r == nullptr) return false;
  std::size_t n = 0;
  int ret;
  // Read gives 1 for a node, 0 at the end of the document and a negative value on a parse error;
  // hence only a final 0 counts as success below.
  while ((ret = xmlTextReaderRead(r)) == 1) {
    const xmlChar* name = xmlTextReaderConstLocalName(r);
    // The sum has no meaning of its own. It gives every value looked at a use, so the work cannot
    // be dropped as unneeded, and callers only test that it is above zero.
    n += static_cast<std::size_t>(xmlTextReaderNodeType(r));
    if (name != nullptr) n += std::strlen(reinterpret_cast<const char*>(name));
    if (xmlTextReaderHasValue(r) == 1) {
      // Name and value belong to the reader and last only until it moves on, so they are measured
      // at once and not freed.
      const xmlChar* v = xmlTextReaderConstValue(r);
      if (v != nullptr) n += std::strlen(reinterpret_cast<const char*>(v));
    }
    if (xmlTextReaderHasAttributes(r) == 1) n += static_cast<std::size_t>(xmlTextReaderAttributeCount(r));
  }
  xmlFreeTextReader(r);
  *seen = n;
  return ret == 0;
}

// The decoder's own pull loop over the same bytes, looked at the same way:
// the tokenizer's share of decoding into records.
bool TokenLoop(const std::string& doc, std::size_t* seen) {
  xml::Decoder d(doc);
  std::size_t n = 0;
  while (true) {
    auto t = d.Token();
    if (!t) {
      *seen = n;
      // Running out of input is the normal end and gives true; any other error gives false, with
      // the sum so far already stored.
      return t.error().Is(zelc::ErrEOF);
    }
    const xml::Token& k = **t;
    n += static_cast<std::size_t>(k.kind);
    if (k.kind == xml::TokenKind::StartElement) {
      // Attributes are only counted, as in PullLoop, where their values are not read either.
      n += k.start.Name.Local.size() + k.start.Attr.size();
    } else if (k.kind == xml::TokenKind::EndElement) {
      n += k.end.Local.size();
    } else {
      n += k.data.size();
    }
  }
}

// A running total for the whole process, threads included, so callers take the difference of two
// readings.
long MinorFaults() {
  rusage ru{};
  getrusage(RUSAGE_SELF, &ru);
  return ru.ru_minflt;
}

// Sorts its own copy and rounds to the nearest index: with 5 values q = 0.5 gives index 2, with 6
// it gives index 3, the upper of the middle two. The list must not be empty, because size() - 1
// would wrap around.
double At(std::vector<double> v, double q) {
  std::sort(v.begin(), v.end());
  return v[static_cast<std::size_t>(q * static_cast<double>(v.size() - 1) + 0.5)];
}

// Decoding into records beside libxml2's pull loop and DOM, rounds
// interleaved with the order turning each round, at 1,000 and 10,000 VMs
// (about 2.6 and 26 MB); min/median/max and the speed ratio.
// only: when not empty, the sides named in it (separated by commas), e.g.
// one for a profiler; vms: when not 0, that size alone.
int Interleaved(int rounds, const std::string& only, int only_vms) {
  for (int vms : {1000, 10000}) {
    // Replaces the first size of the list; the break at the end of the loop then keeps the second
    // from running.
    if (only_vms != 0) vms = only_vms;
    const std::string doc = Answer(vms);
    // The run functions hold references to doc and vms, so a Side must not outlive this turn of
    // the loop.
    struct Side {
      const char* name;
      std::function<bool()> run;
      std::vector<double> ms;
      std::vector<double> faults;
    };
    std::vector<Side> sides = {
        {"zelc records", [&] {
           types::RetrievePropertiesExResponse res;
           // Compares the object count too, so a decode that stopped early without an error still
           // fails the side.
           return Decode(doc, &res) && res.Returnval && res.Returnval->Objects.size() == static_cast<size_t>(vms);
         }},
        {"zelc tokens", [&] {
           std::size_t n = 0;
           return TokenLoop(doc, &n) && n > 0;
         }},
        {"libxml2 xmlreader", [&] {
           std::size_t n = 0;
           return PullLoop(doc, &n) && n > 0;
         }},
        {"libxml2 DOM", [&] {
           xmlDocPtr d = xmlReadMemory(doc.data(), static_cast<int>(doc.size()), "answer.xml", nullptr, XML_PARSE_NONET);
           if (d == nullptr) return false;
           xmlFreeDoc(d);
           return true;
         }},
    };
    if (!only.empty()) {
      // Commas are put around both strings so that only whole names match: "libxml2" alone selects
      // nothing. A blank after a comma in the argument would also prevent a match.
      std::erase_if(sides, [&](const Side& s) { return ("," + only + ",").find("," + std::string(s.name) + ",") == std::string::npos; });
      if (sides.empty()) return std::printf("no side named in %s\n", only.c_str()), 1;
    }
    // One untimed run of each side comes first. It shows that the side works and lets the
    // allocator and caches settle before round one.
    for (auto& s : sides) {
      if (!s.run()) return std::printf("%s failed\n", s.name), 1;
    }
    for (int r = 0; r < rounds; ++r) {
      for (std::size_t k = 0; k < sides.size(); ++k) {
        // The starting side moves on by one each round: with four sides, round 0 runs 0, 1, 2, 3
        // and round 1 runs 1, 2, 3, 0. No side always follows the same pause or always goes first.
        Side& s = sides[(k + static_cast<std::size_t>(r)) % sides.size()];
        // Faults are read before the clock starts and again after it has been read, so getrusage
        // stays out of the time.
        const long f0 = MinorFaults();
        auto t0 = std::chrono::steady_clock::now();
        if (!s.run()) return 1;
        s.ms.push_back(std::chrono::duration<double, std::milli>(std::chrono::steady_clock::now() - t0).count());
        s.faults.push_back(static_cast<double>(MinorFaults() - f0));
      }
    }
    std::printf("%d VMs, %.1f MB, %d rounds\n", vms, static_cast<double>(doc.size()) / 1e6, rounds);
    const double ours = At(sides[0].ms, 0.5);  // the first side left
    for (const auto& s : sides) {
      double med = At(s.ms, 0.5);
      // Bytes / 1e3 / milliseconds equals MB per second: 26,000,000 bytes in 100 ms give 260 MB/s.
      std::printf("  %-18s min %8.2f  median %8.2f  max %8.2f ms  %6.1f MB/s  %6.0f faults", s.name, At(s.ms, 0), med,
                  At(s.ms, 1), static_cast<double>(doc.size()) / 1e3 / med, At(s.faults, 0.5));
      // Above 1 the first side is the faster one: 150 ms against its 100 ms prints 1.50x.
      if (s.name != sides[0].name) std::printf("   ours vs this: %.2fx", med / ours);
      std::printf("\n");
    }
    if (only_vms != 0) break;
  }
  return 0;
}

// Prints the figures, then how decoding into records compares with libxml2.
class RatioReporter : public benchmark::ConsoleReporter {
 public:
  void ReportRuns(const std::vector<Run>& runs) override {
    for (const Run& r : runs) {
      std::string name = r.benchmark_name();
      // Compared as a prefix, because the library appends settings such as the minimum time to the
      // registered name. A later matching run replaces the earlier figure.
      if (name.find("BM_DecodeRecords") == 0) decode_ = r.GetAdjustedRealTime();
      if (name.find("BM_Libxml2DOM") == 0) dom_ = r.GetAdjustedRealTime();
    }
    ConsoleReporter::ReportRuns(runs);
  }
  void Finalize() override {
    ConsoleReporter::Finalize();
    // Both stay 0 until their benchmark has reported, so a filter that leaves one out also drops
    // this line and avoids a division by zero.
    if (decode_ > 0 && dom_ > 0) {
      double mb = static_cast<double>(Doc().size()) / (1024.0 * 1024.0);
      // Dividing by 1e3 turns milliseconds into seconds. The ratio is DOM time over record time,
      // so above 1 decoding into records is faster.
      fmt::print("records: {:.1f} MiB/s, libxml2 DOM: {:.1f} MiB/s, ratio {:.2f}\n", mb / (decode_ / 1e3),
                 mb / (dom_ / 1e3), dom_ / decode_);
    }
  }

 private:
  // The unit follows from kMillisecond in the two registrations; changing it there would make the
  // speeds in Finalize wrong.
  double decode_ = 0, dom_ = 0;  // milliseconds per iteration
};

}  // namespace

int main(int argc, char** argv) {
  // Handled before the benchmark library sees the arguments. At least 5 rounds are run, so
  // "--interleaved 3" still does 5, and text that is no number gives 5 as well. A size that is
  // missing or not a number becomes 0, meaning both sizes.
  if (argc > 1 && std::string(argv[1]) == "--interleaved") {
    return Interleaved(argc > 2 ? std::max(5, std::atoi(argv[2])) : 5, argc > 3 ? argv[3] : "",
                       argc > 4 ? std::atoi(argv[4]) : 0);
  }
  benchmark::Initialize(&argc, argv);
  RatioReporter reporter;
  // The reporter is passed in explicitly so that the closing comparison is printed after the usual
  // table.
  benchmark::RunSpecifiedBenchmarks(&reporter);
  benchmark::Shutdown();
  return 0;
}
