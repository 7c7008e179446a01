/*
 * Checks the lease look-up by filling a fake platform with lease files and comparing the text
 * returned for one address at a time. Good leases in both file formats must give their end in UTC.
 * Missing, unreadable, broken or out-of-range ones must give an empty string, since the look-up
 * has no other way to report a problem.
 */
#include "pkg/dhcp/dhcp.h"

#include <gtest/gtest.h>

#include "pkg/winutils/wrapper/fake_platform.h"

namespace dhcp {
namespace {

// The two eth0 leases name the same address with ends at 02:00:00 and 04:48:03, so a look-up that
// stopped at the first match would give the wrong one. The digit before a date is the weekday
// counted from Sunday as 0, so 2 is Tuesday.
const char* kDhclient = R"(lease {
  interface "eth0";
  fixed-address 192.168.1.10;
  option subnet-mask 255.255.255.0;
  renew 2 2024/05/28 01:00:00;
  expire 2 2024/05/28 02:00:00;
}
lease {
  interface "eth0";
  fixed-address 192.168.1.10;
  renew 2 2024/05/28 03:00:00;
  expire 2 2024/05/28 04:48:03;
}
lease {
  interface "eth1";
  fixed-address 10.0.0.7;
  expire epoch 1716871683; # Tue May 28 04:48:03 2024
}
lease {
  interface "eth2";
  fixed-address 10.0.0.9;
  expire never;
}
)";

TEST(LeaseExpiry, Lookups) {
  wrapper::FakePlatform p;
  p.SetFile("/var/lib/dhcp/dhclient.eth0.leases", kDhclient);
  p.SetFile("/var/lib/dhcp/notes.txt",
            "lease {\n fixed-address 172.16.0.1;\n expire epoch 1;\n}\n");
  // This format stores no end, only a length: 1716868083 (03:48:03) plus 3600 is 1716871683, the
  // same second that the eth1 lease gives as its epoch.
  p.SetFile("/var/lib/NetworkManager/internal-0f0e-wlan0.lease",
            "# This is private data. Do not parse.\nADDRESS=172.16.5.5\nLIFETIME=3600\n",
            std::chrono::system_clock::time_point(std::chrono::seconds(1716868083)));
  struct Case {
    std::string ip;
    std::string want;
  };
  const Case cases[] = {
      {"192.168.1.10", "2024-05-28 04:48:03"},         // the later of two leases
      {"::ffff:192.168.1.10", "2024-05-28 04:48:03"},  // IPv4 held in 16-byte form
      {"10.0.0.7", "2024-05-28 04:48:03"},             // epoch form
      {"172.16.5.5", "2024-05-28 04:48:03"},           // written + LIFETIME
      {"10.0.0.9", ""},                                // never expires: no end to report
      {"172.16.0.1", ""},                              // only in a file that is not a lease file
      {"192.168.1.11", ""},                            // named by no lease
      {"not an address", ""},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(getPlatformDhcpLeaseExpiry(p, c.ip, "ignored"), c.want) << c.ip;
  }
}

TEST(LeaseExpiry, NoLeaseFilesAndUnreadableOnes) {
  wrapper::FakePlatform empty;
  EXPECT_EQ(getPlatformDhcpLeaseExpiry(empty, "192.168.1.10", ""), "");
  wrapper::FakePlatform denied;
  // The file exists but reading it fails with EACCES, which must look the same to the caller as no
  // file at all.
  denied.SetFileError("/var/lib/dhclient/dhclient.leases", EACCES);
  EXPECT_EQ(getPlatformDhcpLeaseExpiry(denied, "192.168.1.10", ""), "");
  wrapper::FakePlatform garbled;
  // The first lease names the address but its end has a date and no time; the second block is
  // opened and never closed.
  garbled.SetFile("/var/lib/dhcp/dhclient.leases",
                  "lease {\n fixed-address 192.168.1.10;\n expire 2 2024/05/28;\n}\nlease {");
  EXPECT_EQ(getPlatformDhcpLeaseExpiry(garbled, "192.168.1.10", ""), "");
}

// Lease ends that no four-digit year can hold, or that are not dates at all, name no end: the
// look-up must neither overflow nor invent one.
TEST(LeaseExpiry, OutOfRangeEndsAreIgnored) {
  struct Case {
    std::string name;
    std::string file;  // below /var/lib/dhcp
    std::string content;
  };
  // The first epoch fits in 64 bits but lies millions of years past 9999, while the second, with
  // 20 digits, is above the int64 maximum of 9223372036854775807. February 30 is wrong even in
  // 2024, a leap year with 29 days.
  const Case cases[] = {
      {"huge epoch", "a.leases",
       "lease {\n fixed-address 10.1.1.1;\n expire epoch 99999999999999;\n}\n"},
      {"epoch past int64", "a.leases",
       "lease {\n fixed-address 10.1.1.1;\n expire epoch 99999999999999999999;\n}\n"},
      {"negative epoch", "a.leases", "lease {\n fixed-address 10.1.1.1;\n expire epoch -5;\n}\n"},
      {"five-digit year", "a.leases",
       "lease {\n fixed-address 10.1.1.1;\n expire 2 99999/05/28 04:48:03;\n}\n"},
      {"year past int", "a.leases",
       "lease {\n fixed-address 10.1.1.1;\n expire 2 99999999999/05/28 04:48:03;\n}\n"},
      {"month 13", "a.leases",
       "lease {\n fixed-address 10.1.1.1;\n expire 2 2024/13/28 04:48:03;\n}\n"},
      {"February 30", "a.leases",
       "lease {\n fixed-address 10.1.1.1;\n expire 2 2024/02/30 04:48:03;\n}\n"},
      {"hour 24", "a.leases",
       "lease {\n fixed-address 10.1.1.1;\n expire 2 2024/05/28 24:00:00;\n}\n"},
      {"trailing text", "a.leases",
       "lease {\n fixed-address 10.1.1.1;\n expire 2 2024/05/28 04:48:03 x;\n}\n"},
      {"huge lifetime", "internal-x.lease", "ADDRESS=10.1.1.1\nLIFETIME=9223372036854775807\n"},
      {"negative lifetime", "internal-x.lease", "ADDRESS=10.1.1.1\nLIFETIME=-3600\n"},
  };
  for (const Case& c : cases) {
    // A new platform for each case keeps a lease from an earlier one from answering for 10.1.1.1.
    wrapper::FakePlatform p;
    p.SetFile("/var/lib/dhcp/" + c.file, c.content,
              std::chrono::system_clock::time_point(std::chrono::seconds(1716868083)));
    EXPECT_EQ(getPlatformDhcpLeaseExpiry(p, "10.1.1.1", ""), "") << c.name;
  }
  // The last second a four-digit year holds is still an end.
  wrapper::FakePlatform p;
  p.SetFile("/var/lib/dhcp/a.leases",
            "lease {\n fixed-address 10.1.1.1;\n expire 5 9999/12/31 23:59:59;\n}\n");
  EXPECT_EQ(getPlatformDhcpLeaseExpiry(p, "10.1.1.1", ""), "9999-12-31 23:59:59");
}

}  // namespace
}  // namespace dhcp
