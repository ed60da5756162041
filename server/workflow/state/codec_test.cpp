// What the state codec's readers make of valid and damaged texts, result by
// result and error text by error text: state files and journals on disk are
// read by every later version, which must take and refuse the same files.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "server/workflow/state/codec.h"

namespace zelc::workflow::state {
namespace {

// "ok: " and the state's form after reading, or "error: " and the failure.
std::string Outcome(const Status& s, const Process& p) {
  // A failure gives its error text alone and says nothing about the state, so the tests below
  // compare JSON(p) with a text taken earlier to see that a refused input changed nothing.
  return s ? "ok: " + JSON(p) : "error: " + s.error().Text();
}

// A state with a value, a pool and identifiers of its own, so that what a
// text leaves alone shows.
Process Prepared() {
  // The external ID and the pool name are not set here, so both show as "" in the expected results
  // unless a text sets them. The cases count on the exact values below: a change here has to be
  // carried into kPre, kOld and kEnv, and into the results that are written out in full.
  Process p;
  // Read and written under the key "uuid". A text without that key, or with null for it, leaves
  // "kept" in place.
  p.ExecutionID = "kept";
  p.Env = env::NewEnv();
  // The value is handed over as JSON text, so it is printed as the number in "pre":1 and not as a
  // string. The status can be dropped because a failed store would show as a missing "pre" in the
  // expected results.
  IgnoreError(env::StoreEncoded(p.Env.get(), "pre", std::optional<std::string>("1")));
  p.Pools = std::make_shared<PoolMap>();
  // The maps of this pool are present but empty and print as {}. A pool that a reader builds from
  // a text has null for the maps the text lacks, so the two are easy to tell apart: "old" shows
  // "sync":{} where a newly read "p" shows "sync":null.
  auto old = Pool::New();
  // Matches the ID of the one event below, whose parent is 4. A text that does not name the pool
  // leaves the 5, while a journal change with "eventId":7 turns it into 7.
  old->EventID = 5;
  (*old->Active)["a"] = process::State{process::RUN, 0};
  (*old->Events)["a"].push_back(Event{.ID = 5, .ParentID = 4, .Timestamp = {}, .State = {process::RUN, 0}, .Object = {}});
  (*p.Pools)["old"] = old;
  return p;
}

// Nested(3, "x") gives [[[x]]]. The depth cases use it to stand on both sides of the limit, which
// counts the objects around the brackets too. An unknown top-level member has 1 object around it,
// so 1000 arrays are taken and 1001 refused. Inside "data" or a pool there are already 3 objects,
// so 998 are taken and 999 refused. Either way 1001 levels is the most a text may have.
std::string Nested(int levels, std::string_view inner = "") {
  return std::string(levels, '[') + std::string(inner) + std::string(levels, ']');
}

// One row of a table. The tests compare want with the complete string from Outcome, so a row
// states either the full resulting state or the exact error text.
struct Case {
  // Goes into the message of a failed check and is not looked up, so it need not be unique.
  std::string name;
  // The bytes as a reader gets them, in some rows not valid UTF-8. What becomes of a bad byte in a
  // state text depends on its place: in an environment name it turns into U+FFFD, in an
  // environment value it stays as it was, in an unknown top-level member it is ignored, and in a
  // uuid, a pool name or an outcome it makes the reader refuse the text.
  std::string text;
  // Error texts show a refused number as it was parsed, not as it was written: 1e2 appears as
  // 100.0, and 18446744073709551616, one more than 64 unsigned bits can hold, as
  // 1.8446744073709552e+19, while 9223372036854775808 still fits those bits and keeps its digits.
  // Outcome keys are texts and are quoted as they stand, so an empty key leaves two spaces in a
  // row.
  std::string want;
};

// Puts raw members into a pool "p": Pool1(R"("eventId":1)") gives {"pools":{"p":{"eventId":1}}}.
// Prepared() has no such pool, so it is built from the text alone, and type errors inside it carry
// a path that starts with pools.p.
std::string Pool1(std::string_view members) { return R"({"pools":{"p":{)" + std::string(members) + "}}}"; }

// Failures give positions in two ways. An offset counts from 0 over the whole text: in "{} x" the
// x is at 3. A line and column count from 1 within the value of the top-level member being read:
// in the row with a bad byte in a pool name the count starts at the brace after "pools":, so the
// brace, the quote and the p are 1 to 3 and the bad byte is column 4.
std::vector<Case> StateCases() {
  // Ends with "pools" still open, since the last brace closes "old". A case can thus append more
  // pools, and as names come out in byte order this works for "p", which sorts after "old", but
  // not for "n". Cases with a changed environment cut this text at "pools" and reuse the rest. A
  // default Timestamp prints as the start of 1970, and flags of 0 are left out, so {process::RUN,
  // 0} becomes {"c":2}.
  const std::string kPre = R"("env":{"data":{"pre":1}},"pools":{"old":{"wait":{},"active":{"a":{"c":2}},"outcomes":{},"sync":{},"retries":{},"events":{"a":[{"i":5,"p":4,"t":"1970-01-01T00:00:00Z","s":{"c":2}}]},"eventId":5})";
  // The argument rest lands between the pool "old" and the two braces that close the pool map and
  // the state, so it has to be empty or start with a comma. ok("kept", "") is the untouched
  // Prepared(), the result for a text such as {}.
  auto ok = [&](std::string_view uuid, std::string_view rest) {
    return "ok: {\"uuid\":\"" + std::string(uuid) + "\",\"externalId\":\"\",\"pool\":\"\"," + kPre + std::string(rest) + "}}";
  };
  // Repeated names follow different rules by place. Inside a pool the last one replaces the
  // earlier as a whole: {"a":{"c":1},"a":{"f":2}} leaves code 0 and flags 2. Two "pools" members
  // at the top are both merged into the state. Outcome keys count in byte order, not as written:
  // "07" sorts before "7" and both name 7, so the value of "7" stays in either order. Failures
  // inside "pools" are reported in key order too, those of top-level members in document order.
  return {
      // Valid texts.
      {"empty object", "{}", ok("kept", "")},
      {"all members, spaced",
       " {\n \"uuid\" : \"u\" ,\"externalId\":\"x\", \"pool\":\"p\",\n\t\"env\": {\"data\": {\"b\": [ 1 , {\"k\" : \"a b\"} ], \"a\":\" s \" }},\r\n"
       "\"pools\": {\"p\": {\"wait\": {\"w\": {\"c\": 2, \"f\": 1}}, \"active\": {}, \"outcomes\": {\"3\": \"done\"},"
       " \"sync\": {\"j\": 2}, \"retries\": {\"r\": 1}, \"events\": {\"o\": [{\"i\": 1, \"p\": 0, \"t\": \"2026-12-15T03:04:05.5Z\","
       " \"s\": {\"c\": 2}}]}, \"eventId\": 1}} } \n",
       R"(ok: {"uuid":"u","externalId":"x","pool":"p","env":{"data":{"a":" s ","b":[1,{"k":"a b"}]}},"pools":{"old":{"wait":{},"active":{"a":{"c":2}},"outcomes":{},"sync":{},"retries":{},"events":{"a":[{"i":5,"p":4,"t":"1970-01-01T00:00:00Z","s":{"c":2}}]},"eventId":5},"p":{"wait":{"w":{"c":2,"f":1}},"active":{},"outcomes":{"3":"done"},"sync":{"j":2},"retries":{"r":1},"events":{"o":[{"i":1,"p":0,"t":"2026-12-15T03:04:05.5Z","s":{"c":2}}]},"eventId":1}}})"},
      {"nulls keep or clear", R"({"uuid":null,"externalId":null,"pool":null,"env":null,"pools":null})",
       R"(ok: {"uuid":"kept","externalId":"","pool":"","env":null,"pools":null})"},
      {"null members inside a pool",
       Pool1(R"("wait":{"w":null,"v":{"c":null,"f":null}},"sync":{"j":null},"outcomes":{"4":null},"events":{"o":null,"q":[null,{"i":null,"p":null,"t":null,"s":null}]},"eventId":null)"),
       ok("kept", R"(,"p":{"wait":{"v":{"c":0},"w":{"c":0}},"active":null,"outcomes":{"4":""},"sync":{"j":0},"retries":null,"events":{"o":[],"q":[{"i":0,"p":0,"t":"1970-01-01T00:00:00Z","s":{"c":0}},{"i":0,"p":0,"t":"1970-01-01T00:00:00Z","s":{"c":0}}]},"eventId":0})")},
      {"null pool and empty env", R"({"env":{},"pools":{"p":null,"old":null}})",
       R"(ok: {"uuid":"kept","externalId":"","pool":"","env":{"data":null},"pools":{"old":null,"p":null}})"},
      {"unknown members everywhere",
       R"({"future":{"x":[1,2.5e300,"\u00e9",true,null]},"env":{"more":1e999,"data":{}},"pools":{"p":{"x":[{}],"wait":{"w":{"c":1,"y":"z"}},"events":{"o":[{"i":1,"z":{}}]}}}})",
       R"(ok: {"uuid":"kept","externalId":"","pool":"","env":{"data":{}},"pools":{"old":{"wait":{},"active":{"a":{"c":2}},"outcomes":{},"sync":{},"retries":{},"events":{"a":[{"i":5,"p":4,"t":"1970-01-01T00:00:00Z","s":{"c":2}}]},"eventId":5},"p":{"wait":{"w":{"c":1}},"active":null,"outcomes":null,"sync":null,"retries":null,"events":{"o":[{"i":1,"p":0,"t":"1970-01-01T00:00:00Z","s":{"c":0}}]},"eventId":0}}})"},
      {"escaped keys and texts",
       R"({"\u0075uid":"a\"b\\c\/d\b\f\n\r\t\u0000\u00e9\ud83d\ude00","env":{"d\u0061ta":{"\u00e9":"\u00e9"}},"pools":{"p\u00e9":{"outcomes":{"1":"\ud83d\ude00"}}}})",
       "ok: {\"uuid\":\"a\\\"b\\\\c/d\\b\\f\\n\\r\\t\\u0000\xc3\xa9\xf0\x9f\x98\x80\",\"externalId\":\"\",\"pool\":\"\",\"env\":{\"data\":{\"\xc3\xa9\":\"\\u00e9\"}},\"pools\":{\"old\":{\"wait\":{},\"active\":{\"a\":{\"c\":2}},\"outcomes\":{},\"sync\":{},\"retries\":{},\"events\":{\"a\":[{\"i\":5,\"p\":4,\"t\":\"1970-01-01T00:00:00Z\",\"s\":{\"c\":2}}]},\"eventId\":5},\"p\xc3\xa9\":{\"wait\":null,\"active\":null,\"outcomes\":{\"1\":\"\xf0\x9f\x98\x80\"},\"sync\":null,\"retries\":null,\"events\":null,\"eventId\":0}}}"},
      {"invalid UTF-8 and lone surrogates in environment names",
       "{\"env\":{\"data\":{\"a\xff\":1,\"\\ud800\":2,\"\\udc00x\":3}}}",
       "ok: {\"uuid\":\"kept\",\"externalId\":\"\",\"pool\":\"\",\"env\":{\"data\":{\"a\xef\xbf\xbd\":1,\"\xef\xbf\xbd\":2,\"\xef\xbf\xbdx\":3}}," + kPre.substr(kPre.find("\"pools\"")) + "}}"},
      {"invalid UTF-8 in an environment value and an unknown member", "{\"x\":\"\xff\",\"env\":{\"data\":{\"v\":\"\xc3\"}}}",
       "ok: {\"uuid\":\"kept\",\"externalId\":\"\",\"pool\":\"\",\"env\":{\"data\":{\"v\":\"\xc3\"}}," + kPre.substr(kPre.find("\"pools\"")) + "}}"},
      {"duplicate members, the last one counts",
       R"({"uuid":"a","uuid":"b","env":{"data":{"v":1,"v":2}},"env":{"data":{"w":3,"w":4},"data":{"z":5}},"pools":{"p":{"eventId":1,"eventId":2,"wait":{"w":{"c":1,"c":2,"f":1}},"wait":{"v":{"c":3}},"events":{"o":[{"i":1,"i":2}],"o":[]},"active":{"a":{"c":1},"a":{"f":2}}}}})",
       R"(ok: {"uuid":"b","externalId":"","pool":"","env":{"data":{"z":5}},"pools":{"old":{"wait":{},"active":{"a":{"c":2}},"outcomes":{},"sync":{},"retries":{},"events":{"a":[{"i":5,"p":4,"t":"1970-01-01T00:00:00Z","s":{"c":2}}]},"eventId":5},"p":{"wait":{"v":{"c":3}},"active":{"a":{"c":0,"f":2}},"outcomes":null,"sync":null,"retries":null,"events":{"o":[]},"eventId":2}}})"},
      {"duplicate pools: a refused first one is dropped", R"({"pools":{"p":{"eventId":"x"},"p":{"eventId":1}}})",
       ok("kept", R"(,"p":{"wait":null,"active":null,"outcomes":null,"sync":null,"retries":null,"events":null,"eventId":1})")},
      {"pools members twice are both added", R"({"pools":{"p":{"eventId":1}},"pools":{"q":{"eventId":2}},"pools":{"old":null}})",
       R"(ok: {"uuid":"kept","externalId":"","pool":"","env":{"data":{"pre":1}},"pools":{"old":null,"p":{"wait":null,"active":null,"outcomes":null,"sync":null,"retries":null,"events":null,"eventId":1},"q":{"wait":null,"active":null,"outcomes":null,"sync":null,"retries":null,"events":null,"eventId":2}}})"},
      {"outcome keys naming one number", Pool1(R"("outcomes":{"7":"b","07":"a","-0":"z","-1":"m"})"),
       ok("kept", R"(,"p":{"wait":null,"active":null,"outcomes":{"-1":"m","0":"z","7":"b"},"sync":null,"retries":null,"events":null,"eventId":0})")},
      {"outcome keys naming one number, other order", Pool1(R"("outcomes":{"07":"a","7":"b"})"),
       ok("kept", R"(,"p":{"wait":null,"active":null,"outcomes":{"7":"b"},"sync":null,"retries":null,"events":null,"eventId":0})")},
      {"number bounds", Pool1(R"("eventId":-9223372036854775808,"sync":{"a":9223372036854775807,"b":-0},"wait":{"w":{"c":65535,"f":0}})"),
       ok("kept", R"(,"p":{"wait":{"w":{"c":65535}},"active":null,"outcomes":null,"sync":{"a":9223372036854775807,"b":0},"retries":null,"events":null,"eventId":-9223372036854775808})")},
      {"deepest unknown member", "{\"x\":" + Nested(1000) + "}", ok("kept", "")},
      {"deepest environment value", "{\"env\":{\"data\":{\"v\":" + Nested(998) + "}}}",
       "ok: {\"uuid\":\"kept\",\"externalId\":\"\",\"pool\":\"\",\"env\":{\"data\":{\"v\":" + Nested(998) + "}}," +
           kPre.substr(kPre.find("\"pools\"")) + "}}"},
      {"deepest unknown member of a pool", Pool1("\"x\":" + Nested(998)),
       ok("kept", R"(,"p":{"wait":null,"active":null,"outcomes":null,"sync":null,"retries":null,"events":null,"eventId":0})")},
      {"large numbers where only the form is checked", R"({"x":1e400,"env":{"data":{"v":-123456789012345678901234567890.5e-999}}})",
       "ok: {\"uuid\":\"kept\",\"externalId\":\"\",\"pool\":\"\",\"env\":{\"data\":{\"v\":-123456789012345678901234567890.5e-999}}," +
           kPre.substr(kPre.find("\"pools\"")) + "}}"},

      // Damaged texts.
      {"empty", "", "error: unexpected end of JSON input"},
      {"blank", " \t\r\n", "error: unexpected end of JSON input"},
      {"not JSON", "?", "error: invalid character '?' looking for beginning of value (offset 0)"},
      {"byte order mark", "\xef\xbb\xbf{}", "error: invalid character '\\xef' looking for beginning of value (offset 0)"},
      {"array", "[{}]", "error: json: cannot unmarshal array into an execution state"},
      {"string", R"("{}")", "error: json: cannot unmarshal string into an execution state"},
      {"number", "12", "error: json: cannot unmarshal number into an execution state"},
      {"true", "true", "error: json: cannot unmarshal bool into an execution state"},
      {"null", "null", "error: json: cannot unmarshal null into an execution state"},
      {"trailing garbage", "{} x", "error: invalid character 'x' after top-level value (offset 3)"},
      {"second object", "{}{}", "error: invalid character '{' after top-level value (offset 2)"},
      {"extra close", "{}}", "error: invalid character '}' after top-level value (offset 2)"},
      {"truncated in a key", R"({"uu)", "error: unexpected end of JSON input"},
      {"truncated after a key", R"({"uuid")", "error: unexpected end of JSON input"},
      {"truncated after a colon", R"({"uuid":)", "error: unexpected end of JSON input"},
      {"truncated in a value", R"({"uuid":"ab)", "error: unexpected end of JSON input"},
      {"truncated in an escape", R"({"uuid":"ab\)", "error: unexpected end of JSON input"},
      {"truncated in a \\u escape", R"({"uuid":"ab\u00)", "error: unexpected end of JSON input"},
      {"truncated in a literal", R"({"uuid":nul)", "error: unexpected end of JSON input"},
      {"truncated in a number", R"({"pools":{"p":{"eventId":-)", "error: unexpected end of JSON input"},
      {"truncated after a member", R"({"uuid":"a",)", "error: unexpected end of JSON input"},
      {"truncated deep", R"({"pools":{"p":{"events":{"o":[{"i":1})", "error: unexpected end of JSON input"},
      {"missing colon", R"({"uuid" "a"})", "error: invalid character '\"' after object key (offset 8)"},
      {"missing comma", R"({"uuid":"a" "pool":"b"})", "error: invalid character '\"' after object key:value pair (offset 12)"},
      {"trailing comma", R"({"uuid":"a",})", "error: invalid character '}' looking for beginning of object key string (offset 12)"},
      {"trailing comma in an array", R"({"x":[1,]})", "error: invalid character ']' looking for beginning of value (offset 8)"},
      {"missing comma in an array", R"({"x":[1 2]})", "error: invalid character '2' after array element (offset 8)"},
      {"unquoted key", R"({uuid:"a"})", "error: invalid character 'u' looking for beginning of object key string (offset 1)"},
      {"single quotes", R"({'uuid':'a'})", "error: invalid character ''' looking for beginning of object key string (offset 1)"},
      {"bad literal", R"({"x":nope})", "error: invalid character 'o' in literal (offset 6)"},
      {"capital literal", R"({"x":True})", "error: invalid character 'T' looking for beginning of value (offset 5)"},
      {"leading zero", R"({"x":01})", "error: invalid character '1' after object key:value pair (offset 6)"},
      {"leading plus", R"({"x":+1})", "error: invalid character '+' looking for beginning of value (offset 5)"},
      {"bare point", R"({"x":1.})", "error: invalid character '}' after decimal point in numeric literal (offset 7)"},
      {"bare exponent", R"({"x":1e})", "error: invalid character '}' in exponent of numeric literal (offset 7)"},
      {"lone minus", R"({"x":-x})", "error: invalid character 'x' in numeric literal (offset 6)"},
      {"bad escape", R"({"uuid":"a\x"})", "error: invalid character 'x' in string escape code (offset 11)"},
      {"bad \\u escape", R"({"uuid":"\u12G4"})", "error: invalid character 'G' in \\u hexadecimal character escape (offset 13)"},
      {"control character", "{\"uuid\":\"a\nb\"}", "error: invalid character '\\x0a' in string literal (offset 10)"},
      {"control character in a key", "{\"a\tb\":1}", "error: invalid character '\\x09' in string literal (offset 3)"},
      {"too deep", "{\"x\":" + Nested(1001) + "}", "error: exceeded max depth"},
      {"too deep in the environment", "{\"env\":{\"data\":{\"v\":" + Nested(999) + "}}}", "error: exceeded max depth"},
      {"too deep in a pool", Pool1("\"x\":" + Nested(999)), "error: exceeded max depth"},

      // Wrong types, member by member.
      {"uuid", R"({"uuid":5})", "error: json: uuid: cannot unmarshal number 5 into value of type string"},
      {"externalId", R"({"externalId":true})", "error: json: externalId: cannot unmarshal bool into value of type string"},
      {"pool", R"({"pool":["a"]})", "error: json: pool: cannot unmarshal array into value of type string"},
      {"pool as object", R"({"pool":{}})", "error: json: pool: cannot unmarshal object into value of type string"},
      {"uuid as float", R"({"uuid":1.5})", "error: json: uuid: cannot unmarshal number 1.5 into value of type string"},
      {"env", R"({"env":"x"})", "error: json: env: not an object"},
      {"env as array", R"({"env":[]})", "error: json: env: not an object"},
      {"env data", R"({"env":{"data":[]}})", "error: env: \"data\" is not an object"},
      {"env data number", R"({"env":{"data":0}})", "error: env: \"data\" is not an object"},
      {"pools", R"({"pools":"p"})", "error: json: pools: cannot unmarshal string into value of type map"},
      {"pools as array", R"({"pools":[]})", "error: json: pools: cannot unmarshal array into value of type map"},
      {"a pool", R"({"pools":{"p":1}})", "error: json: pools.p: cannot unmarshal number 1 into value of type pool state"},
      {"a pool as array", R"({"pools":{"p":[]}})", "error: json: pools.p: cannot unmarshal array into value of type pool state"},
      {"wait", Pool1(R"("wait":[])"), "error: json: pools.p.wait: cannot unmarshal array into value of type map"},
      {"wait entry", Pool1(R"("wait":{"w":"RUN"})"), "error: json: pools.p.wait.w: cannot unmarshal string into value of type state"},
      {"active entry", Pool1(R"("active":{"a":4})"), "error: json: pools.p.active.a: cannot unmarshal number 4 into value of type state"},
      {"code as text", Pool1(R"("active":{"a":{"c":"4"}})"), "error: json: pools.p.active.a.c: cannot unmarshal string into value of type int64"},
      {"code too big", Pool1(R"("active":{"a":{"c":65536}})"), "error: json: pools.p.active.a.c: cannot unmarshal number 65536 into value of type uint16"},
      {"code negative", Pool1(R"("active":{"a":{"c":-1}})"), "error: json: pools.p.active.a.c: cannot unmarshal number -1 into value of type uint16"},
      {"code as float", Pool1(R"("active":{"a":{"c":4.0}})"), "error: json: pools.p.active.a.c: cannot unmarshal number 4.0 into value of type int64"},
      {"flags as bool", Pool1(R"("wait":{"w":{"f":true}})"), "error: json: pools.p.wait.w.f: cannot unmarshal bool into value of type int64"},
      {"outcomes", Pool1(R"("outcomes":["a"])"), "error: json: pools.p.outcomes: cannot unmarshal array into value of type map"},
      {"outcome key", Pool1(R"("outcomes":{"x":"y"})"), "error: json: pools.p.outcomes: cannot unmarshal number x into value of type int64"},
      {"outcome key empty", Pool1(R"("outcomes":{"":"y"})"), "error: json: pools.p.outcomes: cannot unmarshal number  into value of type int64"},
      {"outcome key with a sign", Pool1(R"("outcomes":{"+1":"y"})"), "error: json: pools.p.outcomes: cannot unmarshal number +1 into value of type int64"},
      {"outcome key too big", Pool1(R"("outcomes":{"9223372036854775808":"y"})"), "error: json: pools.p.outcomes: cannot unmarshal number 9223372036854775808 into value of type int64"},
      {"outcome key with space", Pool1(R"("outcomes":{"1 ":"y"})"), "error: json: pools.p.outcomes: cannot unmarshal number 1  into value of type int64"},
      {"outcome value", Pool1(R"("outcomes":{"1":2})"), "error: json: pools.p.outcomes.1: cannot unmarshal number 2 into value of type string"},
      {"sync entry", Pool1(R"("sync":{"j":"2"})"), "error: json: pools.p.sync.j: cannot unmarshal string into value of type int64"},
      {"retries entry", Pool1(R"("retries":{"r":1.5})"), "error: json: pools.p.retries.r: cannot unmarshal number 1.5 into value of type int64"},
      {"retries as array", Pool1(R"("retries":[1])"), "error: json: pools.p.retries: cannot unmarshal array into value of type map"},
      {"eventId", Pool1(R"("eventId":"7")"), "error: json: pools.p.eventId: cannot unmarshal string into value of type int64"},
      {"eventId too big", Pool1(R"("eventId":9223372036854775808)"), "error: json: pools.p.eventId: cannot unmarshal number 9223372036854775808 into value of type int64"},
      {"eventId far too big", Pool1(R"("eventId":18446744073709551616)"), "error: json: pools.p.eventId: cannot unmarshal number 1.8446744073709552e+19 into value of type int64"},
      {"eventId too small", Pool1(R"("eventId":-9223372036854775809)"), "error: json: pools.p.eventId: cannot unmarshal number -9.223372036854776e+18 into value of type int64"},
      {"eventId exponent", Pool1(R"("eventId":1e2)"), "error: json: pools.p.eventId: cannot unmarshal number 100.0 into value of type int64"},
      {"events", Pool1(R"("events":[])"), "error: json: pools.p.events: cannot unmarshal array into value of type map"},
      {"event list", Pool1(R"("events":{"o":{}})"), "error: json: pools.p.events.o: cannot unmarshal object into value of type event list"},
      {"event", Pool1(R"("events":{"o":[1]})"), "error: json: pools.p.events.o[0]: cannot unmarshal number 1 into value of type event"},
      {"second event", Pool1(R"("events":{"o":[{},"e"]})"), "error: json: pools.p.events.o[1]: cannot unmarshal string into value of type event"},
      {"event number", Pool1(R"("events":{"o":[{"i":"1"}]})"), "error: json: pools.p.events.o[0].i: cannot unmarshal string into value of type int64"},
      {"event parent", Pool1(R"("events":{"o":[{"p":0.5}]})"), "error: json: pools.p.events.o[0].p: cannot unmarshal number 0.5 into value of type int64"},
      {"event time", Pool1(R"("events":{"o":[{"t":5}]})"), "error: json: pools.p.events.o[0].t: cannot unmarshal number 5 into value of type time"},
      {"event time text", Pool1(R"("events":{"o":[{"t":"soon"}]})"), "error: json: pools.p.events.o[0].t: parsing time \"soon\": not in RFC 3339 form"},
      {"event state", Pool1(R"("events":{"o":[{"s":[]}]})"), "error: json: pools.p.events.o[0].s: cannot unmarshal array into value of type state"},
      {"event state code", Pool1(R"("events":{"o":[{"s":{"c":true}}]})"), "error: json: pools.p.events.o[0].s.c: cannot unmarshal bool into value of type int64"},
      {"first failure in key order", R"({"pools":{"b":{"eventId":"x"},"a":{"wait":1}}})", "error: json: pools.a.wait: cannot unmarshal number 1 into value of type map"},
      {"first failure in key order within a pool", Pool1(R"("wait":1,"active":2)"), "error: json: pools.p.active: cannot unmarshal number 2 into value of type map"},
      {"first failure in document order at the top", R"({"pools":1,"uuid":2})", "error: json: pools: cannot unmarshal number 1 into value of type map"},

      // What only the stricter reader of the pools refuses.
      {"invalid UTF-8 in a pool name", "{\"pools\":{\"p\xff\":null}}", "error: json: parse error at line 1, column 4: syntax error while parsing object key - invalid string: ill-formed UTF-8 byte; last read: '\"p\xff'; expected string literal"},
      {"invalid UTF-8 in an outcome", Pool1("\"outcomes\":{\"1\":\"\xc3(\"}"), "error: json: parse error at line 1, column 25: syntax error while parsing value - invalid string: ill-formed UTF-8 byte; last read: '\"\xc3('"},
      {"overlong UTF-8", Pool1("\"outcomes\":{\"1\":\"\xc0\xaf\"}"), "error: json: parse error at line 1, column 24: syntax error while parsing value - invalid string: ill-formed UTF-8 byte; last read: '\"\xc0'"},
      {"lone surrogate in a pool name", R"({"pools":{"\ud800":null}})", "error: json: parse error at line 1, column 9: syntax error while parsing object key - invalid string: surrogate U+D800..U+DBFF must be followed by U+DC00..U+DFFF; last read: '\"\\ud800\"'; expected string literal"},
      {"lone low surrogate", R"({"uuid":"\udc00"})", "error: json: parse error at line 1, column 7: syntax error while parsing value - invalid string: surrogate U+DC00..U+DFFF must follow U+D800..U+DBFF; last read: '\"\\udc00'"},
      {"invalid UTF-8 in the uuid", "{\"uuid\":\"\xed\xa0\x80\"}", "error: json: parse error at line 1, column 3: syntax error while parsing value - invalid string: ill-formed UTF-8 byte; last read: '\"\xed\xa0'"},
      {"huge number in a pool", Pool1(R"("x":1e400)"), "error: json: number overflow parsing '1e400'"},
      {"huge number in a state", Pool1(R"("wait":{"w":{"c":1,"y":-1e999}})"), "error: json: number overflow parsing '-1e999'"},
  };
}

// Runs the rows through two entry points: Unmarshal, which must give the expected outcome
// whichever pass did the work, and the single pass alone, which may decline a row but must not
// give another result for it.
TEST(StateCodec, ReadingGivesTheSameStatesAndErrorTexts) {
  for (const auto& c : StateCases()) {
    // Reading merges into what the state already holds, so a state shared between rows would carry
    // the pools of one row into the results of the next.
    Process p = Prepared();
    // Kept as text, which later changes to p or its pools cannot reach.
    const std::string before = JSON(p);
    Status s = Unmarshal(c.text, &p);
    EXPECT_EQ(Outcome(s, p), c.want) << c.name;
    // The error outcome does not show p. A reader that stored the uuid and then failed on "pools"
    // would pass the check above and be caught here.
    if (!s) {
      EXPECT_EQ(JSON(p), before) << c.name;
    }
    // The single pass takes only what it reads the same.
    Process q = Prepared();
    // Declining is not a failure, even for a valid text, so false is not held against want. That
    // the usual written form is not declined is checked in the last test.
    if (onepass::Unmarshal(c.text, &q)) {
      // The single pass returns no status, so Ok() fills its place. Had the pass taken a text that
      // must be refused, the outcome would begin with "ok: " and differ from the "error: " in
      // want.
      EXPECT_EQ(Outcome(Ok(), q), c.want) << c.name;
    } else {
      // The tree reader takes over after the pass gives up and merges into what it finds. A pool
      // left behind by a half-finished pass would therefore survive into the final state.
      EXPECT_EQ(JSON(q), before) << c.name;
    }
  }
}

// A state whose journal records the cases apply.
Process JournalBase() {
  Process p = Prepared();
  // Prepared() leaves the pool name empty, which would hide a record that clears it. With "old"
  // set, the case "identifiers null" shows that null keeps the name, and the case "drop" that
  // removing the pool from the map leaves the name alone.
  p.PoolName = "old";
  return p;
}

// Records and state files differ in their failures. An empty record gives "journal record: not an
// object", where an empty state file gives "unexpected end of JSON input". A record is also
// stricter about members it does not know: {"x":1e400} is refused as an overflow here, while in a
// state only the form of such a number is checked.
std::vector<Case> JournalCases() {
  // One closed map entry with its key, unlike kPre. Records change the environment and the pools
  // separately, so the cases combine the two parts freely, and a pool such as "n" can be put
  // before "old" to keep byte order.
  const std::string kOld = R"("old":{"wait":{},"active":{"a":{"c":2}},"outcomes":{},"sync":{},"retries":{},"events":{"a":[{"i":5,"p":4,"t":"1970-01-01T00:00:00Z","s":{"c":2}}]},"eventId":5})";
  // The identifiers are fixed to those of JournalBase(); the case that changes them writes its
  // result out. The argument env is the complete value of the key, so "null" stands for a state
  // without an environment, and an empty pools gives {} after the last pool is dropped.
  auto ok = [&](std::string_view env, std::string_view pools) {
    return R"(ok: {"uuid":"kept","externalId":"","pool":"old","env":)" + std::string(env) + R"(,"pools":{)" +
           std::string(pools) + "}}";
  };
  const std::string kEnv = R"({"data":{"pre":1}})";
  // A whole "env" makes "envSet" and "envDel" of the same record count for nothing. Otherwise
  // values are set first and names removed after, so "pre", set to "two" and also listed, is gone.
  // Repeated "envDel" or "drop" lists add up: a later empty one cancels nothing. In a pool "whole"
  // overrules its neighbours; without it, "add" appends behind the existing events (5, then 6), a
  // given map replaces the old one, and null makes it absent. Changes need a pool that existed
  // before the record, even when an earlier "pools" member adds it.
  return {
      // Valid records.
      {"identifiers only", R"({"uuid":"kept","externalId":"","pool":"old"})", ok(kEnv, kOld)},
      {"identifiers changed", R"({"uuid":"u2","externalId":"x","pool":"new"})",
       R"(ok: {"uuid":"u2","externalId":"x","pool":"new","env":{"data":{"pre":1}},"pools":{)" + kOld + "}}"},
      {"identifiers null", R"({"uuid":null,"externalId":null,"pool":null})", ok(kEnv, kOld)},
      {"environment set and removed",
       R"({"envSet":{"a": [1, 2] ,"pre":"two","a":{"b" : 1}},"envDel":["gone","pre"],"envDel":[]})",
       ok(R"({"data":{"a":{"b":1}}})", kOld)},
      {"environment set, escaped and damaged names", "{\"envSet\":{\"\\u00e9\":1,\"x\xff\":2,\"\\ud800\":3}}",
       ok("{\"data\":{\"pre\":1,\"x\xef\xbf\xbd\":2,\"\xc3\xa9\":1,\"\xef\xbf\xbd\":3}}", kOld)},
      {"environment whole", R"({"env":{"data":{"b":2}},"envSet":{"c":3}})", ok(R"({"data":{"b":2}})", kOld)},
      {"environment whole null", R"({"env":null,"envDel":["x"]})", ok("null", kOld)},
      {"environment whole twice, the null one keeps the first", R"({"env":{"data":{"b":2}},"env":null})", ok(R"({"data":{"b":2}})", kOld)},
      {"pool whole", R"({"pools":{"n":{"whole":{"eventId":3,"sync":{"j":1}}},"old":{"whole":null}}})",
       ok(kEnv, R"("n":{"wait":null,"active":null,"outcomes":null,"sync":{"j":1},"retries":null,"events":null,"eventId":3},"old":null)")},
      {"pool whole ignores the other members", R"({"pools":{"old":{"eventId":9,"x":1,"whole":{"eventId":3},"add":5}}})",
       ok(kEnv, R"("old":{"wait":null,"active":null,"outcomes":null,"sync":null,"retries":null,"events":null,"eventId":3})")},
      {"pool changes",
       R"({"pools":{"old":{"eventId":7,"wait":{"w":{"c":2}},"active":null,"outcomes":{"6":"ok"},"sync":{"j":1},"retries":{"r":2},"add":{"a":[{"i":6,"p":5,"s":{"c":2}}],"b":[{"i":7},null],"c":null}}}})",
       ok(kEnv, R"("old":{"wait":{"w":{"c":2}},"active":null,"outcomes":{"6":"ok"},"sync":{"j":1},"retries":{"r":2},"events":{"a":[{"i":5,"p":4,"t":"1970-01-01T00:00:00Z","s":{"c":2}},{"i":6,"p":5,"t":"1970-01-01T00:00:00Z","s":{"c":2}}],"b":[{"i":7,"p":0,"t":"1970-01-01T00:00:00Z","s":{"c":0}},{"i":0,"p":0,"t":"1970-01-01T00:00:00Z","s":{"c":0}}],"c":[]},"eventId":7})")},
      {"pool changes, duplicates: the last one counts",
       R"({"pools":{"old":{"add":{"a":[{"i":6}]},"add":{"a":[{"i":7}],"a":[{"i":8}]},"eventId":1,"eventId":2}}})",
       ok(kEnv, R"("old":{"wait":{},"active":{"a":{"c":2}},"outcomes":{},"sync":{},"retries":{},"events":{"a":[{"i":5,"p":4,"t":"1970-01-01T00:00:00Z","s":{"c":2}},{"i":8,"p":0,"t":"1970-01-01T00:00:00Z","s":{"c":0}}]},"eventId":2})")},
      {"duplicate pool changes: the last one counts", R"({"pools":{"old":{"eventId":1},"old":{"whole":null}}})", ok(kEnv, R"("old":null)")},
      {"pools members twice, applied in turn", R"({"pools":{"n":{"whole":{}}},"pools":{"old":{"eventId":4},"n":{"whole":{"eventId":1}}}})",
       ok(kEnv, R"("n":{"wait":null,"active":null,"outcomes":null,"sync":null,"retries":null,"events":null,"eventId":1},"old":{"wait":{},"active":{"a":{"c":2}},"outcomes":{},"sync":{},"retries":{},"events":{"a":[{"i":5,"p":4,"t":"1970-01-01T00:00:00Z","s":{"c":2}}]},"eventId":4})")},
      {"a pool made by an earlier pools member is still unknown to the next", R"({"pools":{"n":{"whole":{}}},"pools":{"n":{"eventId":4}}})",
       "error: journal record: changes of the unknown pool \"n\""},
      {"pool added and changed in one record is refused", R"({"pools":{"n":{"whole":{}},"m":{"eventId":1}}})",
       "error: journal record: changes of the unknown pool \"m\""},
      {"drop", R"({"drop":["old","none"],"drop":[]})", ok(kEnv, "")},
      {"unknown members", R"({"future":[{"x":1.5}],"pools":{}})", ok(kEnv, kOld)},
      {"spaced", " {\n\"uuid\" : \"kept\" , \"envSet\" : { \"a\" : [ 1 ,\t2 ] } }\n", ok(R"({"data":{"a":[1,2],"pre":1}})", kOld)},

      // Damaged records.
      {"empty", "", "error: journal record: not an object"},
      {"array", "[]", "error: journal record: not an object"},
      {"null", "null", "error: journal record: not an object"},
      {"truncated", R"({"uuid":"a")", "error: unexpected end of JSON input"},
      {"trailing garbage", R"({"uuid":"a"}x)", "error: invalid character 'x' after top-level value (offset 12)"},
      {"bad escape", R"({"uuid":"\q"})", "error: invalid character 'q' in string escape code (offset 10)"},
      {"too deep", "{\"x\":" + Nested(1001) + "}", "error: exceeded max depth"},
      {"uuid", R"({"uuid":1})", "error: json: uuid: cannot unmarshal number 1 into value of type string"},
      {"pool name", R"({"pool":false})", "error: json: pool: cannot unmarshal bool into value of type string"},
      {"env", R"({"env":5})", "error: env: not a JSON object"},
      {"env data", R"({"env":{"data":5}})", "error: env: \"data\" is not an object"},
      {"envSet", R"({"envSet":[]})", "error: not a JSON object"},
      {"envSet null", R"({"envSet":null})", "error: not a JSON object"},
      {"envDel", R"({"envDel":"a"})", "error: json: envDel: cannot unmarshal string into value of type list"},
      {"envDel null", R"({"envDel":null})", "error: json: envDel: cannot unmarshal null into value of type list"},
      {"envDel entry", R"({"envDel":["a",1]})", "error: json: envDel: cannot unmarshal number 1 into value of type text"},
      {"drop", R"({"drop":{}})", "error: json: drop: cannot unmarshal object into value of type list"},
      {"drop entry", R"({"drop":[null]})", "error: json: drop: cannot unmarshal null into value of type text"},
      {"pools", R"({"pools":[]})", "error: json: pools: cannot unmarshal array into value of type map"},
      {"pools null", R"({"pools":null})", "error: json: pools: cannot unmarshal null into value of type map"},
      {"pool change", R"({"pools":{"old":[]}})", "error: json: pools.old: cannot unmarshal array into value of type pool change"},
      {"pool change null", R"({"pools":{"old":null}})", "error: json: pools.old: cannot unmarshal null into value of type pool change"},
      {"whole pool", R"({"pools":{"old":{"whole":1}}})", "error: json: pools.old.whole: cannot unmarshal number 1 into value of type pool state"},
      {"whole pool member", R"({"pools":{"old":{"whole":{"wait":{"w":1}}}}})", "error: json: pools.old.whole.wait.w: cannot unmarshal number 1 into value of type state"},
      {"unknown change", R"({"pools":{"old":{"x":1}}})", "error: json: pools.old.x: not a pool change"},
      {"events in a change", R"({"pools":{"old":{"events":{}}}})", "error: json: pools.old.events: not a pool change"},
      {"add", R"({"pools":{"old":{"add":[]}}})", "error: json: pools.old.add: cannot unmarshal array into value of type map"},
      {"add list", R"({"pools":{"old":{"add":{"a":{}}}}})", "error: json: pools.old.add.a: cannot unmarshal object into value of type event list"},
      {"added event", R"({"pools":{"old":{"add":{"a":[{"t":"x"}]}}}})", "error: json: pools.old.add.a[0].t: parsing time \"x\": not in RFC 3339 form"},
      {"changed map", R"({"pools":{"old":{"sync":{"j":"1"}}}})", "error: json: pools.old.sync.j: cannot unmarshal string into value of type int64"},
      {"first failure in key order", R"({"pools":{"old":{"x":1,"eventId":"y"}}})", "error: json: pools.old.eventId: cannot unmarshal string into value of type int64"},
      {"unknown pool", R"({"pools":{"none":{"eventId":1}}})", "error: journal record: changes of the unknown pool \"none\""},
      {"unknown pools, first in key order", R"({"pools":{"z":{"eventId":1},"y":{"eventId":1}}})", "error: journal record: changes of the unknown pool \"y\""},
      {"unknown member is still read", R"({"x":1e400})", "error: json: number overflow parsing '1e400'"},
      {"unknown member with invalid UTF-8", "{\"x\":\"\xff\"}", "error: json: parse error at line 1, column 2: syntax error while parsing value - invalid string: ill-formed UTF-8 byte; last read: '\"\xff'"},
  };
}

// The same two-way check as for states, with one difference: a record can be well formed and still
// not fit the state, so the single pass reports separately whether it read the record and whether
// applying it worked.
TEST(StateCodec, JournalRecordsGiveTheSameStatesAndErrorTexts) {
  for (const auto& c : JournalCases()) {
    // Applying is not repeatable: a second run on the same state would append the events of "add"
    // again. The two readers therefore get a state each.
    Process p = JournalBase();
    const std::string before = JSON(p);
    Status s = ApplyJournalRecord(c.text, &p);
    EXPECT_EQ(Outcome(s, p), c.want) << c.name;
    // Changes to several pools travel in one record, so a failure in a later one must not leave an
    // earlier one applied. The outcome above cannot show that, as it holds the error alone.
    if (!s) {
      EXPECT_EQ(JSON(p), before) << c.name;
    }
    Process q = JournalBase();
    Status applied = Ok();
    // False means the pass gave up and applied says nothing. True means it finished, and applied
    // then holds success or the refusal.
    if (onepass::ApplyJournalRecord(c.text, &q, &applied)) {
      // Takes the status from the pass rather than Ok(), so a record it refuses must carry the
      // expected error text as well.
      EXPECT_EQ(Outcome(applied, q), c.want) << c.name;
    } else {
      // A record half applied here would be applied a second time by the tree reader, and added
      // events would then appear twice.
      EXPECT_EQ(JSON(q), before) << c.name;
    }
  }
  // Environment values need an environment.
  Process bare = JournalBase();
  // The pools and identifiers stay, so the two results below depend on the missing environment
  // alone.
  bare.Env.reset();
  // Even removing a name needs an environment; the record is refused rather than treated as having
  // nothing to remove. The refusal leaves bare as it was, so it can serve for the next record too.
  Status s = ApplyJournalRecord(R"({"envDel":["pre"]})", &bare);
  EXPECT_EQ(Outcome(s, bare), "error: journal record: environment values for a state without an environment");
  // A record that brings a whole environment is accepted, as it gives the state one. The result
  // keeps "data":null without "a", because "envSet" has no effect beside "env".
  s = ApplyJournalRecord(R"({"env":{"data":null},"envSet":{"a":1}})", &bare);
  // Neither record touches the pools, so the text of "old" from a fresh Prepared() is still the
  // right one. JSON of a pool has no key in front, hence the insert at position 0.
  EXPECT_EQ(Outcome(s, bare), R"(ok: {"uuid":"kept","externalId":"","pool":"old","env":{"data":null},"pools":{)" +
                                  JSON(*Prepared().Pools->at("old")).insert(0, "\"old\":") + "}}");
}

// Texts as the service writes them, and damaged in every way one byte can
// damage them: whatever the single pass takes, the tree reader takes too and
// makes the same state of; whatever it gives up on, it leaves alone.
TEST(StateCodec, TheSinglePassTakesNothingTheTreeReaderReadsOtherwise) {
  // Built to hold many kinds of content at once, so that damage at some byte hits each of them:
  // texts with escapes, nested values, filled and empty maps, events, and a null pool.
  Process rich = Prepared();
  // A character outside ASCII takes more than one byte, so a cut or a dropped byte can fall inside
  // it and leave invalid UTF-8 in an identifier.
  rich.ExternalID = "x\u00e9";
  IgnoreError(env::StoreEncoded(rich.Env.get(), "s", std::optional<std::string>(R"({"a":[1,-2.5e3,"\u00e9\\"],"b":null})")));
  auto pool = Pool::New();
  // Agrees with the event 12 below; its parent 11 is the number that has the outcome.
  pool->EventID = 12;
  (*pool->Wait)["w"] = process::State{process::READY, process::Wait};
  (*pool->Outcomes)[11] = "ok \"\u00e9\"";
  (*pool->Sync)["j"] = 2;
  (*pool->Retries)["r"] = 1;
  (*pool->Events)["o"].push_back(Event{.ID = 12, .ParentID = 11, .Timestamp = Time(std::chrono::milliseconds(1800000000123)), .State = {process::RUN, 1}, .Object = {}});
  (*rich.Pools)["p"] = pool;
  (*rich.Pools)["n"] = nullptr;
  // Serves three times: as the text to damage, as the expected form after reading it back, and as
  // the starting point for each journal record further down.
  const std::string state = JSON(rich);

  // The state after one more step, with a new value, a new active entry and event 13. What was
  // written into the text above is not affected by these edits.
  Process next = rich.Clone();
  IgnoreError(env::StoreEncoded(next.Env.get(), "t", std::optional<std::string>("[true]")));
  // The delta below keeps pointers to this pool and to an event in it. Edits have to come before
  // those pointers are taken, since another push_back may move the events in memory.
  auto& np = *(*next.Pools)["p"];
  np.EventID = 13;
  (*np.Active)["a"] = process::State{process::RUN, 0};
  (*np.Events)["o"].push_back(Event{.ID = 13, .ParentID = 12, .Timestamp = {}, .State = {process::COMPLETE, 0}, .Object = {}});
  // Filled by hand and not worked out from the two states: next still has "pre" and the pool "n",
  // which the record removes. That is fine because JournalRecord writes what the delta says. The
  // delta holds plain pointers into next and pool, so both must live until the record is written.
  JournalDelta d;
  d.Of = &next;
  d.EnvSet = {{"t", next.Env->Get("t")}};
  d.EnvRemoved = {"pre"};
  JournalDelta::PoolChange c;
  c.Name = "p";
  c.P = &np;
  // The complete text of the changed map, not just its new entries, because applying it replaces
  // the old map. Maps that did not change are left out and stay as they are.
  c.Maps = {{PoolPart::Active, JSON(np, PoolPart::Active)}};
  // Events work the other way round from maps: they are appended, so 13 goes in alone. Listing 12
  // again would put it into the list a second time.
  c.Added = {{"o", {&np.Events->at("o").back()}}};
  JournalDelta::PoolChange w;
  w.Name = "q";
  // The state does not know "q", and changes to an unknown pool are refused, so it has to come
  // whole. Together with the change to "p" this puts both forms of a pool change into one record.
  w.Whole = true;
  w.P = pool.get();
  d.Pools = {c, w};
  // The entry "n" is null, so this drops a name that has no pool behind it.
  d.Dropped = {"n"};
  const std::string record = JournalRecord(d);

  // Both forms are read in one pass as written.
  Process p = Prepared();
  // Asked of the single pass directly: through Unmarshal a pass that gave up on the normal written
  // form would go unnoticed, as the tree reader would still give the right state.
  ASSERT_TRUE(onepass::Unmarshal(state, &p));
  // Equal although p was not empty before, since rich contains everything that Prepared() sets up
  // and adds to it.
  EXPECT_EQ(JSON(p), state);
  Status applied = Ok();
  // Applied to the state just read, in which "p" exists, as the changes to it require.
  ASSERT_TRUE(onepass::ApplyJournalRecord(record, &p, &applied));
  // Checked apart from the return value, which would be true for a record that was read and then
  // refused.
  ASSERT_TRUE(applied) << applied.error().Text();

  // Each text cut short at every byte, each byte dropped, and each byte
  // replaced by three of these in turn.
  auto variants = [](const std::string& text) {
    // Bytes that tend to change how a text is parsed: JSON punctuation, parts of numbers and
    // literals, a space, a byte that is invalid in UTF-8 and a control character.
    static constexpr char kBytes[] = "\"\\{}[],:0-9e. n\xff\x01";
    // The literal ends in a zero byte that is not meant as a replacement, hence the 1 taken off;
    // 17 bytes remain.
    constexpr std::size_t kN = sizeof kBytes - 1;
    std::vector<std::string> out;
    // The cuts run from the empty text to one byte short of the full one, so the undamaged text is
    // not among them.
    for (std::size_t i = 0; i < text.size(); ++i) {
      out.push_back(text.substr(0, i));
      out.push_back(text.substr(0, i) + text.substr(i + 1));
      for (std::size_t k = 0; k < 3; ++k) {
        // Moves on by three for each position and wraps around: position 0 uses entries 0, 1 and
        // 2, position 5 uses 15, 16 and 0. Over 17 positions in a row each entry comes up three
        // times, which covers the set without trying all 17 bytes everywhere.
        char b = kBytes[(i * 3 + k) % kN];
        // Replacing a byte by itself would give back the undamaged text.
        if (b == text[i]) continue;
        std::string t = text;
        t[i] = b;
        out.push_back(std::move(t));
      }
    }
    return out;
  };
  const Process prepared = Prepared();  // readers replace what they change
  const std::string before = JSON(prepared);
  // Counted to prove afterwards that both branches of the loop were used.
  int taken = 0, all = 0;
  for (const auto& t : variants(state)) {
    Process one = prepared;
    ++all;
    // A variant that is given up on is not shown to the tree reader. The single pass may decline
    // more than it must, so there is nothing to compare beyond the state being left alone.
    if (!onepass::Unmarshal(t, &one)) {
      ASSERT_EQ(JSON(one), before) << t;
      continue;
    }
    ++taken;
    Process two = prepared;
    // Called directly, because Unmarshal tries the single pass first and would compare that pass
    // with itself.
    Status s = tree::Unmarshal(t, &two);
    // A state that the single pass takes must be one the tree reader accepts. Some variants are
    // still valid, such as one with a digit changed or a space put into a text value.
    ASSERT_TRUE(s) << t << ": " << s.error().Text();
    ASSERT_EQ(JSON(one), JSON(two)) << t;
  }
  // Without these two bounds the loop could pass while proving nothing: a pass that takes no
  // variant would skip the comparison with the tree reader, and one that takes them all would
  // leave the unchanged-state check unused.
  EXPECT_GT(taken, 0);
  EXPECT_LT(taken, all);
  taken = all = 0;
  for (const auto& t : variants(record)) {
    Process one, two;  // records change pools in place: each its own
    // Reading the text into an empty state also gives the exact form to compare with: JSON(one)
    // equals state until a record is applied.
    ASSERT_TRUE(Unmarshal(state, &one));
    ++all;
    // The variable applied is shared by the rounds and read only after a true return, so a value
    // from an earlier round does no harm.
    if (!onepass::ApplyJournalRecord(t, &one, &applied)) {
      ASSERT_EQ(JSON(one), state) << t;
      continue;
    }
    ++taken;
    // Read here and not next to one, since a second state is needed only for variants that the
    // single pass takes.
    ASSERT_TRUE(Unmarshal(state, &two));
    Status b = tree::ApplyJournalRecord(t, &two);
    // Compares outcomes instead of demanding success as the loop for states does: a damaged byte
    // may rename the pool "p", for instance, and both readers must then refuse the unknown pool
    // with the same words.
    ASSERT_EQ(Outcome(applied, one), Outcome(b, two)) << t;
  }
  // The same two bounds for records, which is why the counters were set back to 0 before this
  // loop.
  EXPECT_GT(taken, 0);
  EXPECT_LT(taken, all);
}

}  // namespace
}  // namespace zelc::workflow::state
