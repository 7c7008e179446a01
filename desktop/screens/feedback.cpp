/*
 * Collects a subject and a message, keeps both within their limits while the user types, and sends
 * them as one request through kaltointf. Submitting checks the link, the subject and the encoded
 * size in that order, then disables the button and shows a progress text. The answer comes back
 * through processResponse, which gives the button back and reports the outcome in a dialog. The
 * status label is shared by the connection error, the size error and the progress text, so code
 * that clears just one of them compares the text first.
 */
#include "desktop/screens/feedback.h"

#include <QCoreApplication>
#include <QHBoxLayout>
#include <QLabel>
#include <QLineEdit>
#include <QPlainTextEdit>
#include <QPushButton>
#include <QTextCursor>
#include <QVBoxLayout>

#include "desktop/branding.h"
#include "desktop/link/kaltointf.h"
#include "desktop/link/requests.h"
#include "desktop/screens/pageparts.h"
#include "desktop/styles.h"
#include "desktop/widgets/widgetutils.h"

namespace kaltoui {

namespace {

// The translation context is the plain class name, as in the catalogues; the tr() of a class
// in namespace kaltoui would use "kaltoui::Feedback".
struct Texts {
  Q_DECLARE_TR_FUNCTIONS(Feedback)
};

const QString kFieldSheet =
    QStringLiteral("border: 1px solid grey; border-radius: 4px; padding-left: 5px;");
const QString kCaptionSheet = QStringLiteral("color: grey; font-weight: bold; font-size: 12px;");

// Puts a caption on the left and its counter on the right. Both labels are created under another
// parent, and adding them to this layout moves them to the row, which then owns them.
QWidget* captionRow(QWidget* parent, const QString& name, QLabel* caption, QLabel* counter) {
  auto* row = new QWidget(parent);
  row->setObjectName(name);
  auto* layout = new QHBoxLayout(row);
  layout->setContentsMargins(0, 0, 0, 0);
  caption->setMaximumWidth(335);
  caption->setStyleSheet(kCaptionSheet);
  counter->setStyleSheet(kCaptionSheet);
  counter->setAlignment(Qt::AlignRight | Qt::AlignVCenter);
  layout->addWidget(caption);
  layout->addWidget(counter);
  return row;
}

}  // namespace

Feedback::Feedback(std::shared_ptr<Dialogs> d, QWidget* parent)
    : QWidget(parent), dialogs(std::move(d)) {
  setObjectName(QStringLiteral("Feedback"));
  setWindowTitle(Texts::tr("Form"));
  resize(376, 699);
  setMaximumSize(376, 699);
  setStyleSheet(styles::kPage);
  auto* layout = new QVBoxLayout(this);
  layout->setContentsMargins(0, 0, 0, 0);
  layout->setSpacing(0);
  const auto title = pageparts::titleBar(this, Texts::tr("Feedback"), QStringLiteral("titleLabel"),
                                         styles::kTitleBar);
  layout->addWidget(title.bar);

  auto* input = new QWidget(this);
  input->setObjectName(QStringLiteral("feedBackInput"));
  input->setMaximumWidth(376);
  auto* form = new QVBoxLayout(input);
  form->setSpacing(20);
  form->setContentsMargins(15, 20, 15, 0);
  subjectCount = new QLabel(input);
  subjectCount->setObjectName(QStringLiteral("subjectWordCount"));
  auto* subjectLabel = new QLabel(Texts::tr("SUBJECT"), input);
  subjectLabel->setObjectName(QStringLiteral("subjectLabel"));
  form->addWidget(captionRow(input, QStringLiteral("subjectTitle"), subjectLabel, subjectCount));
  subject = new QLineEdit(input);
  subject->setObjectName(QStringLiteral("feedBackTitle"));
  subject->setFixedSize(335, 42);
  subject->setStyleSheet(kFieldSheet);
  form->addWidget(subject, 0, Qt::AlignHCenter);
  messageCount = new QLabel(input);
  messageCount->setObjectName(QStringLiteral("messageWordCount"));
  auto* messageLabel = new QLabel(Texts::tr("MESSAGE"), input);
  messageLabel->setObjectName(QStringLiteral("messageLabel"));
  form->addWidget(captionRow(input, QStringLiteral("messageTitle"), messageLabel, messageCount));
  message = new QPlainTextEdit(input);
  message->setObjectName(QStringLiteral("feedbackBodyText"));
  message->setFixedWidth(335);
  message->setStyleSheet(kFieldSheet);
  message->setPlaceholderText(Texts::tr("Type your message here"));
  dimPlaceholder(subject);
  dimPlaceholder(message);
  // The message box has no fixed height and is the only item with a stretch factor, so it takes
  // the height left over by the other rows.
  form->addWidget(message, 1, Qt::AlignHCenter);
  submitBtn = new QPushButton(Texts::tr("Submit"), input);
  submitBtn->setObjectName(QStringLiteral("pushButton"));
  submitBtn->setFixedSize(335, 42);
  submitBtn->setStyleSheet(fillColors(styles::kMainButton));
  form->addWidget(submitBtn, 0, Qt::AlignHCenter);
  layout->addWidget(input, 1);

  auto* empty = new QWidget(this);
  empty->setObjectName(QStringLiteral("empty"));
  auto* emptyLayout = new QHBoxLayout(empty);
  statusMessage = new QLabel(empty);
  statusMessage->setObjectName(QStringLiteral("statusMessage"));
  statusMessage->setAlignment(Qt::AlignCenter);
  statusMessage->setWordWrap(true);
  statusMessage->setTextFormat(Qt::PlainText);
  emptyLayout->addWidget(statusMessage);
  layout->addWidget(empty);
  auto* bottom = new QWidget(this);
  bottom->setObjectName(QStringLiteral("widget"));
  bottom->setMinimumHeight(20);
  layout->addWidget(bottom);

  subject->setMaxLength(kMaxSubjectLength);
  // The counters are filled by hand because an empty new field has sent no textChanged yet. They
  // start as "[0/300]" and "[0/1500]".
  updateCounter(subjectCount, 0, kMaxSubjectLength);
  updateCounter(messageCount, 0, kMaxMessageLength);

  connect(title.back, &QPushButton::clicked, this, &Feedback::backClicked);
  connect(submitBtn, &QPushButton::clicked, this, &Feedback::submit);
  connect(subject, &QLineEdit::returnPressed, this, &Feedback::changeFocusToTextEdit);
  // recalculateMessageSize has two overloads, so qOverload is needed to choose one: the version
  // with a string serves the subject, the one without serves the message, whose textChanged
  // carries no text.
  connect(subject, &QLineEdit::textChanged, this,
          qOverload<const QString&>(&Feedback::recalculateMessageSize));
  connect(message, &QPlainTextEdit::textChanged, this,
          qOverload<>(&Feedback::recalculateMessageSize));
  connect(this, &Feedback::feedback, kaltointf::getInstance(), &kaltointf::feedback);
}

Feedback::~Feedback() = default;

QString Feedback::statusText() const { return statusMessage->text(); }
QString Feedback::subjectCounterText() const { return subjectCount->text(); }
QString Feedback::messageCounterText() const { return messageCount->text(); }

void Feedback::updateCounter(QLabel* label, int count, int max) {
  label->setText(QStringLiteral("[%1/%2]").arg(count).arg(max));
}

// Drops the draft on leaving the page but does not touch Submit, so a request still outstanding
// keeps the button disabled when the user comes back.
void Feedback::backClicked() {
  clearFeedback();
  emit goSettings();
  emit stopSpinner();
}

// Clearing the fields fires their textChanged signals, which bring the counters back to zero
// without further code here.
void Feedback::clearFeedback() {
  message->clear();
  subject->clear();
  statusMessage->clear();
}

void Feedback::changeFocusToTextEdit() { message->setFocus(); }

// Only counts, because setMaxLength already makes the line edit cut longer input.
void Feedback::recalculateMessageSize(const QString& text) {
  updateCounter(subjectCount, static_cast<int>(text.size()), kMaxSubjectLength);
}

// QPlainTextEdit has no length limit of its own, so the limit is applied here after each change.
// Pasting 1600 characters enters with 1600, keeps the first 1500, and the nested call writes
// "[1500/1500]". Sizes are in UTF-16 units, so a character outside the basic plane counts as two.
void Feedback::recalculateMessageSize() {
  const QString text = message->toPlainText();
  if (text.size() > kMaxMessageLength) {
    // Setting the text comes back here once more and writes the counter then.
    message->setPlainText(text.left(kMaxMessageLength));
    // setPlainText puts the cursor back at the start, so without this the user would go on typing
    // in front of the text.
    message->moveCursor(QTextCursor::End);
    return;
  }
  updateCounter(messageCount, static_cast<int>(text.size()), kMaxMessageLength);
}

// Each refusal returns before the signal is emitted and leaves the typed text and the button as
// they were, so the user can correct the input and press Submit again.
void Feedback::submit() {
  if (!kaltointf::getInstance()->isConnected()) {
    statusMessage->setText(Texts::tr("Unable to connect with application service"));
    return;
  }
  clearServiceError();
  if (subject->text().isEmpty()) {
    subject->setFocus();
    subject->setPlaceholderText(QStringLiteral("Subject Empty!"));
    return;
  }
  // Trimmed before measuring, so the size check and the signal work on the same strings.
  const QString title = subject->text().trimmed();
  const QString description = message->toPlainText().trimmed();
  // An encoded line of exactly 3071 bytes still passes and 3072 is refused. A full message whose
  // characters take three bytes each is already 4500 bytes, well within the character limit but
  // too long to send.
  if (requests::feedback(title, description).size() > kMaxRequestLine) {
    statusMessage->setText(
        Texts::tr("The feedback is too long to send. Please shorten the message."));
    return;
  }
  emit feedback(title, description);
  // linkRestored looks for this exact untranslated text, so the two literals must change together.
  statusMessage->setText(QStringLiteral("submitting feedback..."));
  submitBtn->setEnabled(false);
}

// Every answer ends with a notice, an empty status label and an enabled button, whatever its
// status.
void Feedback::processResponse(Response response) {
  const QString failed = Texts::tr("Failed to submit your feedback");
  QString notice;
  switch (response.status) {
    case ResponseTypeFeedbackFailure:
      notice = failed;
      break;
    case ResponseTypeNotActivated:
      notice = Texts::tr("Agent not Activated");
      break;
    default:
      // For the remaining statuses the ticket decides: an empty one counts as a failure, while
      // ticket 42 gives "Successfully submitted your feedback : 42".
      if (response.ticketId.isEmpty()) {
        notice = failed;
      } else {
        // Only success empties the form; after a failure the text stays, so it can be sent again.
        clearFeedback();
        notice = Texts::tr("Successfully submitted your feedback") + QStringLiteral(" : ") +
                 response.ticketId;
      }
      break;
  }
  // The agent's answer: shown after its handling has returned.
  const QString title = branding().appDisplayName;
  // The strings are captured by value because the locals are gone by the time the dialog opens.
  // The label and the button below are reset without waiting for the user to close it.
  openDialogLater(this, [this, title, notice] { dialogs->inform(this, title, notice); });
  statusMessage->clear();
  submitBtn->setEnabled(true);
}

void Feedback::showServiceError() {
  statusMessage->setText(Texts::tr("Unable to connect with application service"));
  // A request that was outstanding went with the connection and will not be answered.
  submitBtn->setEnabled(true);
}

// Removes the connection error only, so a progress or size message is kept.
void Feedback::clearServiceError() {
  if (statusMessage->text() == Texts::tr("Unable to connect with application service")) {
    statusMessage->clear();
  }
}

// Covers both texts a lost link can leave behind, the connection error and the progress text, and
// leaves others alone, such as the one about feedback that is too long.
void Feedback::linkRestored() {
  clearServiceError();
  // A request outstanding when the link dropped is never answered.
  if (statusMessage->text() == QLatin1String("submitting feedback...")) statusMessage->clear();
  submitBtn->setEnabled(true);
}

}  // namespace kaltoui
