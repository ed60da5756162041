#include <gtest/gtest.h>
#include <stdlib.h>

#include "kaltolib/internal/transfer_url.h"

namespace kalto::internal {
namespace {

types::HostVirtualNic Nic(std::string key, std::optional<std::string> ip) {
  types::HostVirtualNic n;
  n.Key = std::move(key);
  if (ip) {
    types::HostIpConfig c;
    c.IpAddress = *ip;
    n.Spec.Ip = c;
  }
  return n;
}

TEST(TransferURLTest, ManagementIPsOfSelectedAdapters) {
  types::VirtualNicManagerNetConfig mgmt;
  mgmt.NicType = "management";
  mgmt.CandidateVnic = {Nic("vmk0", "10.0.0.7"), Nic("vmk1", "fe80:0:0::1"), Nic("vmk2", "not-an-ip"),
                        Nic("vmk3", std::nullopt), Nic("vmk4", "10.0.0.9")};
  mgmt.SelectedVnic = {"vmk1", "vmk0", "vmk2", "vmk3", "vmk0"};
  types::VirtualNicManagerNetConfig vmotion;
  vmotion.NicType = "vmotion";
  vmotion.CandidateVnic = {Nic("vmk4", "10.0.0.9")};
  vmotion.SelectedVnic = {"vmk4"};
  // Candidates in order, each once per selection of its key; a bad or
  // missing address adds nothing, other kinds of configuration are skipped.
  EXPECT_EQ(HostSystemManagementIPs({vmotion, mgmt}),
            (std::vector<std::string>{"10.0.0.7", "10.0.0.7", "fe80::1"}));
  EXPECT_TRUE(HostSystemManagementIPs({}).empty());
}

TEST(TransferURLTest, UsingEnvoySidecar) {
  struct Case {
    const char* url;
    const char* host;  // variable values, nullptr: unset
    const char* port;
    bool want;
  } cases[] = {
      {"http://localhost:1080/sdk", nullptr, nullptr, true},
      {"https://localhost:1080/sdk", nullptr, nullptr, false},
      {"http://localhost/sdk", nullptr, nullptr, false},
      {"http://LOCALHOST:1080/sdk", nullptr, nullptr, false},
      {"http://localhost:1080/sdk", "", "", true},
      {"http://localhost:1080/sdk", "disablesidecarinkaltolib", nullptr, false},
      {"http://proxy.local:9000/sdk", "proxy.local", "9000", true},
      {"http://[::1]:1080/sdk", "::1", nullptr, true},
  };
  for (const Case& tc : cases) {
    if (tc.host) setenv("KALTOLIB_ENVOY_SIDECAR_HOST", tc.host, 1); else unsetenv("KALTOLIB_ENVOY_SIDECAR_HOST");
    if (tc.port) setenv("KALTOLIB_ENVOY_SIDECAR_PORT", tc.port, 1); else unsetenv("KALTOLIB_ENVOY_SIDECAR_PORT");
    auto u = soap::ParseURLParts(tc.url);
    ASSERT_TRUE(u) << tc.url;
    EXPECT_EQ(UsingEnvoySidecar(*u), tc.want) << tc.url << " host=" << (tc.host ? tc.host : "-");
  }
  unsetenv("KALTOLIB_ENVOY_SIDECAR_HOST");
  unsetenv("KALTOLIB_ENVOY_SIDECAR_PORT");
}

TEST(TransferURLTest, HostGatewayTransferURL) {
  types::ManagedObjectReference host{"HostSystem", "host-33", ""};
  auto u = soap::ParseURLParts("https://10.0.0.7:443/guestFile?id=1");
  ASSERT_TRUE(u);
  EXPECT_EQ(HostGatewayTransferURL(*u, host).String(), "http://localhost/hgw/host-33/guestFile?id=1");
  auto none = HostGatewayTransferURL(std::nullopt, host);
  EXPECT_TRUE(none.Host.empty() && none.Scheme.empty() && none.Path.empty());
}

}  // namespace
}  // namespace kalto::internal
