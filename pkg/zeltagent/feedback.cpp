// Feedback from the user interface (type 9): the user's title and description go to the controller
// with a diagnostics archive of the agent's logs, and the controller's ticket comes back.

#include <utility>

#include "pkg/common/msgctx.h"
#include "pkg/log/log.h"
#include "pkg/zeltagent/internal.h"
#include "pkg/zeltagent/texts.h"

namespace zeltagent {

ui::KaltoEvent Manager::Impl::processFeedbackRequest(const rt::Context& ctx,
                                                     const ui::KaltoRequest& req) {
  const std::string label = rt::Sprintf(text::kFeedbackLabel, common::MsgLabel(ctx));
  logging::Infof(text::kReceived, label);
  ui::Response resp;
  if (req.Feedback.Title.empty() && req.Feedback.Description.empty()) {
    logging::Errorf(text::kEmptyFeedback, label);
    resp.Type = ui::ResponseTypeFeedbackFailure;
  } else if (!isActivated(ctx)) {
    logging::Errorf(text::kDeviceNotActivated, label);
    resp.Type = ui::ResponseTypeNotActivated;
  } else {
    resp = uploadFeedback(withLabel(ctx, label), label, req);
  }
  return uiEvent(ui::EventTypeFeedback, std::move(resp), ctx);
}

ui::Response Manager::Impl::uploadFeedback(const rt::Context& ctx, const std::string& label,
                                           const ui::KaltoRequest& req) {
  ui::Response resp;
  resp.Type = ui::ResponseTypeFeedbackFailure;
  std::shared_ptr<DiagManager> diag;
  {
    std::lock_guard lk(diagMu);
    diag = diagManager;
  }
  if (!diag || !opts.feedbackUploader) {
    logging::Errorf(text::kFeedbackUnavailable, label);
    return resp;
  }

  // The request's own number names the archive, 0 when it carried none (its label then has one
  // drawn at random).
  auto file = diag->CreateDiagDataFile(ctx, static_cast<int64_t>(req.EndID));
  if (!file) {
    logging::Errorf(text::kCreateDiagFileFailure, label, file.error());
    return resp;
  }
  // The archive never outlives the request, whatever the upload does.
  struct Cleanup {
    std::function<void()> fn;
    ~Cleanup() {
      if (fn) fn();
    }
  } cleanup{std::move(file->cleanup)};

  const std::string email = getData(rt::Context::Background()).UserID;
  auto uploaded = opts.feedbackUploader->UploadFeedback(ctx, "", email, req.Feedback.Title,
                                                        req.Feedback.Description, file->path);
  if (!uploaded) {
    const rt::Error err = uploaded.error();
    logging::Errorf(text::kUploadFailure, label, err);
    // The check may wait for the state observer, so it runs on its own task. It keeps the
    // request's label but not its context: the UI server cancels that context as soon as this
    // reply is written, which would drop a deactivation still being handed over.
    rt::Context checkCtx = common::WithMsgCtx(root, common::GetMsgCtx(ctx));
    tasks.Go([this, checkCtx, err] { checkAndHandleControllerError(checkCtx, err); });
    return resp;
  }
  logging::Infof(text::kFeedbackUploaded, label, uploaded->TicketID);
  resp.Type = ui::ResponseTypeSuccess;
  resp.FeedbackResp.TicketID = uploaded->TicketID;
  return resp;
}

}  // namespace zeltagent
