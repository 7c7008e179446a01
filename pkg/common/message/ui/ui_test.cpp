/*
 * Pins down the JSON text that the ui message types are written as and read from, down to key
 * order, left-out keys and decoder error wording. Event tests fill a KaltoEvent, usually starting
 * from FreshAgentInfo, and compare its String() with literal text, partly assembled from
 * kFreshAgentInfo and kEmptyResponseTail. Several then decode that text again to show that the
 * reader gets the same values back. Request tests go mainly the other way, from JSON lines through
 * jsonx::Decode into KaltoRequest. A change to a default record has to be made in the helper and
 * in its matching text constant together.
 */
#include "pkg/common/message/ui/ui.h"

#include <gtest/gtest.h>

#include <string>

namespace ui {
namespace {

// The snapshot that a fresh agent puts on its events: nothing stored, no audit yet, the secure
// connection not enabled for the device. User, Features, SecConn and AgentCloudConfig are always
// filled, so they are present even when empty.
AgentInfo FreshAgentInfo() {
  AgentInfo info;
  info.User = UserInfo{};
  // Features has to be assigned before the next two lines, because they reach through it with the
  // arrow operator.
  info.Features = Features{};
  info.Features->SecConn = SecConnInfo{};
  info.Features->AgentCloudConfig = AgentCloudConfig{};
  return info;
}

// The exact text of FreshAgentInfo(). The two false flags, data_available and enabled, are
// written, while the unset activation state and names are left out, and empty nested records still
// appear as {}. The constant closes its own object, so a test adds just the brace that ends the
// event.
constexpr char kFreshAgentInfo[] =
    R"({"user":{"pref_pag":{}},"features":{"data_available":false,)"
    R"("secconn":{"enabled":false,"nw_stability_info":{},)"
    R"("localwan":{"private_addr":{},"public_addr":{}},"pag":{"addr":{}},"session":{}},)"
    R"("config":{}}})";

// The part of a response that follows its type, with each body at its default. It starts without a
// comma and ends with the brace that closes the response, so the caller supplies the opening brace
// and, if a type is written, the comma after it.
constexpr char kEmptyResponseTail[] =
    R"("activation_resp":{},"feedback":{},"user_registration_resp":{},"act_qr_info":{},)"
    R"("user_activation_resp":{},"authentication_resp":{},"pag_listing":{},"peer_listing":{},)"
    R"("notification":{"net_access":{},"malicious_file":{"bloom_filter_info":{}}},)"
    R"("violation_list":{},"malicious_file_list":{},"antivirus_scan_list":{}})";

TEST(UIEvent, FreshAgentSubscriptionReply) {
  KaltoEvent ev;
  // This type has the value 0 and is still written as "type":0, unlike the type inside a response,
  // which is left out at 0.
  ev.Type = EventTypeUpdate;
  ev.AgentInfo = FreshAgentInfo();
  // No "update_type", no "response", no "activation_state" (not activated).
  EXPECT_EQ(ev.String(), std::string(R"({"type":0,"agentinfo":)") + kFreshAgentInfo + "}");
}

TEST(UIEvent, StatusOnlyReplyWritesEveryNestedRecord) {
  KaltoEvent ev;
  ev.Type = EventTypeActivation;
  ev.Response = Response{};
  // A non-zero response type is written: this one appears as "type":33 in front of the tail.
  ev.Response->Type = ResponseTypeQRScanPending;
  ev.AgentInfo = FreshAgentInfo();
  EXPECT_EQ(ev.String(), std::string(R"({"type":1,"response":{"type":33,)") + kEmptyResponseTail +
                             R"(,"agentinfo":)" + kFreshAgentInfo + "}");

  // Success is status 0: the key is left out and a reader takes its absence as success.
  ev.Response->Type = ResponseTypeSuccess;
  const std::string text = ev.String();
  EXPECT_EQ(text, std::string(R"({"type":1,"response":{)") + kEmptyResponseTail +
                      R"(,"agentinfo":)" + kFreshAgentInfo + "}");
  auto back = jsonx::Decode<KaltoEvent>(text);
  ASSERT_TRUE(back.has_value()) << back.error().text();
  // The "response" key is in the text even though its type is not, so the decoded event must hold
  // a Response. The assertion also ends the test before the next line would dereference an empty
  // one.
  ASSERT_TRUE(back->Response.has_value());
  EXPECT_EQ(back->Response->Type, ResponseTypeSuccess);
}

TEST(UIEvent, FullSecureConnectionSnapshot) {
  KaltoEvent ev;
  ev.Type = EventTypeUpdate;
  ev.UpdateType = UpdateTypeSecConn;
  AgentInfo info = FreshAgentInfo();
  info.State = ActivationStateActivated;
  info.User->Email = "jane@example.com";
  info.User->PreferredPAG = PAG{"pag-7", PAGTypeCreCluster};
  info.EntName = "Acme <R&D>";
  info.DeviceName = "LAPTOP-01";
  info.Features->DataAvailable = true;
  // A reference into info, so edits through sc change info itself. They have to be finished before
  // info is assigned to the event below.
  SecConnInfo& sc = *info.Features->SecConn;
  sc.Enabled = true;
  sc.Status = SecConnStatusConnected;
  sc.StatusUserCtrlDisabled = true;
  sc.PAGSelectionAllowed = true;
  sc.State = SecConnStateConnected;
  sc.NetworkStabilityInfo.Unstable = true;
  // The values are positional: private address, public address, interface name. Both addresses
  // have the same shape, so swapping them would still compile and show up only as exchanged
  // private_addr and public_addr in the text.
  sc.LocalWan = {{"192.168.1.20", 40001}, {"203.0.113.9", 61000}, "eth0"};
  sc.PAG = {"Frankfurt", {"198.51.100.4", 4500}, "https://tryme.example/?a=1&b=2"};
  // This uptime is far above 2^53 and odd, so a double cannot hold it exactly. A number path that
  // went through floating point would change its last digits and fail the checks below.
  sc.Session = {"100.64.0.7", true, 1700000000123456789ull};
  info.Features->AgentCloudConfig->DeactivationConfig = DeactivationConfigAllowWithPassword;
  ev.AgentInfo = info;

  const std::string golden =
      R"({"type":0,"update_type":1,"agentinfo":{"activation_state":1,)"
      R"("user":{"email":"jane@example.com","pref_pag":{"id":"pag-7","type":3}},)"
      R"("ent_name":"Acme \u003cR\u0026D\u003e","dev_name":"LAPTOP-01",)"
      R"("features":{"data_available":true,"secconn":{"enabled":true,"status":2,)"
      R"("status_user_control_disabled":true,"pag_selection_allowed":true,"state":8,)"
      R"("nw_stability_info":{"unstable":true},)"
      R"("localwan":{"private_addr":{"ip":"192.168.1.20","port":40001},)"
      R"("public_addr":{"ip":"203.0.113.9","port":61000},"intf_name":"eth0"},)"
      R"("pag":{"name":"Frankfurt","addr":{"ip":"198.51.100.4","port":4500},)"
      R"("tryme":"https://tryme.example/?a=1\u0026b=2"},)"
      R"("session":{"tunnel_ip":"100.64.0.7","full_tunnel_enabled":true,)"
      R"("tunnel_uptime":1700000000123456789}},"config":{"deact_cfg":2}}}})";
  EXPECT_EQ(ev.String(), golden);

  // The user interface reads the same text back to the same event.
  auto back = jsonx::Decode<KaltoEvent>(golden);
  ASSERT_TRUE(back.has_value()) << back.error().text();
  EXPECT_EQ(back->AgentInfo->EntName, "Acme <R&D>");
  EXPECT_EQ(back->AgentInfo->Features->SecConn->Session.TunnelUpTime, 1700000000123456789ull);
  // Writing the decoded event again compares the whole record at once: a field lost or altered in
  // reading shows up here even without a check of its own.
  EXPECT_EQ(back->String(), golden);
}

TEST(UIEvent, InvalidUtf8IsReplacedNeverAnEncodingFailure) {
  KaltoEvent ev;
  ev.AgentInfo = FreshAgentInfo();
  // Four bytes: P, C, 0xFF, which cannot occur in UTF-8, and 0xC3, which starts a two-byte
  // sequence that is never completed.
  ev.AgentInfo->DeviceName = std::string("PC\xff\xc3", 4);
  const std::string text = ev.String();
  // EF BF BD is U+FFFD, the replacement character. The match stops after the first one, so the
  // test does not fix how many of them stand for the two bad bytes.
  EXPECT_NE(text.find("\"dev_name\":\"PC\xEF\xBF\xBD"), std::string::npos) << text;
  auto back = jsonx::Decode<KaltoEvent>(text);
  ASSERT_TRUE(back.has_value()) << back.error().text();
  EXPECT_EQ(back->AgentInfo->DeviceName.substr(0, 2), "PC");
}

TEST(UIEvent, GatewayRowsCarryIdAndTypeAtRowLevel) {
  KaltoEvent ev;
  ev.Type = EventTypePAGList;
  ev.Response = Response{};
  PAGState row;
  row.ID = "g1";
  row.Type = PAGTypeEdge;
  row.Name = "Frankfurt";
  row.Location = "DE";
  row.Status = PAGStatusActive;
  row.City = "Frankfurt";
  row.Region = "Hesse";
  row.Country = "Germany";
  row.Latitude = 50.11;
  // A whole-number double is written without a decimal point, so 8.0 is expected as 8.
  row.Longitude = 8.0;
  row.ReplicaNumber = 2;
  // The second row sets just an ID and a name. Its type, status, coordinates and remaining strings
  // stay at their defaults and are left out, giving {"id":"g2","name":"Other"}.
  PAGState other;
  other.ID = "g2";
  other.Name = "Other";
  ev.Response->PAGListing.PAGs = {row, other};
  const std::string text = ev.String();
  // Searches for the listing instead of comparing the whole event, so changes to other bodies do
  // not break this test. The closing brackets are part of the match and show that nothing follows
  // the second row.
  EXPECT_NE(text.find(R"("pag_listing":{"pags":[{"id":"g1","type":1,"name":"Frankfurt",)"
                      R"("location":"DE","status":1,"city":"Frankfurt","region":"Hesse",)"
                      R"("country":"Germany","latitude":50.11,"longitude":8,"replica_number":2},)"
                      R"({"id":"g2","name":"Other"}]})"),
            std::string::npos)
      << text;

  auto back = jsonx::Decode<KaltoEvent>(text);
  ASSERT_TRUE(back.has_value()) << back.error().text();
  ASSERT_EQ(back->Response->PAGListing.PAGs.size(), 2u);
  EXPECT_EQ(back->Response->PAGListing.PAGs[0].ID, "g1");
  // Exact comparison of doubles works here because the text 50.11 parses to the same nearest
  // double as the literal.
  EXPECT_EQ(back->Response->PAGListing.PAGs[0].Latitude, 50.11);
}

TEST(UIEvent, ComplianceRecordsUseTheirOwnKeys) {
  // Outer and inner keys are easy to mix up. os_info holds rows that again use os_info,
  // client_cert rows use cert, win_autorun rows use programs, and smb_share rows use smb_shared.
  // Empty inner lists, such as the attributes of "run", are left out.
  ViolationList v;
  Program p;
  p.Condition = "absent";
  Attribute attr;
  attr.Vendor = "x";
  attr.Protocol = "tcp";
  p.Programs = {NamedEntry{"av", {attr}}};
  v.Program = {p};
  OsInfo os;
  os.OsInfo = {OsInfoData{"22H2", "Windows", {}}};
  v.OsInfo = {os};
  Certificate cert;
  CertData cd;
  cd.CN = "dev";
  cd.SAN = {"a"};
  // Fingerprints are written as one object keyed by the first string, {"sha1":"ab"}, not as a list
  // of pairs.
  cd.Fingerprints = {{"sha1", "ab"}};
  cert.CertData = {cd};
  v.ClientCert = {cert};
  Autorun run;
  run.AutorunData = {NamedEntry{"run", {}}};
  v.Autorun = {run};
  SMBShared share;
  // The path in memory is C:\s with one backslash. JSON escapes it, so the raw expected text shows
  // two.
  share.SMBShareData = {PathEntry{"C:\\s", {}}};
  v.SMBShared = {share};
  EXPECT_EQ(jsonx::Encode(v),
            R"({"program":[{"condition":"absent","programs":[{"name":"av",)"
            R"("attributes":[{"vendor":"x","protocol":"tcp"}]}]}],)"
            R"("os_info":[{"os_info":[{"release":"22H2","name":"Windows"}]}],)"
            R"("client_cert":[{"cert":[{"cn":"dev","san":["a"],"fingerprint":{"sha1":"ab"}}]}],)"
            R"("win_autorun":[{"programs":[{"name":"run"}]}],)"
            R"("smb_share":[{"smb_shared":[{"path":"C:\\s"}]}]})");
}

TEST(UIRequest, EveryBodyIsWrittenAndOnlyMarkedKeysAreLeftOut) {
  // The request number and the secure connection switch are unset and missing from the text, as is
  // svc_id inside act_qr. By contrast, regenerate_code, act_type, code and password are written
  // even when false, zero or empty, so a reader sees those keys in each default body.
  KaltoRequest req;
  req.Type = RequestTypeSubscribe;
  req.SubscribeReq.Username = "jane";
  EXPECT_EQ(jsonx::Encode(req),
            R"({"type":1,"subscribe_req":{"username":"jane"},)"
            R"("act_qr_info_req":{"regenerate_code":false},)"
            R"("activation_req":{"act_type":0,"act_code":{"code":"","name":""},)"
            R"("act_qr":{"code":""},"act_email":{"email":"","name":""}},)"
            R"("deactivation_req":{"password":""},"user_registration_req":{"email":""},)"
            R"("user_deregistration_req":{},"user_activation_req":{"email":"","otp":""},)"
            R"("feedback":{"title":"","description":""},"pag_preference":{},)"
            R"("malicious_file_action":{},"antivirus_scan_req":{}})");
}

TEST(UIRequest, DecodesTheBodiesTheAgentReads) {
  // The unknown "future_key" is skipped without an error, which lets a newer sender add keys.
  auto act = jsonx::Decode<KaltoRequest>(
      R"({"e2e_id":17,"type":2,"activation_req":{"act_type":1,)"
      R"("act_qr":{"code":"abc","svc_id":"SVC123"}},"future_key":{"x":1}})");
  ASSERT_TRUE(act.has_value()) << act.error().text();
  EXPECT_EQ(act->EndID, 17u);
  EXPECT_EQ(act->Type, RequestTypeActivation);
  EXPECT_EQ(act->ActivationReq.QRActivationReq.Code, "abc");
  EXPECT_EQ(act->ActivationReq.QRActivationReq.SvcID, "SVC123");

  // Keys match regardless of letter case: "TYPE", "Pag_Preference" and "ID" fill the same fields
  // as their lower-case forms.
  auto pref = jsonx::Decode<KaltoRequest>(R"({"TYPE":11,"Pag_Preference":{"ID":"g1","Type":2}})");
  ASSERT_TRUE(pref.has_value()) << pref.error().text();
  EXPECT_EQ(pref->Type, RequestTypePAGPreference);
  EXPECT_EQ(pref->EndID, 0u);  // missing: the agent draws one
  EXPECT_EQ(pref->PAGPreference.ID, "g1");
  EXPECT_EQ(pref->PAGPreference.Type, PAGTypeEdgeGroup);

  auto qr =
      jsonx::Decode<KaltoRequest>(R"({"type":13,"act_qr_info_req":{"regenerate_code":true}})");
  ASSERT_TRUE(qr.has_value());
  EXPECT_TRUE(qr->ActivationQRInfoReq.RegenerateQRCode);

  auto deact = jsonx::Decode<KaltoRequest>(R"({"type":4,"deactivation_req":{"password":"pw"}})");
  ASSERT_TRUE(deact.has_value());
  EXPECT_EQ(deact->DeactivationReq.Password, "pw");

  // The toggle: false, null and a missing key all mean switch off.
  struct {
    const char* line;
    bool on;
  } toggles[] = {
      {R"({"type":8,"enable_secconn_status":true})", true},
      {R"({"type":8,"enable_secconn_status":false})", false},
      {R"({"type":8,"enable_secconn_status":null})", false},
      {R"({"type":8})", false},
  };
  for (const auto& t : toggles) {
    auto r = jsonx::Decode<KaltoRequest>(t.line);
    // Printing the line tells which row failed. A failed assertion leaves the whole test, so later
    // rows are not run.
    ASSERT_TRUE(r.has_value()) << t.line;
    EXPECT_EQ(r->EnableSecConn, t.on) << t.line;
  }
}

TEST(UIRequest, OutOfRangeNumbersAndWrongKindsCannotBeDecoded) {
  // Numeric rows sit just outside their ranges: 256 for uint8, 4294967296 (2^32) for uint32,
  // 2147483648 (2^31) for int32, and -1 for the unsigned types. The error gives the path in JSON
  // keys joined by dots, with list positions in brackets, as in
  // antivirus_scan_req.infected_files[0]. It quotes the value for numbers but names just the kind
  // for strings and arrays.
  struct {
    const char* line;
    const char* error;
  } cases[] = {
      {R"({"type":256})", R"(json: cannot unmarshal number 256 into field "type" of type uint8)"},
      {R"({"type":-1})", R"(json: cannot unmarshal number -1 into field "type" of type uint8)"},
      {R"({"type":1,"e2e_id":-1})",
       R"(json: cannot unmarshal number -1 into field "e2e_id" of type uint32)"},
      {R"({"type":1,"e2e_id":4294967296})",
       R"(json: cannot unmarshal number 4294967296 into field "e2e_id" of type uint32)"},
      {R"({"type":"1"})", R"(json: cannot unmarshal string into field "type" of type uint8)"},
      {R"({"type":8,"enable_secconn_status":"true"})",
       R"(json: cannot unmarshal string into field "enable_secconn_status" of type bool)"},
      {R"({"type":2,"activation_req":{"act_qr":{"code":5}}})",
       R"(json: cannot unmarshal number 5 into field "activation_req.act_qr.code" of type string)"},
      {R"({"type":11,"pag_preference":{"type":300}})",
       R"(json: cannot unmarshal number 300 into field "pag_preference.type" of type uint8)"},
      {R"({"type":11,"pag_preference":[]})",
       R"(json: cannot unmarshal array into field "pag_preference" of type object)"},
      {R"({"antivirus_scan_req":{"infected_files":[2147483648]}})",
       R"(json: cannot unmarshal number 2147483648 into field "antivirus_scan_req.infected_files[0]" of type int32)"},
  };
  for (const auto& c : cases) {
    auto r = jsonx::Decode<KaltoRequest>(c.line);
    // Must come before error() is read, since a result that decoded successfully holds no error.
    ASSERT_FALSE(r.has_value()) << c.line;
    EXPECT_EQ(r.error().text(), c.error);
  }
  // The same rules hold for events read by the user interface.
  EXPECT_FALSE(jsonx::Decode<KaltoEvent>(R"({"type":0,"update_type":-4})").has_value());
  // The number 1 is not accepted in place of true.
  EXPECT_FALSE(
      jsonx::Decode<KaltoEvent>(R"({"agentinfo":{"features":{"data_available":1}}})").has_value());
  // A negative uptime several records deep still makes the whole event fail to decode, instead of
  // leaving that one field at its default.
  EXPECT_FALSE(jsonx::Decode<KaltoEvent>(
                   R"({"agentinfo":{"features":{"secconn":{"session":{"tunnel_uptime":-1}}}}})")
                   .has_value());
}

}  // namespace
}  // namespace ui
