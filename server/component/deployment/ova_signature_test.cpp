#include <gtest/gtest.h>

#include <cstdlib>
#include <filesystem>
#include <functional>
#include <optional>

#include "server/component/deployment/ova.h"
#include "server/util/exec/exec.h"
#include "server/util/checksum/checksum.h"
#include "tests/testutil/testutil.h"

namespace zelc::component::deployment {
namespace {

namespace fs = std::filesystem;

// The command is placed between single quotes, so it may hold double quotes but no single quote of
// its own. The result is the raw status of std::system: 0 means success, other values are not
// plain exit codes.
int Sh(const std::string& cmd) { return std::system(("sh -c '" + cmd + "' >/dev/null 2>&1").c_str()); }

// The appliance's signature tool as a test stand-in: FILE.sha256 holds
// "SHA256(name)= <hex signature>" and the signer's certificate.
constexpr const char* kTool = R"(#!/bin/sh
set -e
[ "$2" = "256" ] || exit 2
d=$(mktemp -d); trap 'rm -rf "$d"' EXIT
sed -n '1s/.*= *//p' "$1.sha256" | tr a-f A-F | basenc --base16 -d > "$d/sig"
sed -n '/-----BEGIN/,$p' "$1.sha256" > "$d/cert.pem"
openssl x509 -in "$d/cert.pem" -pubkey -noout > "$d/pub.pem"
openssl dgst -sha256 -verify "$d/pub.pem" -signature "$d/sig" "$1"
)";

class OvaSignatureTest : public testutil::RootedTest {
 protected:
  void SetUp() override {
    RootedTest::SetUp();
    // TmpEmpty calls fs::is_empty, which throws for a path that does not exist, so the folder has
    // to be there before the first case.
    fs::create_directories(Real("/var/tmp"));
    testutil::WriteFile(tools.path() / "manifest-verification", kTool);
    fs::permissions(tools.path() / "manifest-verification", fs::perms(0755));
    standIns.emplace(std::vector<std::string>{tools.path().string()});
    // A trusted root and its signer; a self-signed signer; a signer of an
    // authority nobody trusts, shipped with that authority.
    ASSERT_EQ(Sh("cd " + keys.path().string() + " && " + Authority("ca") + " && " + Signer("k", "c", "ca") + " && " +
                 "openssl req -x509 -newkey rsa:2048 -nodes -subj /CN=ova-signer -days 2 -keyout self-k.pem -out "
                 "self-c.pem && " +
                 Authority("rogue") + " && " + Signer("rogue-k", "rogue-leaf", "rogue") +
                 " && cat rogue-leaf.pem rogue.pem > rogue-c.pem"),
              0);
    ::setenv("SSL_CERT_FILE", (keys / "ca.pem").c_str(), 1);
    ::setenv("SSL_CERT_DIR", keys.path().c_str(), 1);
  }
  // Leaves n.pem and n-key.pem in the current folder, the names Signer derives from its ca
  // argument. Authority("ca") must therefore run before a Signer that names "ca".
  static std::string Authority(const std::string& n) {
    return "openssl req -x509 -newkey rsa:2048 -nodes -subj /CN=" + n + "-root -days 2 -keyout " + n + "-key.pem -out " +
           n + ".pem -addext basicConstraints=critical,CA:TRUE -addext keyUsage=critical,keyCertSign";
  }
  // Makes a key and a request, then has the authority sign the request: Signer("k", "c", "ca")
  // yields k.pem and c.pem.
  static std::string Signer(const std::string& key, const std::string& cert, const std::string& ca) {
    return "openssl req -newkey rsa:2048 -nodes -subj /CN=ova-signer -keyout " + key + ".pem -out " + key +
           ".csr && openssl x509 -req -in " + key + ".csr -CA " + ca + ".pem -CAkey " + ca + "-key.pem -CAcreateserial -days 2 -out " +
           cert + ".pem";
  }
  void TearDown() override {
    ::unsetenv("SSL_CERT_FILE");
    ::unsetenv("SSL_CERT_DIR");
    standIns.reset();
    RootedTest::TearDown();
  }
  std::string Sha256(const fs::path& p) { return *util::checksum::GetFile(ctx, p.string(), "sha256"); }

  // The members of a signed OVA in a folder; change edits them before the
  // archive is made.
  std::string Build(const std::string& name, const std::function<void(const fs::path&)>& change,
                    const std::string& signer = "") {
    fs::path d = work.path() / (name + ".d");
    testutil::WriteFile(d / "t.ovf", "<Envelope/>");
    testutil::WriteFile(d / "disk1.vmdk", "disk bytes");
    testutil::WriteFile(d / "t.mf", "SHA256(t.ovf)= " + Sha256(d / "t.ovf") + "\nSHA256(disk1.vmdk)= " +
                                        Sha256(d / "disk1.vmdk") + "\n");
    EXPECT_EQ(Sh("cd " + d.string() + " && sig=$(openssl dgst -sha256 -sign " + (keys / (signer + "k.pem")) +
                 " t.mf | od -An -tx1 | tr -d \" \\n\") && printf \"SHA256(t.mf)= %s\\n\" \"$sig\" > t.cert && cat " +
                 (keys / (signer + "c.pem")) + " >> t.cert"),
              0);
    // Runs after signing, so an edit to t.mf breaks the signature, while an edit to a disk leaves
    // it good and shows up as a wrong digest.
    change(d);
    fs::create_directories(Real("/storage/ova"));
    // Members get names such as ./t.ovf, and sort makes their order independent of the folder's.
    // The list is unquoted, so member names must hold no blanks.
    EXPECT_EQ(Sh("cd " + d.string() + " && tar -cf " + Real("/storage/ova/" + name) + " $(find . -type f | sort)"), 0);
    return Real("/storage/ova/" + name);  // a file record's local path: real
  }
  bool TmpEmpty() { return fs::is_empty(Real("/var/tmp")); }

  Context ctx = Context::Background();
  testutil::TempDir tools, keys, work;
  std::optional<util::exec::TestStandIns> standIns;
};

// In "changed" the disk keeps its ten bytes, so the digest and not the size gives it away. In
// "forged-manifest" the digests still fit, and it is openssl's failed check that ends the tool
// with status 1.
TEST_F(OvaSignatureTest, SignedAndCompleteOrTheReason) {
  auto none = [](const fs::path&) {};
  struct Case {
    std::string name;
    std::function<void(const fs::path&)> change;
    std::string want;  // start of the error; empty: passes
    std::string signer = "";  // prefix of the signer's key and certificate files
  } cases[] = {
      {"good", none, ""},
      // A signature by any key checks out; only the chain says whose key it is.
      {"self-signed", none, "OVA signing certificate is not trusted: x509: ", "self-"},
      {"untrusted-root", none, "OVA signing certificate is not trusted: x509: ", "rogue-"},
      // Extensions are exact: this is no second manifest, only an unlisted member.
      {"upper-mf", [](const fs::path& d) { testutil::WriteFile(d / "x.MF", "x"); },
       "payload verification failed: OVA contains file not listed in manifest: x.MF"},
      {"no-cert", [](const fs::path& d) { fs::remove(d / "t.cert"); },
       "OVA must contain exactly one .mf and one .cert file (found 1 .mf, 0 .cert)"},
      {"two-certs", [](const fs::path& d) { testutil::WriteFile(d / "sub/t.cert", testutil::ReadFile(d / "t.cert")); },
       "OVA must contain exactly one .mf and one .cert file (found 1 .mf, 2 .cert)"},
      {"pem-only",
       [](const fs::path& d) {
         // Cutting everything before the first BEGIN drops the signature line and keeps the
         // certificate intact.
         std::string t = testutil::ReadFile(d / "t.cert");
         testutil::WriteFile(d / "t.cert", t.substr(t.find("-----BEGIN")));
       },
       "OVA cert file has invalid format"},
      {"trailing-text",
       [](const fs::path& d) { testutil::WriteFile(d / "t.cert", testutil::ReadFile(d / "t.cert") + "more\n"); },
       "OVA cert file has invalid format"},
      {"forged-manifest",
       [](const fs::path& d) { testutil::WriteFile(d / "t.mf", testutil::ReadFile(d / "t.mf") + "\n"); },
       "exit status 1"},
      {"unlisted", [](const fs::path& d) { testutil::WriteFile(d / "extra.txt", "x"); },
       "payload verification failed: OVA contains file not listed in manifest: extra.txt"},
      {"changed", [](const fs::path& d) { testutil::WriteFile(d / "disk1.vmdk", "disk bytEs"); },
       "payload verification failed: digest mismatch for disk1.vmdk: incorrect checksum"},
      {"missing-member", [](const fs::path& d) { fs::remove(d / "disk1.vmdk"); }, ""},
  };
  for (auto& c : cases) {
    if (c.name == "missing-member") {
      // The manifest (and so the signature) lists a member the archive lacks.
      c.change = [this](const fs::path& d) {
        // disk2.vmdk exists just long enough to be digested for the manifest.
        testutil::WriteFile(d / "disk2.vmdk", "second");
        testutil::WriteFile(d / "t.mf", testutil::ReadFile(d / "t.mf") + "SHA256(disk2.vmdk)= " + Sha256(d / "disk2.vmdk") + "\n");
        fs::remove(d / "disk2.vmdk");
        // The added manifest line would break the signature Build made, so t.mf is signed again
        // and the missing member is the one thing left to find.
        Sh("cd " + d.string() + " && sig=$(openssl dgst -sha256 -sign " + (keys / "k.pem") +
           " t.mf | od -An -tx1 | tr -d \" \\n\") && printf \"SHA256(t.mf)= %s\\n\" \"$sig\" > t.cert && cat " +
           (keys / "c.pem") + " >> t.cert");
      };
      // The table leaves want empty, which would mean a pass, so it is filled in before the check
      // below.
      c.want = "manifest entry missing from OVA: disk2.vmdk";
    }
    std::string ova = Build(c.name + ".ova", c.change, c.signer);
    Status s = VerifyOvaSignature(ctx, ova);
    if (c.want.empty()) {
      EXPECT_TRUE(s) << c.name << ": " << s.error().Text();
    } else {
      ASSERT_FALSE(s) << c.name;
      EXPECT_TRUE(s.error().Text().starts_with(c.want)) << c.name << ": " << s.error().Text();
    }
    // Checked after passes and failures alike, so an early return must clean up too.
    EXPECT_TRUE(TmpEmpty()) << c.name << ": temporary folder left";
  }
}

}  // namespace
}  // namespace zelc::component::deployment
