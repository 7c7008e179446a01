// Feedback end to end: the real zeltd sends the user's feedback with an archive of its logs to the
// fake controller (in the test process, which records the multipart request), with its temporary
// directory pointed at one of the test's own so that what it leaves there can be seen.

#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <filesystem>
#include <memory>
#include <optional>
#include <sstream>
#include <string>
#include <vector>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "tests/e2e/harness.h"
#include "tests/fakecontroller/fake_controller.h"

namespace e2e {
namespace {

using ::testing::ElementsAreArray;
using ::testing::IsEmpty;
using ::testing::MatchesRegex;

namespace stdfs = std::filesystem;

constexpr const char* kPassword = "Deact-Pa55-e2e";

std::vector<std::string> Names(const std::string& dir) {
  std::vector<std::string> out;
  std::error_code ec;
  for (const auto& e : stdfs::directory_iterator(dir, ec)) out.push_back(e.path().filename());
  std::sort(out.begin(), out.end());
  return out;
}

json FeedbackRequest(uint32_t endID, const std::string& title, const std::string& description) {
  json body = {{"feedback", {{"title", title}, {"description", description}}}};
  if (endID != 0) body["e2e_id"] = endID;
  return UIRequest(9, body);
}

bool IsFeedbackReply(const json& ev) { return ev.value("type", -1) == 7; }

class Feedback : public ::testing::Test {
 protected:
  void SetUp() override {
    fakecontroller::Options o;
    o.keyDir = ControllerKeyDir();
    o.autoScan = true;
    auto fc = fakecontroller::FakeController::Start(o);
    ASSERT_TRUE(fc.has_value()) << fc.error().text();
    fc_ = std::move(*fc);
    z_ =
        std::make_unique<Zeltd>(pd_, std::map<std::string, std::string>{
                                         {"TMPDIR", tmp_.path()}, ControllerAt(fc_->DomainPort())});
    ASSERT_TRUE(z_->WaitStarted()) << pd_.MainLog();
    ui_ = std::make_unique<LineClient>(z_->ui_port());
    ui_->SendJSON(UIRequest(1));
    ASSERT_TRUE(ui_->ReadJSON());
  }
  void TearDown() override {
    if (z_) {
      EXPECT_EQ(z_->Stop(), 0) << pd_.MainLog();
    }
    if (fc_) fc_->Stop();  // not there when SetUp failed to start it
  }

  void Enrol() {
    ui_->SendJSON(UIRequest(13));
    auto qr = ui_->ReadUntil([](const json& ev) { return ev.value("type", -1) == 13; });
    ASSERT_TRUE(qr);
    ui_->SendJSON(UIRequest(
        2,
        {{"activation_req",
          {{"act_type", 1}, {"act_qr", {{"code", (*qr)["response"]["act_qr_info"]["code"]}}}}}}));
    ASSERT_TRUE(ui_->ReadUntil(IsActivated)) << pd_.MainLog();
    ASSERT_TRUE(ui_->ReadUntil(IsDataAvailable)) << pd_.MainLog();
  }
  // The status of the reply to a feedback request (0: success) and its ticket.
  std::pair<int, std::string> Send(const json& req) {
    ui_->SendJSON(req);
    auto ev = ui_->ReadUntil(IsFeedbackReply);
    EXPECT_TRUE(ev) << pd_.MainLog();
    if (!ev) return {-1, ""};
    const json& resp = (*ev)["response"];
    return {resp.value("type", 0), resp["feedback"].value("ticket_id", "")};
  }
  static fakecontroller::Reply ErrorReply(int ec, const std::string& msg) {
    return fakecontroller::Reply(400, {}, json{{"ec", ec}, {"msg", msg}}.dump());
  }

  ProgramData pd_;
  testsupport::TempDir tmp_{"zeltd-tmp-"};
  std::unique_ptr<fakecontroller::FakeController> fc_;
  std::unique_ptr<Zeltd> z_;
  std::unique_ptr<LineClient> ui_;
};

TEST_F(Feedback, ArchiveOfTheLogsReachesTheControllerWithTheTicketBack) {
  // Refused before anything is built or sent.
  EXPECT_EQ(Send(FeedbackRequest(11, "t", "d")), std::make_pair(15, std::string()));
  EXPECT_EQ(Send(FeedbackRequest(12, "", "")), std::make_pair(13, std::string()));
  Enrol();
  EXPECT_EQ(Send(FeedbackRequest(13, "", "")), std::make_pair(13, std::string()));
  EXPECT_TRUE(fc_->RequestsFor("/v3/feedback").empty());

  // A deactivation password the controller refuses passes through the agent first.
  fc_->Script("/v2/dact", ErrorReply(2, "Invalid request"));
  ui_->SendJSON(UIRequest(4, {{"deactivation_req", {{"password", kPassword}}}}));
  ASSERT_TRUE(ui_->ReadUntil([](const json& ev) { return ev.value("type", -1) == 3; }));
  fc_->Unscript("/v2/dact");

  // Odd entries planted in the log directory: neither may hang the request or be read.
  ASSERT_EQ(::mkfifo((pd_.logs + "/planted.fifo").c_str(), 0600), 0);
  ASSERT_EQ(::symlink("/etc/shadow", (pd_.logs + "/planted.link").c_str()), 0);

  EXPECT_EQ(Send(FeedbackRequest(4242, "Title \"q\"", "Body <b>")),
            std::make_pair(0, std::string("FAKE-1")));
  auto reqs = fc_->RequestsFor("/v3/feedback");
  ASSERT_EQ(reqs.size(), 1u);
  fakecontroller::Recorded& r = reqs[0];
  EXPECT_EQ(r.listener, fakecontroller::kMTLSListener);
  EXPECT_EQ(r.Header("Request-Id"), "4242");
  EXPECT_EQ(r.parts["feedback"].content,
            R"({"user":{"email":"user@example.test"},"subject":"Title \"q\"","body":"Body <b>"})");
  ASSERT_EQ(r.parts.count("file"), 1u);
  const fakecontroller::Part& file = r.parts["file"];
  EXPECT_EQ(file.contentType, "application/octet-stream");
  EXPECT_THAT(file.filename,
              MatchesRegex(tmp_.path() + "/velmoqiro-diag-[A-Za-z0-9]{6}/"
                                         "4242-velmoqiro-diaginfo-[0-9]+\\.tar\\.gz"));
  EXPECT_THAT(Names(tmp_.path()), IsEmpty());

  // The archive as the controller received it: exactly the tree and the agent's log files.
  testsupport::TempDir out("feedback-archive-");
  testsupport::WriteFile(out / "diag.tar.gz", file.content);
  auto list = testsupport::Shell("tar -tzPf '" + out / "diag.tar.gz" + "'");
  ASSERT_EQ(list.status, 0) << list.output;
  std::vector<std::string> want = {"/", "/diag-data/", "/diag-data/velmoqiro/",
                                   "/diag-data/velmoqiro/logs/"};
  for (const std::string& name : Names(pd_.logs)) {
    if (name != "planted.fifo") want.push_back("/diag-data/velmoqiro/logs/" + name);
  }
  EXPECT_THAT(want, ::testing::Contains("/diag-data/velmoqiro/logs/zeltd.log"));
  std::vector<std::string> got;
  std::istringstream in(list.output);
  for (std::string line; std::getline(in, line);) got.push_back(line);
  EXPECT_THAT(got, ElementsAreArray(want));

  auto x = testsupport::Shell("tar -xzf '" + out / "diag.tar.gz" + "' -C '" + out.path() + "'");
  ASSERT_EQ(x.status, 0) << x.output;
  const std::string logs = out / "diag-data/velmoqiro/logs";
  EXPECT_EQ(stdfs::read_symlink(logs + "/planted.link"), "/etc/shadow");
  EXPECT_NE(ReadFile(logs + "/zeltd.log").find("[Feedback-Req] Received"), std::string::npos);
  // No secret that passed through the agent is in what it sent.
  for (const std::string& secret : {std::string(kPassword), fc_->enrolment().aToken}) {
    auto grep = testsupport::Shell("grep -rF -- '" + secret + "' '" + out.path() + "'");
    EXPECT_NE(grep.status, 0) << secret << ": " << grep.output;
  }
}

TEST_F(Feedback, ControllerErrorsAnswerFailureAndCodeSevenDeactivates) {
  Enrol();
  fc_->Script("/v3/feedback", ErrorReply(2, "Invalid request"));
  EXPECT_EQ(Send(FeedbackRequest(0, "t", "d")).first, 13);
  auto reqs = fc_->RequestsFor("/v3/feedback");
  ASSERT_EQ(reqs.size(), 1u);
  // A request without its own number names the archive 0.
  EXPECT_THAT(reqs[0].parts["file"].filename,
              MatchesRegex(".*/0-velmoqiro-diaginfo-[0-9]+\\.tar\\.gz"));
  EXPECT_THAT(Names(tmp_.path()), IsEmpty());
  EXPECT_TRUE(Exists(pd_.DataFile()));

  fc_->Script("/v3/feedback", ErrorReply(7, "Invalid Activation"));
  // The agent deactivates while it answers: the push and the reply can come in either order.
  ui_->SendJSON(FeedbackRequest(77, "t", "d"));
  std::optional<json> reply;
  bool deactivated = false;
  ui_->ReadUntil([&](const json& ev) {
    if (IsFeedbackReply(ev)) reply = ev;
    deactivated = deactivated || IsDeactivated(ev);
    return reply && deactivated;
  });
  ASSERT_TRUE(reply) << pd_.MainLog();
  EXPECT_EQ((*reply)["response"].value("type", 0), 13);
  ASSERT_TRUE(deactivated) << pd_.MainLog();
  EXPECT_TRUE(Eventually([&] { return !Exists(pd_.DataFile()); }));
  EXPECT_THAT(Names(tmp_.path()), IsEmpty());
  EXPECT_NE(pd_.MainLog().find("EndID:[77] [Feedback-Req] Upload Failure:[Error Code:[7] "
                               "Desc:[Invalid Activation]]"),
            std::string::npos)
      << pd_.MainLog();
}

}  // namespace
}  // namespace e2e
