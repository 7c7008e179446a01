/*
 * Shows what the agent reports about the connection and the account, and leads to four sub-pages
 * held in one stack. The constructor builds the sections once; after that updateAgentInfo,
 * showConnectedDetails and hideConnectedDetails change texts and visibility. Requests leave as
 * signals, and the answers come back through the process... slots, which relay them to the
 * sub-page concerned. The sign-in mode, the user identification method and the password flag set
 * by a snapshot decide later what the sign-out and deactivation buttons do.
 */
#include "desktop/screens/settings.h"

#include <QCoreApplication>
#include <QHBoxLayout>
#include <QIcon>
#include <QLabel>
#include <QPushButton>
#include <QScrollArea>
#include <QStackedWidget>
#include <QVBoxLayout>

#include "desktop/branding.h"
#include "desktop/screens/feedback.h"
#include "desktop/screens/notification.h"
#include "desktop/screens/pageparts.h"
#include "desktop/screens/pagselection.h"
#include "desktop/screens/peerdevices.h"
#include "desktop/styles.h"
#include "desktop/widgets/widgetutils.h"

namespace kaltoui {

namespace {

// The translation context is the plain class name, as in the catalogues; the tr() of a class
// in namespace kaltoui would use "kaltoui::Settings".
struct Texts {
  Q_DECLARE_TR_FUNCTIONS(Settings)
};

// The values are positions in settingsStack, so the order in which the constructor inserts the
// pages must agree with them.
enum SubPage { kMain = 0, kFeedback = 1, kPagSelection = 2, kNotification = 3, kPeers = 4 };

// The padding keeps the titles off the window's edge, in line with the rows below them.
const QString kSectionTitleSheet = QStringLiteral(
    "font-weight: bold;  color: #000; background-color: lightgray; font-size: 14px; "
    "padding-left: 10px;");
const QString kNavSheet = QStringLiteral(
    "QPushButton{border: 0px; text-align: left;}QPushButton:pressed{background-color:lightgray;}");
const QString kLinkSheet = QStringLiteral(
    "QPushButton{color: blue; text-decoration: underline; margin-left: 4%; border: 0px;}"
    "QPushButton:pressed{color: DodgerBlue;}");
const QString kForwardIcon = QStringLiteral(":/images/goForward.png");

// Builds the sections into one vertical layout and names every widget, so that the rows can be
// found by name.
class SectionBuilder {
 public:
  // The layout is borrowed and must outlive the builder; the widgets made here belong to their Qt
  // parents and stay when the builder goes.
  explicit SectionBuilder(QVBoxLayout* layout) : layout_(layout) {}

  // Starts a new section and makes it the current one. The row methods add to whichever section
  // was started last, so this must run before any of them: until then there is no inner layout to
  // add to.
  QWidget* section(const QString& name, const QString& titleName, const QString& title,
                   int titleHeight = 40) {
    current_ = new QWidget();
    current_->setObjectName(name);
    inner_ = new QVBoxLayout(current_);
    inner_->setContentsMargins(0, 0, 0, 0);
    inner_->setSpacing(0);
    auto* label = new QLabel(title, current_);
    label->setObjectName(titleName);
    label->setMinimumHeight(titleHeight);
    label->setStyleSheet(kSectionTitleSheet);
    inner_->addWidget(label);
    layout_->addWidget(current_);
    return current_;
  }

  // Returns the title first and the value second, the order of the std::tie calls in the
  // constructor. setDetailRow takes them the other way round, value first, and as both are labels
  // the compiler would not notice a swap.
  std::pair<QLabel*, QLabel*> detailRow(const QString& titleName, const QString& title,
                                        const QString& valueName) {
    auto* row = new QWidget(current_);
    auto* h = new QHBoxLayout(row);
    h->setContentsMargins(10, 4, 0, 4);
    auto* t = new QLabel(title, row);
    t->setObjectName(titleName);
    t->setStyleSheet(QStringLiteral("text-align: left;"));
    auto* v = new QLabel(row);
    v->setObjectName(valueName);
    // Values come from the agent, so markup in a device name, for instance, is shown as typed.
    v->setTextFormat(Qt::PlainText);
    v->setStyleSheet(QStringLiteral("padding-right: 8%;"));
    v->setAlignment(Qt::AlignRight | Qt::AlignVCenter);
    v->setWordWrap(true);
    h->addWidget(t);
    h->addWidget(v, 1);
    inner_->addWidget(row);
    return {t, v};
  }

  // The text and the arrow are separate buttons. Both are returned because the caller has to
  // connect both for the whole row to react to a click.
  std::pair<QPushButton*, QPushButton*> navRow(const QString& textName, const QString& text,
                                               const QString& arrowName) {
    auto* row = new QWidget(current_);
    auto* h = new QHBoxLayout(row);
    h->setContentsMargins(10, 0, 0, 0);
    auto* t = new QPushButton(text, row);
    t->setObjectName(textName);
    t->setStyleSheet(kNavSheet);
    t->setMinimumHeight(40);
    auto* a = new QPushButton(row);
    a->setObjectName(arrowName);
    a->setStyleSheet(kNavSheet);
    a->setIcon(QIcon(kForwardIcon));
    a->setIconSize(QSize(20, 20));
    a->setMinimumWidth(40);
    a->setMaximumWidth(40);
    h->addWidget(t, 1);
    h->addWidget(a);
    inner_->addWidget(row);
    return {t, a};
  }

  // The stretch after the button takes the spare width, so that the empty space beside the link is
  // not clickable.
  QPushButton* link(const QString& name, const QString& text) {
    auto* b = new QPushButton(text, current_);
    b->setObjectName(name);
    b->setStyleSheet(kLinkSheet);
    b->setMinimumHeight(36);
    auto* row = new QHBoxLayout();
    row->setContentsMargins(10, 0, 0, 0);
    row->addWidget(b);
    row->addStretch(1);
    inner_->addLayout(row);
    return b;
  }

  // Lets the constructor add a row that none of the methods above can build, as it does for the
  // gateway row with its three buttons.
  QVBoxLayout* inner() const { return inner_; }

 private:
  QVBoxLayout* layout_;
  QWidget* current_ = nullptr;
  QVBoxLayout* inner_ = nullptr;
};

}  // namespace

// Borrowed pointers to the widgets of the main page, which Qt's parent chain owns. They are null
// until the constructor has built the sections, so nothing may read them before that.
struct Settings::Form {
  QStackedWidget* settingsStack;
  QPushButton* backButton;
  QWidget* sessionDetails;
  QPushButton* pagNameLabel;
  QPushButton* pagName;
  QPushButton* pagButton;
  QLabel *wanLabel, *wan, *externalIPLabel, *externalIP, *pagIPLabel, *pagIP, *assignedIPLabel,
      *assignedIP, *uptimeLabel, *uptime, *edrStatusLabel, *edrStatus;
  QWidget* userDetailsWidget;
  QLabel *deviceNameLabel, *deviceName, *userEmailLabel, *userEmail;
  QWidget* testConnectivityWidget;
  QPushButton* tryMeLink;
  QWidget* dpmWidget;
  QPushButton *notificationLabel, *notificationButton;
  QWidget* peerWidget;
  QPushButton *peerListLabel, *peerListButton;
  QWidget* support;
  QPushButton *feedBackLabel, *feedBackButton;
  QWidget* legal;
  QPushButton *tosLink, *privacyPolicyLink, *eulaLink;
  QWidget* cleanUp;
  QPushButton *deactivateButton, *resetDeviceButton;
  QLabel *versionLabel, *version;
  QWidget* bottomNavBar;
  QPushButton *signOutIcon, *signOutButton;
};

// The feedback page receives the member dialogs, because the parameter d has been moved from by
// then. This relies on dialogs being declared ahead of feedbackPage in the class. The four pages
// start without a parent and get one when they are inserted into the stack.
Settings::Settings(std::shared_ptr<UrlOpener> o, std::shared_ptr<Dialogs> d, QWidget* parent)
    : QWidget(parent),
      opener(std::move(o)),
      dialogs(std::move(d)),
      feedbackPage(new Feedback(dialogs)),
      pagSelectionPage(new PagSelection()),
      notificationPage(new Notification()),
      peerDevicesPage(new PeerDevices()),
      ui(std::make_unique<Form>()) {
  setObjectName(QStringLiteral("Settings"));
  setWindowTitle(Texts::tr("Form"));
  resize(376, 699);
  setMaximumSize(376, 699);
  setStyleSheet(styles::kPage);
  auto* outer = new QVBoxLayout(this);
  outer->setSpacing(0);
  outer->setContentsMargins(0, 0, 0, 0);
  ui->settingsStack = new QStackedWidget(this);
  ui->settingsStack->setObjectName(QStringLiteral("settingsStack"));
  ui->settingsStack->setMaximumWidth(376);
  outer->addWidget(ui->settingsStack);

  auto* page = new QWidget();
  page->setObjectName(QStringLiteral("page"));
  page->setMaximumWidth(376);
  auto* pageLayout = new QVBoxLayout(page);
  pageLayout->setSpacing(0);
  pageLayout->setContentsMargins(0, 0, 0, 0);
  const auto title = pageparts::titleBar(page, Texts::tr("Settings"),
                                         QStringLiteral("settingsLabel"), styles::kTitleBar);
  ui->backButton = title.back;
  pageLayout->addWidget(title.bar);

  auto* scroll = new QScrollArea(page);
  scroll->setObjectName(QStringLiteral("scrollArea"));
  scroll->setMaximumWidth(376);
  // The contents follow the width of the scroll area, and the horizontal bar is off. Text that is
  // too wide could therefore not be scrolled into view, which is why setDetailRow wraps its
  // values.
  scroll->setWidgetResizable(true);
  scroll->setFrameShape(QFrame::NoFrame);
  scroll->setHorizontalScrollBarPolicy(Qt::ScrollBarAlwaysOff);
  scroll->setStyleSheet(pageparts::scrollBarSheet());
  auto* contents = new QWidget();
  contents->setObjectName(QStringLiteral("scrollAreaWidgetContents"));
  contents->setStyleSheet(QStringLiteral("background-color: #FFF; color: #000;"));
  auto* contentsLayout = new QVBoxLayout(contents);
  contentsLayout->setSpacing(6);
  contentsLayout->setContentsMargins(0, 0, 0, 0);
  auto* sections = new QWidget(contents);
  sections->setObjectName(QStringLiteral("scrollAreaWidget"));
  auto* sectionsLayout = new QVBoxLayout(sections);
  sectionsLayout->setContentsMargins(0, 0, 0, 0);
  sectionsLayout->setSpacing(6);
  contentsLayout->addWidget(sections);
  // Keeps the sections together at the top when many of them are hidden and the contents are
  // shorter than the page.
  contentsLayout->addStretch(1);
  scroll->setWidget(contents);
  pageLayout->addWidget(scroll, 1);

  SectionBuilder b(sectionsLayout);
  ui->sessionDetails =
      b.section(QStringLiteral("sessionDetails"), QStringLiteral("sessionDetailsLabel"),
                Texts::tr("SESSION DETAILS"));
  {
    // Built by hand inside the section just started: the gateway's name is a button too, so that
    // title, name and arrow all open the selection page.
    auto* row = new QHBoxLayout();
    row->setObjectName(QStringLiteral("prefPAGLayout"));
    // The same left margin as the detail and navigation rows, so that the titles line up.
    row->setContentsMargins(10, 0, 0, 0);
    row->setSpacing(0);
    ui->pagNameLabel = new QPushButton(Texts::tr("Access Gateway"), ui->sessionDetails);
    ui->pagNameLabel->setObjectName(QStringLiteral("pagNameLabel"));
    ui->pagNameLabel->setStyleSheet(kNavSheet);
    ui->pagNameLabel->setMinimumHeight(36);
    ui->pagName = new QPushButton(ui->sessionDetails);
    ui->pagName->setObjectName(QStringLiteral("pagName"));
    ui->pagName->setStyleSheet(
        QStringLiteral("QPushButton{border: 0px; text-align: right; padding-right: 8%;}"
                       "QPushButton:pressed{background-color:lightgray;}"));
    ui->pagName->setMinimumHeight(36);
    ui->pagButton = new QPushButton(ui->sessionDetails);
    ui->pagButton->setObjectName(QStringLiteral("pagButton"));
    ui->pagButton->setFixedSize(34, 20);
    ui->pagButton->setIcon(QIcon(kForwardIcon));
    ui->pagButton->setIconSize(QSize(18, 18));
    ui->pagButton->setStyleSheet(
        QStringLiteral("QPushButton{border: 0px; text-align: left;padding-top: 0.12em;}"
                       "QPushButton:pressed{background-color:lightgray;}"));
    row->addWidget(ui->pagNameLabel);
    row->addWidget(ui->pagName, 1);
    row->addWidget(ui->pagButton);
    b.inner()->addLayout(row);
  }
  std::tie(ui->wanLabel, ui->wan) =
      b.detailRow(QStringLiteral("wanLabel"), Texts::tr("WAN"), QStringLiteral("wan"));
  std::tie(ui->externalIPLabel, ui->externalIP) = b.detailRow(
      QStringLiteral("externalIPLabel"), Texts::tr("External IP"), QStringLiteral("externalIP"));
  std::tie(ui->pagIPLabel, ui->pagIP) = b.detailRow(
      QStringLiteral("pagIPLabel"), Texts::tr("Access Gateway IP"), QStringLiteral("pagIP"));
  std::tie(ui->assignedIPLabel, ui->assignedIP) = b.detailRow(
      QStringLiteral("assignedIPLabel"), Texts::tr("Assigned IP"), QStringLiteral("assignedIP"));
  std::tie(ui->uptimeLabel, ui->uptime) =
      b.detailRow(QStringLiteral("uptimeLabel"), Texts::tr("Up Time"), QStringLiteral("uptime"));
  std::tie(ui->edrStatusLabel, ui->edrStatus) = b.detailRow(
      QStringLiteral("edrStatusLabel"), Texts::tr("EDR Connection"), QStringLiteral("edrStatus"));

  ui->userDetailsWidget =
      b.section(QStringLiteral("userDetailsWidget"), QStringLiteral("userDetailTitle"),
                Texts::tr("ACCOUNT DETAILS"));
  std::tie(ui->deviceNameLabel, ui->deviceName) = b.detailRow(
      QStringLiteral("deviceNameLabel"), Texts::tr("Device Name"), QStringLiteral("deviceName"));
  std::tie(ui->userEmailLabel, ui->userEmail) = b.detailRow(
      QStringLiteral("userEmailLabel"), Texts::tr("Email"), QStringLiteral("userEmail"));

  ui->testConnectivityWidget =
      b.section(QStringLiteral("testConnectivityWidget"), QStringLiteral("testConnectivityLabel"),
                Texts::tr("TEST CONNECTIVITY"));
  ui->tryMeLink = b.link(QStringLiteral("tryMeLink"), Texts::tr("Try Me"));

  ui->dpmWidget = b.section(QStringLiteral("dpmWidget"), QStringLiteral("dpmLabel"),
                            Texts::tr("COMPLIANCE DETAILS"));
  std::tie(ui->notificationLabel, ui->notificationButton) =
      b.navRow(QStringLiteral("notificationLabel"), Texts::tr("Notification"),
               QStringLiteral("notificationButton"));

  ui->peerWidget = b.section(QStringLiteral("peerWidget"), QStringLiteral("peerLabel"),
                             Texts::tr("PEER DEVICES"));
  std::tie(ui->peerListLabel, ui->peerListButton) =
      b.navRow(QStringLiteral("peerListLabel"), Texts::tr("View All Devices"),
               QStringLiteral("peerListButton"));

  ui->support =
      b.section(QStringLiteral("support"), QStringLiteral("supportLabel"), Texts::tr("SUPPORT"));
  std::tie(ui->feedBackLabel, ui->feedBackButton) = b.navRow(
      QStringLiteral("feedBackLabel"), Texts::tr("Feedback"), QStringLiteral("feedBackButton"));

  ui->legal = b.section(QStringLiteral("legal"), QStringLiteral("legalLabel"), Texts::tr("LEGAL"));
  ui->tosLink = b.link(QStringLiteral("tosLink"), Texts::tr("Terms of Service"));
  ui->privacyPolicyLink = b.link(QStringLiteral("privacyPolicyLink"), Texts::tr("Privacy Policy"));
  ui->eulaLink = b.link(QStringLiteral("eulaLink"), Texts::tr("End User License Agreement"));

  ui->cleanUp = b.section(QStringLiteral("cleanUp"), QStringLiteral("cleanUpLabel"),
                          Texts::tr("DEACTIVATION"));
  std::tie(ui->deactivateButton, ui->resetDeviceButton) =
      b.navRow(QStringLiteral("deactivateButton"), Texts::tr("Deactivate "),
               QStringLiteral("resetDeviceButton"));

  b.section(QStringLiteral("aboutWidget"), QStringLiteral("aboutLabel"), Texts::tr("ABOUT"));
  std::tie(ui->versionLabel, ui->version) =
      b.detailRow(QStringLiteral("versionLabel"), Texts::tr("Version"), QStringLiteral("version"));

  // A child of the page and not of the scrolled contents, so it stays in place at the bottom while
  // the sections scroll.
  ui->bottomNavBar = new QWidget(page);
  ui->bottomNavBar->setObjectName(QStringLiteral("bottomNavBar"));
  ui->bottomNavBar->setFixedSize(376, 70);
  ui->bottomNavBar->setAttribute(Qt::WA_StyledBackground);
  ui->bottomNavBar->setStyleSheet(QStringLiteral("#bottomNavBar{border-top: 2px solid #A7A9AC;}"));
  {
    auto* h = new QHBoxLayout(ui->bottomNavBar);
    h->setContentsMargins(10, 0, 10, 0);
    h->setSpacing(0);
    ui->signOutIcon = new QPushButton(ui->bottomNavBar);
    ui->signOutIcon->setObjectName(QStringLiteral("signOutIcon"));
    ui->signOutIcon->setStyleSheet(QStringLiteral("border: 0px;"));
    ui->signOutIcon->setIcon(QIcon(QStringLiteral(":/images/logOut.png")));
    ui->signOutIcon->setIconSize(QSize(20, 20));
    ui->signOutIcon->setFixedHeight(66);
    ui->signOutIcon->setMinimumWidth(40);
    ui->signOutIcon->setMaximumWidth(40);
    ui->signOutButton = new QPushButton(Texts::tr("Sign Out"), ui->bottomNavBar);
    ui->signOutButton->setObjectName(QStringLiteral("signOutButton"));
    ui->signOutButton->setStyleSheet(
        QStringLiteral("QPushButton{border: 0px; text-align: left;}"
                       "QPushButton:pressed{background-color:lightgray;}"));
    ui->signOutButton->setFixedHeight(66);
    h->addWidget(ui->signOutIcon);
    h->addWidget(ui->signOutButton, 1);
  }
  pageLayout->addWidget(ui->bottomNavBar);
  // The first page added gets index 0, which is kMain.
  ui->settingsStack->addWidget(page);

  // Rows show themselves once the agent reports a value for them.
  for (QLabel* l :
       {ui->wanLabel, ui->wan, ui->externalIPLabel, ui->externalIP, ui->pagIPLabel, ui->pagIP,
        ui->assignedIPLabel, ui->assignedIP, ui->deviceNameLabel, ui->deviceName,
        ui->userEmailLabel, ui->userEmail, ui->edrStatusLabel, ui->edrStatus}) {
    l->hide();
  }
  ui->legal->setStyleSheet(
      QStringLiteral("border: 0px; text-align: left; color: blue; text-decoration: underline;"));
  // A style sheet set on a section also reaches its children, so the title would be underlined
  // like the links. Its own sheet is set again with the decoration switched off; the rest of the
  // title's look is that of the other sections.
  if (QLabel* legalTitle = ui->legal->findChild<QLabel*>(QStringLiteral("legalLabel"))) {
    legalTitle->setStyleSheet(kSectionTitleSheet + QStringLiteral(" text-decoration: none;"));
  }

  ui->version->setText(branding().appVersion);
  ui->version->show();
  ui->versionLabel->show();
  const bool zelt = isZeltFlavour();
  // This flavour calls the row "User"; step 12 of updateAgentInfo keeps its value up to date.
  if (zelt) ui->userEmailLabel->setText(Texts::tr("User"));
  if (branding().appDisplayName == QLatin1String("VelmoQiro")) {
    ui->testConnectivityWidget->setEnabled(false);
    ui->testConnectivityWidget->hide();
  }
  ui->uptime->hide();
  ui->uptimeLabel->hide();
  ui->bottomNavBar->hide();
  ui->cleanUp->hide();
  // Decided once from the brand. Neither the snapshots nor the loss of the link change this
  // section afterwards.
  ui->legal->setVisible(branding().appDisplayName == QLatin1String("TarnVale") ||
                        branding().appDisplayName == QLatin1String("Ferovant"));
  if (zelt) {
    // Disabling outlasts hiding: if a later show() brings the bar back, its two buttons still take
    // no clicks.
    ui->bottomNavBar->setEnabled(false);
    ui->bottomNavBar->hide();
    ui->edrStatus->hide();
    ui->edrStatusLabel->hide();
  }
  // Nothing to show before the first snapshot. The peer section is left shown: the snapshot hides
  // it for a device that is not activated or may not discover peers, and so does the link going
  // down.
  ui->testConnectivityWidget->hide();
  ui->pagButton->hide();

  connect(ui->backButton, &QPushButton::clicked, this, &Settings::backClicked);
  connect(ui->resetDeviceButton, &QPushButton::clicked, this, &Settings::resetButtonClicked);
  connect(ui->deactivateButton, &QPushButton::clicked, this, &Settings::resetButtonClicked);

  // The main page already holds index 0, so inserting in this order puts the pages at exactly 1 to
  // 4. An index beyond the end would only append, and another order could give a page the wrong
  // number. The stack takes ownership here.
  ui->settingsStack->insertWidget(kFeedback, feedbackPage);
  ui->settingsStack->insertWidget(kPagSelection, pagSelectionPage);
  ui->settingsStack->insertWidget(kNotification, notificationPage);
  ui->settingsStack->insertWidget(kPeers, peerDevicesPage);

  for (QPushButton* p : {ui->feedBackLabel, ui->feedBackButton}) {
    connect(p, &QPushButton::clicked, this, &Settings::feedBackbuttonClicked);
  }
  // The three buttons act as one row. updateAgentInfo disables the title and the name when the
  // user may not choose a gateway, which blocks these clicks as well.
  for (QPushButton* p : {ui->pagNameLabel, ui->pagName, ui->pagButton}) {
    connect(p, &QPushButton::clicked, this, &Settings::goPAGSelection);
  }
  for (QPushButton* p : {ui->notificationLabel, ui->notificationButton}) {
    connect(p, &QPushButton::clicked, this, &Settings::goNotification);
  }
  for (QPushButton* p : {ui->peerListLabel, ui->peerListButton}) {
    connect(p, &QPushButton::clicked, this, &Settings::goPeerListing);
  }
  for (QPushButton* p : {ui->signOutIcon, ui->signOutButton}) {
    connect(p, &QPushButton::clicked, this, &Settings::signOutButtonClicked);
  }
  connect(ui->tosLink, &QPushButton::clicked, this, &Settings::openTosLink);
  connect(ui->eulaLink, &QPushButton::clicked, this, &Settings::openEulaLink);
  connect(ui->privacyPolicyLink, &QPushButton::clicked, this, &Settings::openPrivacyPolicy);
  connect(ui->tryMeLink, &QPushButton::clicked, this, &Settings::openTryMe);

  // A sub-page does not know the stack. It asks to be left with goSettings, which returns to the
  // main page; goMainWin from the gateway page goes further and leaves the settings altogether.
  connect(feedbackPage, &Feedback::goSettings, this, &Settings::goSettings);
  connect(pagSelectionPage, &PagSelection::goSettings, this, &Settings::goSettings);
  connect(notificationPage, &Notification::goSettings, this, &Settings::goSettings);
  connect(peerDevicesPage, &PeerDevices::goSettings, this, &Settings::goSettings);
  connect(pagSelectionPage, &PagSelection::goMainWin, this, &Settings::backClicked);
  // The answers reach the sub-pages through signals of this class, so whoever delivers them needs
  // to know only the settings screen.
  connect(this, &Settings::feedbackResponse, feedbackPage, &Feedback::processResponse);
  connect(this, &Settings::clearFeedback, feedbackPage, &Feedback::clearFeedback);
  connect(this, &Settings::listPags, pagSelectionPage, &PagSelection::listPags);
  connect(this, &Settings::listViolations, notificationPage, &Notification::listViolations);
  connect(this, &Settings::listPeers, peerDevicesPage, &PeerDevices::listPeers);
  connect(feedbackPage, &Feedback::startSpinner, this, &Settings::startSpinner);
  connect(feedbackPage, &Feedback::stopSpinner, this, &Settings::stopSpinner);
  connect(pagSelectionPage, &PagSelection::stopSpinner, this, &Settings::stopSpinner);
  connect(notificationPage, &Notification::stopSpinner, this, &Settings::stopSpinner);
  connect(peerDevicesPage, &PeerDevices::stopSpinner, this, &Settings::stopSpinner);
}

Settings::~Settings() = default;

int Settings::currentPage() const { return ui->settingsStack->currentIndex(); }

void Settings::showPage(int index) {
  if (ui->settingsStack->currentIndex() != index) ui->settingsStack->setCurrentIndex(index);
}

// The stack is put back to the main page before leaving, so that the settings do not reopen on the
// sub-page that was shown last.
void Settings::backClicked() {
  showPage(kMain);
  emit goHome();
}

void Settings::feedBackbuttonClicked() { showPage(kFeedback); }

void Settings::goSettings() { showPage(kMain); }

// Asks for the list, covers the sub-page with the spinner and shows it. The answer arrives later
// through processPagsResponse; the false leaves the parent enabled. goNotification and
// goPeerListing follow the same pattern with their own request and page.
void Settings::goPAGSelection() {
  emit getPagList();
  emit startSpinner(pagSelectionPage, false);
  showPage(kPagSelection);
}

void Settings::goNotification() {
  emit getViolationList();
  emit startSpinner(notificationPage, false);
  showPage(kNotification);
}

void Settings::goPeerListing() {
  emit getPeerList();
  emit startSpinner(peerDevicesPage, false);
  showPage(kPeers);
}

void Settings::changeNotificationsIcon(bool notify) {
  ui->notificationButton->setIcon(
      QIcon(notify ? QStringLiteral(":/images/goForwardNotification.png") : kForwardIcon));
}

// The page gets the answer first, whatever its status. The form is cleared and left only on
// success and only while it is still shown: without that check, a late answer would pull the user
// away from another sub-page. After a failure the page stays open.
void Settings::processFeedbackResponse(Response response) {
  emit feedbackResponse(response);
  if (response.status == ResponseTypeSuccess && currentPage() == kFeedback) {
    emit clearFeedback();
    showPage(kMain);
  }
}

void Settings::processPagsResponse(Response response, PAG pag, QString error) {
  emit listPags(response, pag, error);
}

void Settings::processViolationListResponse(Response response, QString error) {
  emit listViolations(response, error);
}

void Settings::processPeerListResponse(Response response, QString error) {
  emit listPeers(response, error);
}

void Settings::openTosLink() { openWebLink(*opener, QUrl(branding().termsUrl)); }
void Settings::openEulaLink() { openWebLink(*opener, QUrl(branding().eulaUrl)); }
void Settings::openPrivacyPolicy() { openWebLink(*opener, QUrl(branding().privacyUrl)); }

void Settings::openTryMe() {
  // updateAgentInfo clears the link when the gateway offers none, so an empty text means there is
  // nothing to open.
  if (tryMeUrl.isEmpty()) return;
  // The link comes from the controller: only web addresses are handed to the desktop.
  openWebLink(*opener, QUrl(tryMeUrl, QUrl::TolerantMode));
}

// Shows a value with its title, or hides both when the text is empty, so that no title stands
// alone.
void Settings::setDetailRow(QLabel* value, QLabel* title, const QString& text) {
  if (text.isEmpty()) {
    title->hide();
    value->hide();
    return;
  }
  // The room for the value is the window's width less the title and 88 pixels for the rest of the
  // row: a window of 376 and a title of 60 leave 228. The text is wrapped to that before it is
  // shown.
  const int width = window()->width() - title->width() - 88;
  value->setText(wrapTextToWidth(text, width));
  value->show();
  title->show();
}

void Settings::showInfoMessage(const QString& text) {
  // Shown for the agent's answers, hence after the answer's handling has returned.
  const QString title = branding().appDisplayName;
  // Title and text are captured by value, because this function has returned by the time the
  // dialog opens.
  openDialogLater(this, [this, title, text] { dialogs->inform(this, title, text); });
}

// Brings back the sections that do not depend on details of a snapshot. The gateway arrow, the
// peer section and the connectivity test are left out on purpose of showing them here:
// updateAgentInfo decides on those from the permissions and the link it is given.
void Settings::showConnectedDetails() {
  for (QWidget* w : {ui->support, ui->userDetailsWidget, ui->sessionDetails, ui->dpmWidget,
                     ui->cleanUp, ui->bottomNavBar}) {
    w->show();
  }
  feedbackPage->linkRestored();
}

// Hides more than showConnectedDetails restores. The gateway arrow and the peer section return
// with a snapshot that has the tunnel enabled, an e-mail address and the permission. The
// connectivity section returns when its link differs from the previous snapshot's, or when there
// is no previous one.
void Settings::hideConnectedDetails() {
  // The list in braces needs one common element type, hence the cast of the button to QWidget*.
  for (QWidget* w : {static_cast<QWidget*>(ui->pagButton), ui->support, ui->userDetailsWidget,
                     ui->sessionDetails, ui->testConnectivityWidget, ui->dpmWidget, ui->cleanUp,
                     ui->bottomNavBar, ui->peerWidget}) {
    w->hide();
  }
  feedbackPage->showServiceError();
}

// Brings the page in line with a snapshot. previous must be the snapshot applied before this one,
// or null to treat every compared field as changed; with any other, a row whose value seems
// unchanged keeps its old text. The order of the steps counts, as later ones override the
// visibility set by earlier ones: step 11 decides on the bottom bar after step 7, and step 15
// hides rows that steps 8, 9 and 13 may have shown.
void Settings::updateAgentInfo(AgentInfo info, const AgentInfo* previous) {
  // The test runs the comparison only when there is a previous snapshot, so the lambdas passed to
  // it may use their argument without a null check.
  const auto changed = [previous](auto field) { return previous == nullptr || field(*previous); };
  const SecConnInfo& sc = info.secConn;
  const bool zelt = isZeltFlavour();

  // 1. Activation state.
  if (changed([&](const AgentInfo& p) { return p.activationState != info.activationState; })) {
    if (info.activationState == 1) {
      ui->support->show();
    } else {
      ui->support->hide();
      ui->dpmWidget->hide();
      ui->peerWidget->hide();
    }
  }
  // 2. EDR row.
  if (info.edrEnabled) {
    // Status 2 reads "Connected" and any other value "Connecting...". The "zelt" flavour does not
    // show the row.
    if (changed([&](const AgentInfo& p) { return p.edrStatus != info.edrStatus; }) && !zelt) {
      setDetailRow(ui->edrStatus, ui->edrStatusLabel,
                   info.edrStatus == 2 ? Texts::tr("Connected") : Texts::tr("Connecting..."));
    }
  } else {
    ui->edrStatus->hide();
    ui->edrStatusLabel->hide();
  }
  // 3. WAN row.
  if (changed([&](const AgentInfo& p) {
        return p.secConn.privateAddress != sc.privateAddress ||
               p.secConn.interfaceName != sc.interfaceName || p.secConn.fullTunnel != sc.fullTunnel;
      })) {
    QString text;
    // Both parts are needed: interface "en0" with address A and a full tunnel gives "en0 A[FULL]".
    // If either is missing the text stays empty, and setDetailRow hides the row.
    if (!sc.interfaceName.isEmpty() && !sc.privateAddress.isEmpty()) {
      text = sc.interfaceName + QLatin1Char(' ') + sc.privateAddress + QLatin1Char('[') +
             (sc.fullTunnel ? Texts::tr("FULL") : Texts::tr("SPLIT")) + QLatin1Char(']');
    }
    setDetailRow(ui->wan, ui->wanLabel, text);
  }
  // 4. External IP.
  if (changed([&](const AgentInfo& p) { return p.secConn.publicAddress != sc.publicAddress; })) {
    setDetailRow(ui->externalIP, ui->externalIPLabel, sc.publicAddress);
  }
  // 5. Gateway name.
  if (changed([&](const AgentInfo& p) { return p.secConn.gatewayName != sc.gatewayName; })) {
    // Button texts treat "&" as the mark of a shortcut key, so a gateway name goes through
    // literalButtonText and not straight to setText.
    ui->pagName->setText(literalButtonText(sc.gatewayName));
  }
  // 6. Compliance section.
  ui->dpmWidget->setVisible(info.dpmEnabled);
  // 7. Gateway row and peers.
  if (sc.enabled) {
    ui->pagName->show();
    ui->pagNameLabel->show();
    ui->pagName->setText(literalButtonText(sc.gatewayName));
    // An e-mail address stands for a signed-in user, and the permissions are applied only then.
    // Where choosing is not allowed, the name stays readable but is disabled and loses its arrow.
    // Without an address only the arrow is hidden; the peer section and the enabled state of the
    // name keep their last values.
    if (!info.email.isEmpty()) {
      ui->pagButton->setVisible(sc.gatewaySelectionAllowed);
      ui->pagName->setEnabled(sc.gatewaySelectionAllowed);
      ui->pagNameLabel->setEnabled(sc.gatewaySelectionAllowed);
      ui->peerWidget->setVisible(sc.peerDiscoveryAllowed);
    } else {
      ui->pagButton->hide();
    }
  } else {
    // The bottom bar is hidden for now; step 11 may show it again for an activated device whose
    // user is signed in.
    for (QWidget* w : {static_cast<QWidget*>(ui->pagNameLabel), static_cast<QWidget*>(ui->pagName),
                       static_cast<QWidget*>(ui->pagButton), ui->bottomNavBar}) {
      w->hide();
    }
  }
  // 8, 9. Gateway and tunnel addresses.
  if (changed([&](const AgentInfo& p) { return p.secConn.gatewayAddress != sc.gatewayAddress; })) {
    setDetailRow(ui->pagIP, ui->pagIPLabel, sc.gatewayAddress);
  }
  if (changed([&](const AgentInfo& p) { return p.secConn.tunnelAddress != sc.tunnelAddress; })) {
    setDetailRow(ui->assignedIP, ui->assignedIPLabel, sc.tunnelAddress);
  }
  // 10. Account details.
  if (changed([&](const AgentInfo& p) { return p.deviceName != info.deviceName; })) {
    // The device name comes first in deciding on the account section, but step 11 shows the
    // section again when there is an e-mail address.
    if (info.deviceName.isEmpty()) {
      ui->userDetailsWidget->hide();
    } else {
      ui->userDetailsWidget->show();
      setDetailRow(ui->deviceName, ui->deviceNameLabel, info.deviceName);
    }
  }
  // 11. User identification method.
  userIdMethod = info.userIdMethod;
  // The label switches between "Sign In" and "Sign Out". The height stays at 66 while the width is
  // left free for the longer text.
  const auto signButton = [this](const QString& text) {
    ui->signOutButton->setText(text);
    ui->signOutButton->setMaximumSize(10000, 66);
    ui->signOutButton->setMinimumSize(0, 66);
  };
  // Methods 1 to 3 use the bottom bar, 4 and 5 hide it, and any other value leaves things as they
  // are. Take method 2 on an activated device outside "zelt", without an e-mail address: the bar
  // is shown first; with the tunnel enabled it then reads "Sign In" and signInMode becomes true,
  // while with the tunnel disabled the bar is hidden again.
  switch (userIdMethod) {
    case 1:
    case 2:
    case 3:
      if (info.activationState == 1 && !zelt) {
        ui->bottomNavBar->setMaximumHeight(50);
        ui->bottomNavBar->show();
      }
      if (!info.email.isEmpty()) {
        // The flag and the label must change together, because signOutButtonClicked goes by the
        // flag and not by the text.
        signInMode = false;
        signButton(Texts::tr("Sign Out"));
        ui->userDetailsWidget->show();
        setDetailRow(ui->userEmail, ui->userEmailLabel, info.email);
      } else {
        ui->userEmail->hide();
        ui->userEmailLabel->hide();
        if (sc.enabled) {
          signButton(Texts::tr("Sign In"));
          signInMode = true;
        } else {
          ui->bottomNavBar->hide();
        }
      }
      break;
    case 4:
    case 5:
      ui->bottomNavBar->hide();
      if (!info.email.isEmpty()) {
        ui->userDetailsWidget->show();
        setDetailRow(ui->userEmail, ui->userEmailLabel, info.email);
      }
      break;
    default:
      break;
  }
  // 12. The e-mail row in the flavour that names it "User".
  if (zelt && changed([&](const AgentInfo& p) { return p.email != info.email; })) {
    setDetailRow(ui->userEmail, ui->userEmailLabel, info.email);
  }
  // 13. Connectivity test.
  if (changed([&](const AgentInfo& p) { return p.secConn.gatewayTryMe != sc.gatewayTryMe; })) {
    // The section and the stored link go together, so that a hidden section leaves no old link
    // behind. Under the name "VelmoQiro" a new link is neither stored nor shown, which matches the
    // constructor.
    if (sc.gatewayTryMe.isEmpty()) {
      ui->testConnectivityWidget->hide();
      tryMeUrl.clear();
    } else if (branding().appDisplayName != QLatin1String("VelmoQiro")) {
      ui->testConnectivityWidget->show();
      tryMeUrl = sc.gatewayTryMe;
    }
  }
  // 14. Deactivation policy.
  if (changed(
          [&](const AgentInfo& p) { return p.deactivationPolicy != info.deactivationPolicy; })) {
    // Policy 1 allows deactivation after a plain question, 2 asks for a password, and 3 removes
    // the section. Other values change nothing, so the last known policy stays in force.
    switch (info.deactivationPolicy) {
      case 1:
        deactivationNeedsPassword = false;
        ui->cleanUp->show();
        break;
      case 2:
        deactivationNeedsPassword = true;
        ui->cleanUp->show();
        break;
      case 3:
        ui->cleanUp->hide();
        break;
      default:
        break;
    }
  }
  // 15. Disconnected: no tunnel details.
  if (sc.status == 4 || sc.status == 5) {
    for (QWidget* w : {static_cast<QWidget*>(ui->assignedIPLabel),
                       static_cast<QWidget*>(ui->assignedIP), static_cast<QWidget*>(ui->pagIPLabel),
                       static_cast<QWidget*>(ui->pagIP), ui->testConnectivityWidget}) {
      w->hide();
    }
  }
}

// The policy from the last snapshot picks the way: a password prompt or a yes/no question. Either
// way the request leaves as Deactivate, and the answer comes back to processDeactivateResponse.
void Settings::resetButtonClicked() {
  if (deactivationNeedsPassword) {
    std::optional<QString> password =
        dialogs->askPassword(this, branding().appDisplayName, Texts::tr("Enter Password : "));
    // A prompt that returns no password and one that returns an empty password end the same way:
    // nothing is sent and no spinner starts.
    if (!password || password->isEmpty()) return;
    // The request has to leave before the password is overwritten; in the other order the receiver
    // would get zero characters.
    emit Deactivate(*password);
    // Overwrites this copy only. Copies made on the way stay in freed memory unwiped until it is
    // reused: the dialog's line edit, the JSON request and its bytes, the socket's write buffer.
    password->fill(QChar(0));
    password.reset();
    emit startSpinner(this, true);
    return;
  }
  const Question deactivate{QString(),
                            Texts::tr("You are about to deactivate. To continue deactivation "
                                      "please click 'Yes'"),
                            Texts::tr("Yes"), Texts::tr("No")};
  if (dialogs->confirm(nullptr, deactivate)) {
    // Without a password in the policy, the request carries an empty one.
    emit Deactivate(QString());
    emit startSpinner(this, true);
  }
}

// Success moves on to the activation page; each known refusal gets its own message and the user
// stays here. A status not listed is passed over without a message.
void Settings::processDeactivateResponse(Response response) {
  switch (response.status) {
    case ResponseTypeSuccess:
      emit goActivate();
      break;
    case ResponseTypeDeactivationFailure:
      showInfoMessage(Texts::tr("Deactivation failed, please try again or contact admin"));
      break;
    case ResponseTypeDeactivationPasswordRequired:
      showInfoMessage(Texts::tr("Password Required"));
      break;
    case ResponseTypeWrongDeactivationPassword:
      showInfoMessage(Texts::tr("Wrong Password"));
      break;
    case ResponseTypeDeactivationNotAllowed:
      showInfoMessage(Texts::tr("Deactivation Not Allowed"));
      break;
    default:
      break;
  }
}

// One button serves two purposes, and signInMode tells which. In sign-in mode it opens a sign-in
// page without asking: method 1 emits goAuth, methods 2 to 5 emit goAuthAD, and any other method
// does nothing. Otherwise it signs out, but only once the user has confirmed.
void Settings::signOutButtonClicked() {
  if (signInMode) {
    if (userIdMethod == 1) {
      emit goAuth();
    } else if (userIdMethod >= 2 && userIdMethod <= 5) {
      emit goAuthAD();
    }
    return;
  }
  Question signOutQuestion{branding().appDisplayName,
                           Texts::tr("You are about to sign out. Click 'Yes' to continue."),
                           Texts::tr("Yes"), Texts::tr("No")};
  signOutQuestion.standardButtons = true;
  if (dialogs->confirm(this, signOutQuestion)) {
    // The spinner covers the whole settings screen here, with the parent disabled, unlike the list
    // requests, which cover just their own sub-page.
    emit signOut();
    emit startSpinner(this, true);
  }
}

void Settings::showSignOutFailed() { showInfoMessage(Texts::tr("SignOut Failed")); }

}  // namespace kaltoui
