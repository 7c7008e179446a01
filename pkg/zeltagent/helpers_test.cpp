// The manager's pure parts: error codes, the QR text and holder, the domain-prefix choice and the
// audit's text form.

#include <openssl/evp.h>
#include <sys/stat.h>

#include <regex>
#include <set>

#include <gtest/gtest.h>

#include "pkg/common/controller_error.h"
#include "pkg/zeltagent/errors.h"
#include "pkg/zeltagent/fakes_test.h"
#include "pkg/zeltagent/internal.h"
#include "tests/support/files.h"

namespace zeltagent {
namespace {

using namespace std::chrono_literals;
using testing::Sha256Hex;

// The lookup does not unwrap and does not compare texts: the empty error gives 0, a listed value
// gives its own number, and everything else falls to 5. An activation error behind "wrapped: %w"
// therefore gives 5, although the bare value gives 1.
TEST(CLIErrCode, LooksUpTheValueItselfNotWhatItWraps) {
  struct Case {
    rt::Error err;
    int64_t code;
  };
  const Case cases[] = {
      {rt::Error(), 0},
      {errDeviceNotActivated(), 1},
      {errDeactivationNotAllowed(), 2},
      {errDeactivationPasswordRequired(), 3},
      {errActivationCodeMissing(), 4},
      {errInternalError(), 5},
      {errDeviceAlreadyActivated(), 10},
      // Not in the table, or only wrapped: internal error.
      {errIncorrectActivationCode(), 5},
      {rt::Errorf("wrapped: %w", errDeviceNotActivated()), 5},
      {common::NewControllerError(15, "Invalid Deactivation Password"), 5},
      // Same text, other value.
      {rt::NewError("Device Not Activated"), 5},
  };
  for (const auto& c : cases) EXPECT_EQ(cliErrCode(c.err), c.code) << c.err.text();
}

// Unlike the CLI lookup, this mapping sees through wrapping: controller code 8 behind "send: %w"
// still maps to the not-activated response. Local error values and controller codes can share one
// response type, as errActivationCodeMissing and codes 21 and 22 do.
TEST(UIErrorMapping, ActivationFailuresInOrder) {
  struct Case {
    rt::Error err;
    ui::ResponseType want;
    bool known;
  };
  const Case cases[] = {
      {errActivationQRScanPending(), ui::ResponseTypeQRScanPending, true},
      {errDeviceAlreadyActivated(), ui::ResponseTypeAlreadyActivated, true},
      {errActivationCodeMissing(), ui::ResponseTypeInvalidActivationCode, true},
      {errIncorrectActivationCode(), ui::ResponseTypeInvalidActivationCode, true},
      {errActivationCodeExpired(), ui::ResponseTypeActivationCodeExpired, true},
      {errDuplicateDeviceName(), ui::ResponseTypeDuplicateDeviceName, true},
      {errMaxDevicesReached(), ui::ResponseTypeMaxDevicesReached, true},
      {errAssetBlacklisted(), ui::ResponseTypeActivationNotAllowed, true},
      {errAssetOSMismatch(), ui::ResponseTypeActivationNotAllowed, true},
      {common::NewControllerError(7, "Invalid Activation"), ui::ResponseTypeNotActivated, true},
      {rt::Errorf("send: %w", common::NewControllerError(8, "")), ui::ResponseTypeNotActivated,
       true},
      {common::NewControllerError(21, ""), ui::ResponseTypeInvalidActivationCode, true},
      {common::NewControllerError(22, ""), ui::ResponseTypeInvalidActivationCode, true},
      {common::NewControllerError(9, ""), ui::ResponseTypeActivationFailure, false},
      {errInternalError(), ui::ResponseTypeActivationFailure, false},
      {rt::NewError("send receive agent ctl req: timeout"), ui::ResponseTypeActivationFailure,
       false},
  };
  for (const auto& c : cases) {
    // The second half of the pair tells a recognised error from the fallback. Controller code 9
    // has no mapping of its own, so it yields the general failure type together with false.
    auto [got, known] = isUIActivationErr(c.err);
    EXPECT_EQ(got, c.want) << c.err.text();
    EXPECT_EQ(known, c.known) << c.err.text();
  }
}

// A refusal found locally and the same refusal from the controller must look alike to the UI:
// errDeactivationPasswordRequired and code 14 give one type, errDeactivationNotAllowed and code 16
// another. Code 15 stays separate, so that a wrong password differs from a missing one.
TEST(UIErrorMapping, DeactivationFailures) {
  struct Case {
    rt::Error err;
    ui::ResponseType want;
  };
  const Case cases[] = {
      {errDeviceNotActivated(), ui::ResponseTypeNotActivated},
      {errDeactivationNotAllowed(), ui::ResponseTypeDeactivationNotAllowed},
      {errDeactivationPasswordRequired(), ui::ResponseTypeDeactivationPasswordRequired},
      {common::NewControllerError(14, ""), ui::ResponseTypeDeactivationPasswordRequired},
      {common::NewControllerError(15, "bad"), ui::ResponseTypeWrongDeactivationPassword},
      {common::NewControllerError(16, ""), ui::ResponseTypeDeactivationNotAllowed},
      {common::NewControllerError(3, ""), ui::ResponseTypeDeactivationFailure},
      {rt::NewError("connection refused"), ui::ResponseTypeDeactivationFailure},
  };
  // Just the response type is compared here; the second half of the pair is left unchecked.
  for (const auto& c : cases) EXPECT_EQ(isUIDeactivationErr(c.err).first, c.want) << c.err.text();
}

TEST(UIErrorMapping, CLIDeactivationTexts) {
  // An empty error gives an empty text, so success does not print as an internal error.
  EXPECT_EQ(toCLIDeactivationErrString({}), "");
  EXPECT_EQ(toCLIDeactivationErrString(errDeactivationNotAllowed()),
            "Device Deactivation Is Not Allowed");
  // A controller error keeps its number and description for the CLI user.
  EXPECT_EQ(toCLIDeactivationErrString(common::NewControllerError(15, "Invalid Password")),
            "Error Code:[15] Desc:[Invalid Password]");
  // With no description the whole "Desc" part is dropped, not printed as empty brackets.
  EXPECT_EQ(toCLIDeactivationErrString(common::NewControllerError(15, "")), "Error Code:[15]");
  // Transport details such as "dial tcp" do not reach the CLI user; a fixed text stands in for
  // them.
  EXPECT_EQ(toCLIDeactivationErrString(rt::NewError("dial tcp: connection refused")),
            "Internal Error");
}

TEST(QRCode, HashIsARandomVersion4UUID) {
  // The third group must begin with 4, the version, and the fourth with 8, 9, a or b, because the
  // variant fixes the top two bits of that digit to binary 10.
  const std::regex uuid("^[0-9a-f]{8}-[0-9a-f]{4}-4[0-9a-f]{3}-[89ab][0-9a-f]{3}-[0-9a-f]{12}$");
  std::set<std::string> seen;
  for (int i = 0; i < 64; i++) {
    auto h = generateQRHash();
    // This has to be an ASSERT, because the next lines dereference the result.
    ASSERT_TRUE(h.has_value());
    EXPECT_TRUE(std::regex_match(*h, uuid)) << *h;
    seen.insert(*h);
  }
  // A version 4 UUID has 122 random bits, so a repeat within 64 draws points to a broken random
  // source, not to chance.
  EXPECT_EQ(seen.size(), 64u);
}

// The QR text carries the digest of the random text, never the text itself. In the User-Agent a
// space becomes "+", so a literal "+" has to become "%2B" to stay distinguishable, while "~", "_",
// "." and "-" pass unescaped.
TEST(QRCode, TextIsCompactJSONWithDigestAndEscapedUserAgent) {
  const std::string hash = "0f8fad5b-d9cb-469f-a165-70867728950e";
  const std::string code = generateQRCode(hash, "Orvanta Agent/2.0 (Windows; a+b~c_d.e-f)");
  EXPECT_EQ(code, "{\"ichash\":\"" + Sha256Hex(hash) +
                      "\",\"tua\":\"Orvanta+Agent%2F2.0+%28Windows%3B+a%2Bb~c_d.e-f%29\"}");
}

TEST(QRHolder, SameCodeUntilExpiryOrRegeneration) {
  rt::FakeClock clock;
  // The counter gives each call of the getter another text, so the code shows which call it was
  // built from. It is captured by reference and must outlive the holder.
  int uaCalls = 0;
  qrManager qr(
      [&uaCalls](const rt::Context&) { return std::string("UA") + std::to_string(++uaCalls); },
      300s, clock);

  // No code yet: the first use makes one and reports expiry.
  auto first = qr.getQRInfo();
  EXPECT_TRUE(first.expired);
  // "UA1" shows that the User-Agent is fetched when the code is made, not when the holder is
  // constructed.
  EXPECT_EQ(first.code, generateQRCode(first.hash, "UA1"));

  clock.Advance(300s);  // valid up to and including its last instant
  auto again = qr.getQRInfo();
  EXPECT_FALSE(again.expired);
  EXPECT_EQ(again.code, first.code);
  EXPECT_EQ(again.hash, first.hash);

  // One nanosecond past the 300 s is enough. The call then returns the replacement code with the
  // expired flag set, so the flag speaks of the code before it, not of the one returned.
  clock.Advance(1ns);
  auto expired = qr.getQRInfo();
  EXPECT_TRUE(expired.expired);
  EXPECT_NE(expired.hash, first.hash);

  // An explicit regeneration starts a new validity period, so the next read finds a current code
  // and does not report expiry.
  qr.regenerateQRCode();
  auto fresh = qr.getQRInfo();
  EXPECT_FALSE(fresh.expired);
  EXPECT_NE(fresh.hash, expired.hash);
}

// The "OR" row overlaps the exact row "ORVN" on purpose, so that the cases can show which one
// wins. The fallback ends in a dot because the lower-cased bytes are appended to it directly.
ServiceIDTable Table() {
  ServiceIDTable t;
  t.exact = {{"ORVN", "orvnta"}, {"SVC1", "svcone"}};
  t.prefixes = {{"OR", "orvnta-eu"}, {"S1", "svcone"}, {"ZQ", "zeltqa"}};
  t.fallback = "zeltqa.";
  return t;
}

TEST(DomainPrefix, FromServiceID) {
  const ServiceIDTable t = Table();
  struct Case {
    std::string id;
    std::string want;
  };
  // At most two bytes matter once no exact row fits: "Qx-anything" matches no two-byte row, so
  // "Qx" is lower-cased and appended to "zeltqa.", and the rest is ignored.
  const Case cases[] = {
      {"", ""},
      {"O", ""},               // one byte: none
      {"ORVN", "orvnta"},      // exact row first
      {"ORVX", "orvnta-eu"},   // four bytes without an exact row: two-byte rows
      {"ORVNX", "orvnta-eu"},  // exact rows only for exactly four bytes
      {"S1", "svcone"},        // two bytes are enough
      {"AB", "zeltqa.ab"},     // no row: fallback and the bytes lower-cased
      {"or", "zeltqa.or"},     // rows compare case-sensitively
      {"Qx-anything", "zeltqa.qx"},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(deriveServerDomainPrefixFromServiceID(t, c.id), c.want) << c.id;
  }
}

// The test framework builds a new fixture for each test, so each starts in its own directory
// without a server code file.
class ServerCodeFile : public ::testing::Test {
 protected:
  void Write(const std::string& s) { testsupport::WriteFile(path_, s); }

  // Must stay declared before dir_ and path_: members are initialised in declaration order, and
  // both of those are built from it.
  testsupport::TempDir tmp_{"zeltagent-test-"};
  std::string dir_ = tmp_.path(), path_ = tmp_ / "servercode.txt";
};

TEST_F(ServerCodeFile, TrimmedContentMissingFileAndReadErrors) {
  EXPECT_EQ(getServerDomainPrefixFromFile("").value(), "");
  EXPECT_EQ(getServerDomainPrefixFromFile(path_).value(), "");  // missing: none, no error

  Write("  \t svctwo \r\n\n");
  EXPECT_EQ(getServerDomainPrefixFromFile(path_).value(), "svctwo");
  Write(" \n\t ");
  EXPECT_EQ(getServerDomainPrefixFromFile(path_).value(), "");

  // A directory in the file's place exists but cannot be read as a file, which gives a failure
  // other than "missing" whatever user runs the test.
  ASSERT_EQ(::mkdir((dir_ + "/sub").c_str(), 0700), 0);
  auto err = getServerDomainPrefixFromFile(dir_ + "/sub");
  ASSERT_FALSE(err.has_value());
  // Searching backwards from position 0 makes this a starts-with check, so the system's own error
  // wording after the prefix is not pinned.
  EXPECT_EQ(err.error().text().rfind("file[" + dir_ + "/sub]: ", 0), 0u) << err.error().text();
}

TEST_F(ServerCodeFile, ServiceIDDecidesThenFileAndOnlyHostNameTextsPass) {
  const ServiceIDTable t = Table();
  Write("svctwo\n");
  // "S1" has a row in the table, so the file's "svctwo" is not used. The empty and one-byte IDs
  // below derive nothing and fall through to the file.
  EXPECT_EQ(getServerDomainPrefix("L", t, "S1", path_), "svcone");
  EXPECT_EQ(getServerDomainPrefix("L", t, "", path_), "svctwo");
  EXPECT_EQ(getServerDomainPrefix("L", t, "S", path_), "svctwo");

  // Anything that would reach beyond the host's first label is refused, not used.
  for (const std::string bad :
       {"evil.example/x?", "a:1", "user@host", "sp ace", "zelt\nqa", ".svc", "svc.", "a..b"}) {
    // Trimming cannot rescue these texts, since the offending bytes lie inside or are not white
    // space: the line feed in "zelt\nqa" survives it.
    Write(bad);
    EXPECT_EQ(getServerDomainPrefix("L", t, "", path_), "") << bad;
  }
  EXPECT_EQ(getServerDomainPrefix("L", t, "/x", path_), "");  // fallback + "/x"
  // A trailing hyphen passes, because the check looks at the permitted characters and at empty
  // labels, not at where a hyphen stands.
  EXPECT_EQ(getServerDomainPrefix("L", t, "Q-", path_), "zeltqa.q-");
}

TEST(TextForms, FeatureAuditNeverShowsTheToken) {
  FeatureAudit a;
  // The token is set so that the exact comparison below would fail if any part of the text form
  // printed it.
  a.AToken = "secret-token";
  a.EnterpriseName = "ex";
  a.EnterpriseDisplayName = "Ex";
  a.DeviceName = "dev";
  a.Features.SecureConnection = true;
  // Lists print with spaces between the items and no commas. The V6 lists stay unset, to show that
  // empty ones still print their brackets.
  a.SecureConnectionConfig.V4DiscoveryServerInfo.Addresses = {"1.2.3.4", "disc.example"};
  a.SecureConnectionConfig.V4DiscoveryServerInfo.Ports = {3478, 3479};
  a.SecureConnectionConfig.DefaultEnabled = true;
  a.SecureConnectionConfig.NetworkUnstabilityConfig.HBFailureWindowIntervalSec = 60;
  a.Config.DeactivationConfig = "Block";
  EXPECT_EQ(
      ToString(a),
      "Enterprise:[ex][Ex] DeviceName:[dev] Features:[SecConn:[true]] "
      "SecConnCfg:[V4Discovery:[Addresses:[1.2.3.4 disc.example] Port:[3478 3479]] "
      "V6Discovery:[Addresses:[] Port:[]] ToggleDisabled:[false] DefaultEnabled:[true] "
      "PAGSelectionAllowed:[false] NetworkUnstabilityConfig:[ConsecutiveDiscoveryFailures:[0] "
      "ConsecutiveGetPAGInfoFailures:[0] ConsecutiveGetProfileFailures:[0] "
      "HBFailureWindowIntervalSec:[60s] HBFailureWindowThreshold:[0]]] "
      "Config:[DeactivationConfig:[Block]]");
}

TEST(TextForms, DeviceStates) {
  EXPECT_EQ(ToString(deviceStateInit), "init");
  EXPECT_EQ(ToString(deviceStateActivated), "activated");
  EXPECT_EQ(ToString(deviceStateDeactivated), "deactivated");
  EXPECT_EQ(ToString(deviceStateStopped), "stopped");
  // The enumeration has int as its fixed underlying type, so casting 9 to it is well defined even
  // though no enumerator has that value.
  EXPECT_EQ(ToString(static_cast<deviceState>(9)), "unknown state:[9]");
}

}  // namespace
}  // namespace zeltagent
