// A scheduled entry's run: label, record the activation, run the job, upload its result.

#include <stdlib.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <filesystem>

#include "cloudintf/orvanta-common/common.h"
#include "pkg/common/msgctx.h"
#include "pkg/common/utils/helpers.h"
#include "pkg/log/log.h"
#include "pkg/schedule/entry.h"

namespace schedule {

namespace oac = orvantaagentcontroller;

namespace {

// Removes a directory that this run made, with whatever the job left in it; links inside are
// removed, never followed.
class PrivateDir {
 public:
  explicit PrivateDir(std::string path) : path_(std::move(path)) {}
  ~PrivateDir() {
    std::error_code ec;
    std::filesystem::remove_all(path_, ec);
    if (ec) logging::Errorf("Remove job directory:[%s] Error:[%s]", path_, ec.message());
  }
  PrivateDir(const PrivateDir&) = delete;
  PrivateDir& operator=(const PrivateDir&) = delete;

 private:
  std::string path_;
};

rt::Result<std::string> MakePrivateDir(const std::string& base) {
  std::string tmpl = base + "/schedule-XXXXXX";
  if (::mkdtemp(tmpl.data()) == nullptr) return rt::OsError("mkdtemp", tmpl, errno);
  return tmpl;
}

std::string TempDir(const std::string& configured) {
  if (!configured.empty()) return configured;
  const char* env = ::getenv("TMPDIR");
  return env != nullptr && env[0] == '/' ? std::string(env) : std::string("/tmp");
}

bool IsRegularFile(const std::string& path) {
  struct stat st {};
  return ::lstat(path.c_str(), &st) == 0 && S_ISREG(st.st_mode);
}

oac::ScheduleLogData LogData(const StoredEntry& rec, rt::SysTime scheduleTime,
                             const orvantacommon::ScheduleType& type) {
  oac::ScheduleLogData d;
  d.ScheduleID = rec.ID;
  d.ScheduledTime = utils::UnixNano(scheduleTime);
  d.ScheduleVersion = rec.Version;
  d.ScheduleType = type;
  return d;
}

agent::UploadResultData Upload(std::string endpoint, oac::ScheduleLogData log) {
  agent::UploadResultData u;
  u.UploadEndpoint = std::move(endpoint);
  u.UploadMetadata.UploadType = orvantacommon::kFileTypeScheduleLog;
  u.UploadMetadata.ScheduleLogData = std::move(log);
  return u;
}

}  // namespace

void Entry::Run(const rt::Context& ctx, rt::SysTime scheduleTime, rt::SysTime scheduledAtTime) {
  const StoredEntry rec = Snapshot();
  const cron::Location loc = location();
  const uint32_t end_id = common::NewMsgCtx()->EndID;
  auto label = std::make_shared<const common::MessageCtx>(common::MessageCtx{
      end_id, rt::Sprintf("EndID:[%d] ScheduleID:[%d]", static_cast<int64_t>(end_id), rec.ID)});
  const std::string& l = label->MsgLabel;
  const rt::Context jctx = common::WithMsgCtx(ctx, label);

  logging::Infof("%s Entry:[%s] Scheduled. scheduleTime:[%s] scheduledAtTime:[%s]", l,
                 ToString(rec, loc), cron::FormatRFC3339(scheduleTime, loc),
                 cron::FormatRFC3339(scheduledAtTime, loc));

  // The activation is on record before the job starts, so a restart during the job neither
  // repeats it nor runs a one-time entry again.
  {
    std::lock_guard lk(recordMu_);
    if (auto err = owner_->updateEntryLastScheduleTime(jctx, rec.ID, scheduleTime)) {
      logging::Errorf("%s Update Entry:[%d] Last Schedule Time Error:[%s]", l, rec.ID, err);
    }
    NoteScheduleTime(utils::UnixNano(scheduleTime));
    if (!rec.Repeating) {
      if (auto err = owner_->removeDataEntrySafe(jctx, rec.ID)) {
        logging::Errorf("%s Remove non repeating entry:[%d] Error:[%s]", l, rec.ID, err);
      }
    }
  }

  switch (rec.JobType) {
    case agent::ScheduleType::SCHEDULE_TYPE_FILE_EXEC:
      if (rec.ScriptJob) return doScriptJob(jctx, l, rec, scheduleTime);
      break;
    case agent::ScheduleType::SCHEDULE_TYPE_YARA_SCAN:
      if (rec.YaraJob) return doYaraJob(jctx, l, rec, scheduleTime);
      break;
    default:
      break;
  }
  // A type without its job part is as unrunnable as an unknown type.
  logging::Errorf("%s Invalid Entry:[%d] Job Type:[%s]", l, rec.ID, agent::ToString(rec.JobType));
}

void Entry::doScriptJob(const rt::Context& ctx, const std::string& label, const StoredEntry& rec,
                        rt::SysTime scheduleTime) {
  agent::FileExecuteData data = rec.ScriptJob->FileExecData;

  // The file name carries the controller's text: a safe base name inside a directory of our own
  // cannot point anywhere else, and removing that directory removes only what this run made.
  auto dir = MakePrivateDir(TempDir(owner_->opts_.temp_dir));
  if (!dir) {
    logging::Errorf("%s Script Output Dir Error:[%s]", label, dir.error());
    return;
  }
  PrivateDir cleanup(*dir);
  data.OutputFilePath = *dir + "/" +
                        rt::Sprintf("schedule-%d-%s_%d", rec.ID,
                                    agent::SafeBaseName(data.FileMetadata.GenerateFileName()),
                                    utils::UnixNano(owner_->clock_.Now()));

  agent::ProcessExecContext pec;
  if (auto err = owner_->opts_.script_executor->ExecuteFile(ctx, data, pec)) {
    logging::Errorf("%s Script Execute Error:[%s] ProcessExecCtx:[%s]", label, err,
                    agent::ToString(pec));
    return;
  }

  oac::ScheduleLogData log = LogData(rec, scheduleTime, orvantacommon::kScheduleTypeFileExec);
  log.ScriptLogData = pec.ToAdditionalInfoScriptLogData();
  const std::string path = IsRegularFile(data.OutputFilePath) ? data.OutputFilePath : "";
  if (auto err = owner_->opts_.result_uploader->UploadResult(
          ctx, path, Upload(data.ResultUploadEndpoint, std::move(log)))) {
    logging::Errorf("%s Script Upload Error:[%s] ProcessExecCtx:[%s]", label, err,
                    agent::ToString(pec));
    return;
  }
  logging::Infof("%s Schedule Job completed successfully. processExecContext:[%s]", label,
                 agent::ToString(pec));
}

void Entry::doYaraJob(const rt::Context& ctx, const std::string& label, const StoredEntry& rec,
                      rt::SysTime scheduleTime) {
  const agent::YaraData& yara = rec.YaraJob->YaraData;
  const agent::YaraScanResult res = owner_->opts_.yara_manager->Scan(ctx, yara.RuleFilesMeta);
  // The scanner's output file goes after the upload, on every path; anything but a regular
  // file at that path is not the scanner's output and stays.
  struct RemoveOutput {
    const std::string& path;
    ~RemoveOutput() {
      if (!path.empty() && IsRegularFile(path) && ::unlink(path.c_str()) != 0) {
        logging::Errorf("Remove scan output:[%s] Error:[%s]", path, rt::ErrnoText(errno));
      }
    }
  } cleanup{res.OutPath};

  oac::ScheduleLogData log = LogData(rec, scheduleTime, orvantacommon::kScheduleTypeYaraScan);
  log.YaraLogData = res.ToAdditionalInfoScriptLogData();
  if (auto err = owner_->opts_.result_uploader->UploadResult(
          ctx, res.OutPath, Upload(yara.ResultUploadEndpoint, std::move(log)))) {
    logging::Errorf("%s YaraScan Result upload Error:[%s] yaraScanRes:[%s]", label, err,
                    agent::ToString(res));
    return;
  }
  logging::Infof("%s Schedule Job completed successfully. yaraScanRes:[%s]", label,
                 agent::ToString(res));
}

}  // namespace schedule
