/*
 * Pins the exact log texts and JSON of the controller's records, so a change in wording, key order
 * or omission shows up as a failed comparison. Most tests walk a table of inputs with their
 * expected text and label a failure with the code, value or name of its row. The JSON tests encode
 * a record, compare the whole string, and also decode text to check how replies are read. The
 * records are built with default members first, so whatever a test leaves unset shows how empty
 * values come out.
 */
#include <gtest/gtest.h>

#include "cloudintf/orvanta-agent-controller/codes.h"
#include "cloudintf/orvanta-agent-controller/jobresult.h"
#include "cloudintf/orvanta-agent-controller/rest.h"

namespace oac = orvantaagentcontroller;

namespace {

TEST(ErrorCodes, TableHasExactlyTheControllersEntries) {
  struct Case {
    int32_t code;
    bool found;
    const char* text;
  };
  // Code -1 is in the table with an empty text, so the text alone can't tell it from an absent
  // code such as 8; only the found flag does. Codes 3 and 4 share one text.
  const Case cases[] = {
      {-1, true, ""},
      {0, true, "Unknown error"},
      {1, true, "Internal Server Error. Please try again"},
      {3, true, "Invalid Headers"},
      {4, true, "Invalid Headers"},
      {7, true, "Invalid Activation"},
      {8, false, ""},
      {13, false, ""},
      {15, true, "Invalid Deactivation Password"},
      {17, false, ""},
      {22, true, "Activation Code Expired. Please generate a new one"},
      {24, false, ""},
      {26, true, "Name provided is already in use, please choose a different name"},
      {40, false, ""},
      {42, true, "Restricted tunnel not allowed"},
      {43, false, ""},
      {-2, false, ""},
  };
  for (const auto& c : cases) {
    // Starts as the opposite of the expected result, so the check below fails if the call leaves
    // the flag untouched.
    bool found = !c.found;
    EXPECT_EQ(oac::ErrorCodeText(c.code, &found), c.text) << c.code;
    EXPECT_EQ(found, c.found) << c.code;
  }
  // The rows above name only ten codes that are found; the size check catches an entry added or
  // lost among the others.
  EXPECT_EQ(oac::ErrorCodeTexts().size(), 19u);
}

TEST(Enumerations, Texts) {
  using A = oac::TunnelEncryptionAlgorithm;
  // Values 9 and -1 name no algorithm and give the same text as 0, so "INVALID" covers both the
  // zero value and unknown ones.
  const std::pair<int32_t, const char*> algos[] = {
      {0, "INVALID"},           {1, "NULL"},
      {2, "NULL_SHA128"},       {3, "NULL_SHA256"},
      {4, "AES_CBC128_SHA256"}, {5, "AES_CBC256_SHA256"},
      {6, "AEAD_AES_GCM128"},   {7, "AEAD_AES_GCM256"},
      {9, "INVALID"},           {-1, "INVALID"},
  };
  for (const auto& [v, text] : algos) EXPECT_EQ(oac::ToString(static_cast<A>(v)), text) << v;

  // 0 and 5 lie just outside the named range 1 to 4 and give an empty text, unlike the algorithms,
  // which fall back to "INVALID".
  const std::pair<uint8_t, const char*> procs[] = {
      {0, ""}, {1, "completed"}, {2, "genericError"}, {3, "timedout"}, {4, "shutdown"}, {5, ""}};
  for (const auto& [v, text] : procs) {
    // The cast to int matters for the failure message: a uint8_t would be streamed as a character.
    EXPECT_EQ(oac::ToString(static_cast<oac::ProcessExecStatus>(v)), text) << int(v);
  }
  // The named values run from 1 to 8; 0 and 9 check both edges.
  const std::pair<uint8_t, const char*> files[] = {
      {0, ""},
      {1, "success"},
      {2, "genericError"},
      {3, "validationError"},
      {4, "fileNotFound"},
      {5, "md5Mismatch"},
      {6, "commandNotFound"},
      {7, "execError"},
      {8, "outUploadError"},
      {9, ""},
  };
  for (const auto& [v, text] : files) {
    EXPECT_EQ(oac::ToString(static_cast<oac::FileExecuteRespStatus>(v)), text) << int(v);
  }
}

TEST(LogTexts, RecordsPrintAsTheControllerDoes) {
  oac::Seed seed;
  seed.ID = "s1";
  // Thirty-two bytes of value 7: the expected text shows "Seed:32", the length, and an unset hash
  // shows as "Hash:0".
  seed.Seed.assign(32, 7);
  seed.CreationTime = 100;
  seed.Status = 2;
  seed.SPIDBase = 5;
  EXPECT_EQ(oac::ToString(seed),
            "ID:s1 Seed:32 Creation:100 Activation:0 Expiry:0 Hash:0 Status:2 SPIDBase:5 "
            "IDinEP:0 SPIDDelta:0");

  oac::DiscoveryInfo di;
  // Only the V4 half is filled. The V6 half prints with empty texts and zero ports, and each empty
  // text leaves two spaces in a row, as in "SSID:  V6:", which the expected string must keep.
  di.V4DiscoveryInfo = {{"1.2.3.4", 500}, {"10.0.0.2", 4500}, "eth0", ""};
  EXPECT_EQ(oac::ToString(di),
            "V4: External: IP: 1.2.3.4 Port: 500 WAN: IP: 10.0.0.2 Port: 4500 Interface: eth0 "
            "SSID:  V6: External: IP:  Port: 0 WAN: IP:  Port: 0 Interface:  SSID: ");
  EXPECT_EQ(oac::ToString(oac::SysmonVersion{3, 1}), "3.1");
  EXPECT_EQ(oac::ToString(oac::User{"u", "e@x"}), "Username: u Email: e@x");
  EXPECT_EQ(oac::ToString(oac::PAG{"p1", "edge"}), "ID: p1 Type: edge");
  EXPECT_EQ(oac::ToString(oac::CustomError{7, "gone"}), "Code: 7 Msg: gone");

  oac::ScheduleLogData sl;
  sl.ScheduleID = 9;
  sl.ScheduleType = orvantacommon::kScheduleTypeFileExec;
  // YaraLogData stays unset, and an absent optional record prints as "<nil>" instead of being
  // dropped. The MD5 bytes print as decimal numbers in brackets, here "[1 2]".
  sl.ScriptLogData = oac::ScriptLogData{{1, 2},
                                        {oac::ProcessExecStatus::Timedout, 1, 2, -1, "x"},
                                        oac::FileExecuteRespStatus::ExecError,
                                        "boom"};
  EXPECT_EQ(oac::ToString(sl),
            "{ScheduleID:9 ScheduledTime:0 ScheduleVersion:0 ScheduleType:file_exec "
            "ScriptLogData:{FileMD5:[1 2] ProcessState:{Status:timedout StartTime:1 EndTime:2 "
            "ExitCode:-1 ExecError:x} Status:execError Error:boom} YaraLogData:<nil>}");
  // The pairs are given as b, then a, but come out as "a:1 b:2", because std::map keeps its keys
  // sorted.
  EXPECT_EQ(
      orvantacommon::ToString(orvantacommon::Action{4, "isolate", "", {{"b", "2"}, {"a", "1"}}}),
      "{ID:4 ActionType:isolate Status: AdditionalInfo:map[a:1 b:2]}");
}

TEST(JobRecords, JSON) {
  struct Case {
    const char* name;
    // Being a std::string, got is compared with want by content; two plain char pointers would be
    // compared by address.
    std::string got;
    const char* want;
  };
  oac::ScriptLogData script;
  // Byte strings are written as base64: the two bytes de ad become "3q0=", with one padding sign.
  script.FileMD5 = {0xde, 0xad};
  script.ProcessState.Status = oac::ProcessExecStatus::Completed;
  script.Status = oac::FileExecuteRespStatus::Success;

  oac::ScheduleLogData withScript;
  withScript.ScheduleID = 12;
  // Too large for 32 bits; the expected JSON holds every digit, with no exponent.
  withScript.ScheduledTime = 1700000000000000000;
  withScript.ScheduleType = "file_exec";
  withScript.ScriptLogData = script;

  // Neither optional log is set, so its JSON ends after schedule_type. The version 5 is written
  // here, while the zero version of withScript is left out.
  oac::ScheduleLogData plain;
  plain.ScheduleID = 3;
  plain.ScheduledTime = 4;
  plain.ScheduleVersion = 5;
  plain.ScheduleType = "yara_scan";

  oac::FileUploadMetadata meta;
  meta.UploadType = orvantacommon::kFileTypeDiagnostics;
  meta.GenericPullData = oac::GenericPullData{{"/a", "/b"}};

  const Case cases[] = {
      // Status and exit code are always written, the times and the error only when set.
      {"empty process state", jsonx::Encode(oac::ProcessState{}), R"({"status":0,"exit_code":0})"},
      {"process state",
       jsonx::Encode(oac::ProcessState{oac::ProcessExecStatus::Shutdown, 5, 6, 3, "killed"}),
       R"({"status":4,"start_time":5,"end_time":6,"exit_code":3,"exec_error":"killed"})"},
      {"script log", jsonx::Encode(script),
       R"({"file_md5":"3q0=","process_state":{"status":1,"exit_code":0},"status":1})"},
      {"empty script log", jsonx::Encode(oac::ScriptLogData{}),
       R"({"process_state":{"status":0,"exit_code":0}})"},
      {"empty yara log", jsonx::Encode(oac::YaraLogData{}), R"({})"},
      {"schedule log without optional records", jsonx::Encode(plain),
       R"({"scheduled_id":3,"scheduled_time":4,"schedule_version":5,"schedule_type":"yara_scan"})"},
      {"schedule log with script", jsonx::Encode(withScript),
       R"({"scheduled_id":12,"scheduled_time":1700000000000000000,"schedule_type":"file_exec",)"
       R"("script_log":{"file_md5":"3q0=","process_state":{"status":1,"exit_code":0},"status":1}})"},
      {"upload metadata", jsonx::Encode(meta),
       R"({"upload_type":"diagnostics","generic_pull":{"paths":["/a","/b"]}})"},
      {"empty upload metadata", jsonx::Encode(oac::FileUploadMetadata{}), R"({})"},
  };
  for (const auto& c : cases) EXPECT_EQ(c.got, c.want) << c.name;

  // Round trip: what was encoded must read back the same. The ASSERT lines stop the test before an
  // empty result or an empty optional would be dereferenced.
  auto back = jsonx::Decode<oac::ScheduleLogData>(jsonx::Encode(withScript));
  ASSERT_TRUE(back) << back.error().text();
  ASSERT_TRUE(back->ScriptLogData.has_value());
  EXPECT_EQ(back->ScriptLogData->FileMD5, script.FileMD5);
  // A key missing from the JSON leaves the optional empty rather than filling in a default record.
  EXPECT_FALSE(back->YaraLogData.has_value());
}

TEST(RestRecords, OmissionsAndAlwaysWrittenKeys) {
  struct Case {
    const char* name;
    std::string got;
    const char* want;
  };
  oac::ProfileRequestV3 profile;
  // Set to false on purpose: the optional now holds a value, so "direct_over_lan":false must
  // appear, although a plain false with OmitEmpty would be left out.
  profile.DirectlyConnectedToPAG = false;
  oac::PAGState row;
  row.ID = "p";
  row.Type = "edge";
  row.Name = "n";
  row.Latitude = 1.5;
  // Keys without OmitEmpty show their empty forms here: "" for a text, null for an empty list, 0
  // for a number. The three bytes of "PEM" fill one base64 group exactly and give "UEVN" without
  // padding.
  const Case cases[] = {
      {"deactivation with empty password", jsonx::Encode(oac::DeactivationRequest{}),
       R"({"password":""})"},
      {"empty qr activation", jsonx::Encode(oac::QRActivateRequestV2{}), "{}"},
      {"audit request", jsonx::Encode(oac::AuditRequest{-3600, {}}),
       R"({"time_offset_sec":-3600,"sysmon_version":{"major":0,"minor":0}})"},
      {"csr as base64", jsonx::Encode(oac::MTCSRRequest{{'P', 'E', 'M'}}), R"({"csr":"UEVN"})"},
      // Nested records are always written; a present flag reference too, even when false.
      {"empty profile request", jsonx::Encode(profile),
       R"({"user":{},"preferred_pag":{},"agent_disc_info":{"v4_discovery_details":)"
       R"({"ext_ip_port":{},"wan_ip_port":{},"intf_name":""},"v6_discovery_details":)"
       R"({"ext_ip_port":{},"wan_ip_port":{},"intf_name":""}},"agent_seed":{},)"
       R"("rupag_success":false,"supported_algos":null,"direct_over_lan":false})"},
      {"gateway row with embedded PAG", jsonx::Encode(row),
       R"({"id":"p","type":"edge","name":"n","latitude":1.5})"},
      {"feedback", jsonx::Encode(oac::FeedbackRequestV3{{"", "e@x"}, "s", ""}),
       R"({"user":{"email":"e@x"},"subject":"s","body":""})"},
      {"error reply", jsonx::Encode(oac::CustomError{0, ""}), "{}"},
  };
  for (const auto& c : cases) EXPECT_EQ(c.got, c.want) << c.name;
}

TEST(RestRecords, LenientReading) {
  // Keys match regardless of case ("Enterprise_Name", "SC"), an unknown key is skipped along with
  // its array, and missing keys are no error.
  auto audit = jsonx::Decode<oac::AuditResponse>(
      R"({"Enterprise_Name":"e","features":{"SC":true},"unknown":[1,2],)"
      R"("sc_config":{"v4_discovery_server_info":{"addresses":["a"],"ports":[3478]}},)"
      R"("deactivation_config":"AllowWithPassword"})");
  ASSERT_TRUE(audit) << audit.error().text();
  EXPECT_EQ(audit->EnterpriseName, "e");
  EXPECT_TRUE(audit->Features.SecureConnection);
  EXPECT_EQ(audit->SecureConnectionConfig.V4DiscoveryServerInfo.Ports, std::vector<uint32_t>{3478});
  EXPECT_EQ(audit->DeactivationConfig, "AllowWithPassword");

  auto list = jsonx::Decode<oac::PAGListResponseV2>(
      R"({"pags":[{"id":"p","type":"edgeGroup","name":"n","replica_number":2}]})");
  ASSERT_TRUE(list) << list.error().text();
  ASSERT_EQ(list->PAGs.size(), 1u);
  // Type belongs to the base record PAG, ReplicaNumber to PAGState; one flat JSON object fills
  // both.
  EXPECT_EQ(list->PAGs[0].Type, "edgeGroup");
  EXPECT_EQ(list->PAGs[0].ReplicaNumber, 2);

  // A port beyond 32 bits is refused rather than wrapped.
  EXPECT_FALSE(jsonx::Decode<oac::IPPort>(R"({"ip":"x","port":4294967296})"));
}

}  // namespace
