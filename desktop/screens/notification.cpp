/*
 * Turns the violation lists of an agent response into a scrollable page with one box per category.
 * listViolations empties the old page, creates a new layout and walks a fixed category table, so
 * the order on screen does not depend on the response. For each non-empty list the entries are
 * grouped by condition, and each group gets a heading from a message table followed by its entry
 * rows. Category titles serve both as display text and as lookup keys, so a title must be spelled
 * the same in every table and comparison here. The layout pointer is shared state: it must be set
 * before boxes are added.
 */
#include "desktop/screens/notification.h"

#include <QCoreApplication>
#include <QLabel>
#include <QPushButton>
#include <QScrollArea>
#include <QVBoxLayout>
#include <algorithm>
#include <map>

#include "desktop/branding.h"
#include "desktop/screens/pageparts.h"
#include "desktop/styles.h"
#include "desktop/widgets/widgetutils.h"

namespace kaltoui {

namespace {

// The translation context is the plain class name, as in the catalogues; the tr() of a class
// in namespace kaltoui would use "kaltoui::Notification".
struct Texts {
  Q_DECLARE_TR_FUNCTIONS(Notification)
};

// The list area is created under this name, and the clearing calls pass the same name to spare
// that widget, so violationsList can be filled again.
const QString kListName = QStringLiteral("violations list");
const QString kBullet = QStringLiteral(" \u2022  ");

// The categories in the order the page shows them: title and key of the list.
struct CategoryRow {
  const char* title;
  const char* key;
};
// Each key must also occur in kViolationCategories, since listOf has no result for an unknown one.
// A title that has no rows in buildMessages gets the plain "Condition : ..." heading.
constexpr CategoryRow kCategories[] = {
    {"Device Management", "managed_cert"},
    {"Programs", "program"},
    {"Processes", "process"},
    {"Ports", "port"},
    {"Network Interfaces", "nw_intf"},
    {"Operating System Information", "os_info"},
    {"Hardware Information", "hw_info"},
    {"Registry", "registry"},
    {"Windows Firewall", "win_firewall"},
    {"Trust Certificate", "trust_cert"},
    {"Client Certificate", "client_cert"},
    {"VPN", "vpn"},
    {"Windows Antivirus", "win_antivirus"},
    {"Files", "filepath"},
    {"Windows Autorun", "win_autorun"},
    {"SMB Shared", "smb_share"},
};

// Categories whose elements are shown as received, each a heading without entry rows.
bool headingsOnly(const QString& title) {
  return title == QLatin1String("Windows Firewall") ||
         title == QLatin1String("Windows Antivirus") || title == QLatin1String("SMB Shared");
}

// Finds the position of the key in kViolationCategories and uses it as the index into
// r.violations, so the two must have the same order. The result refers into r and is valid only as
// long as r is.
const QVector<ViolationCriterion>& listOf(const Response& r, const char* key) {
  for (size_t i = 0; i < kViolationCategories.size(); ++i) {
    if (qstrcmp(kViolationCategories[i].key, key) == 0) return r.violations[i];
  }
  // Reaching this point is undefined behaviour, not an error return, so callers may pass only keys
  // from the table.
  Q_UNREACHABLE();
}

// Plain text shows names from the response literally, even when they contain markup. The label has
// no parent until a layout takes it.
QLabel* wrappedLabel(const QString& text, int width, const QString& name, const QString& sheet) {
  auto* label = new QLabel();
  label->setTextFormat(Qt::PlainText);
  label->setText(wrapTextToWidth(text, width));
  label->setWordWrap(true);
  label->setObjectName(name);
  label->setStyleSheet(sheet);
  return label;
}

// Builds a two-level table, condition first and category second, so m["RUNNING"]["Processes"] is
// "Malicious Processes Running". A pair listed twice would keep the later message.
ComplianceMessages buildMessages() {
  struct Row {
    const char* condition;
    const char* category;
    const char* message;
  };
  static const Row rows[] = {
      {"INSTALLED", "Programs", "Malicious Applications Found Installed"},
      {"INSTALLED", "Operating System Information", "Operating System Version Mismatch"},
      {"INSTALLED", "Trust Certificate", "Risky Certificate Installed"},
      {"INSTALLED", "Client Certificate", "Risky Certificate Installed"},
      {"INSTALLED", "Device Management", "Malicious Client Certificate signed by CaCert(s)"},
      {"INSTALLED", "VPN", "VPN Installed On The System"},
      {"NOT_INSTALLED", "Programs", "Mandatory Applications Not Installed"},
      {"NOT_INSTALLED", "Operating System Information", "Operating System Version Mismatch"},
      {"NOT_INSTALLED", "Trust Certificate", "Mandatory Certificate Not Installed"},
      {"NOT_INSTALLED", "Client Certificate", "Mandatory Certificate Not Installed"},
      {"NOT_INSTALLED", "Device Management", "None of client certificate signed by CaCert(s)"},
      {"NOT_INSTALLED", "VPN", "VPN Not Installed On The System"},
      {"RUNNING", "Processes", "Malicious Processes Running"},
      {"NOT_RUNNING", "Processes", "Mandatory Processes Not Running"},
      {"LISTENING", "Ports", "Risky Ports Open"},
      {"NOT_LISTENING", "Ports", "Mandatory Ports Closed"},
      {"ENABLED", "Windows Firewall", "Windows Firewall Enabled on the System"},
      {"ENABLED", "Windows Autorun", "Windows Autorun Enabled"},
      {"ENABLED", "Windows Antivirus", "Windows Antivirus Enabled"},
      {"ENABLED", "SMB Shared", "SMB Shared Enabled"},
      {"DISABLED", "Windows Firewall", "Windows Firewall Disabled on the System"},
      {"DISABLED", "Windows Autorun", "Windows Autorun Disabled"},
      {"DISABLED", "Windows Antivirus", "Windows Antivirus Disabled"},
      {"DISABLED", "SMB Shared", "SMB Shared Disabled"},
      {"EXISTS", "Files", "File(s) Found On The System"},
      {"EXISTS", "Registry", "Registry Key Mismatch"},
      {"NOT_EXISTS", "Files", "File(s) Missing From the System"},
      {"NOT_EXISTS", "Registry", "Registry Key Mismatch"},
  };
  ComplianceMessages m;
  for (const Row& r : rows) {
    m[QLatin1String(r.condition)][QLatin1String(r.category)] = QLatin1String(r.message);
  }
  return m;
}

const ComplianceMessages kMessages = buildMessages();

}  // namespace

// The table is filled during static initialisation of this file, so initialisers of static objects
// elsewhere must not rely on it.
const ComplianceMessages& complianceMessages() { return kMessages; }

Notification::Notification(QWidget* parent) : QWidget(parent) {
  setObjectName(QStringLiteral("Notification"));
  setWindowTitle(Texts::tr("Form"));
  resize(376, 699);
  setMaximumSize(376, 699);
  setStyleSheet(QStringLiteral("color: #000; background-color: #FFF;"));
  auto* layout = new QVBoxLayout(this);
  layout->setSpacing(0);
  layout->setContentsMargins(0, 0, 0, 0);
  const auto title = pageparts::titleBar(this, Texts::tr("Notifications"),
                                         QStringLiteral("settingsLabel"), styles::kTitleBar);
  backBtn = title.back;
  layout->addWidget(title.bar, 0, Qt::AlignTop);
  layout->addWidget(pageparts::listArea(this, kListName, &violationsList), 1);
  // Taken once, after the resize above, and not updated when the window changes. Without a parent
  // the page is its own window, so 376 * 0.8 = 300.8 is cut to 300; with a parent the width of the
  // parent's window counts.
  wrapWidth_ = static_cast<int>(window()->width() * 0.8);
  connect(backBtn, &QPushButton::clicked, this, &Notification::backClicked);
}

Notification::~Notification() = default;

// The page is emptied on leaving, and mainLayout is reset so that it does not keep pointing at the
// layout of the cleared list. The next listViolations call sets it again.
void Notification::backClicked() {
  deleteWidgetTreeExcept(violationsList, kListName);
  mainLayout = nullptr;
  emit goSettings();
  emit stopSpinner();
}

// An error message takes precedence: if one is given, only that text is shown, even when the
// response holds violations. With neither an error nor a violation the page says that the list is
// empty.
void Notification::listViolations(Response KaltoResp, QString errorMessage) {
  deleteWidgetTreeExcept(violationsList, kListName);
  // Must follow the clearing and come before anything is added, because addCategoryBox and the
  // info label both put their widgets into this layout.
  mainLayout = pageparts::mainLayout(violationsList);
  const bool any = std::any_of(KaltoResp.violations.begin(), KaltoResp.violations.end(),
                               [](const auto& list) { return !list.isEmpty(); });
  if (errorMessage.isEmpty() && any) {
    for (const CategoryRow& c : kCategories) {
      addCategoryBox(listOf(KaltoResp, c.key), QLatin1String(c.title));
    }
    return;
  }
  pageparts::addInfoLabel(
      mainLayout,
      errorMessage.isEmpty() ? QStringLiteral("Violations list is empty") : errorMessage,
      QStringLiteral("info container layout"));
}

// Collects the entries of all criteria with the same condition. RUNNING with a, NOT_RUNNING with b
// and RUNNING with c become NOT_RUNNING with b, then RUNNING with a and c: conditions are sorted
// and entries keep their order. A criterion without entries creates no group and drops out.
QVector<ViolationCriterion> Notification::mergeByCondition(
    const QVector<ViolationCriterion>& list) {
  // QString's ordering compares UTF-16 code units, case-sensitively.
  std::map<QString, QVector<ViolationEntry>> groups;
  for (const ViolationCriterion& c : list) {
    for (const ViolationEntry& e : c.entries) groups[c.condition].append(e);
  }
  QVector<ViolationCriterion> merged;
  for (auto& [condition, entries] : groups) merged.append(ViolationCriterion{condition, entries});
  return merged;
}

// Takes the list by value because it may be replaced by the merged one, while the caller's
// response stays unchanged. An empty list adds nothing, not even a title.
void Notification::addCategoryBox(QVector<ViolationCriterion> list, const QString& title) {
  if (list.isEmpty()) return;
  auto* container = new QWidget();
  container->setObjectName(QStringLiteral("dpm unit container widget"));
  container->setStyleSheet(QString());
  auto* box = new QVBoxLayout();
  box->setObjectName(QStringLiteral("dpm unit container Layout"));
  box->setSpacing(0);
  box->setContentsMargins(0, 0, 0, 7);
  QLabel* titleLabel =
      wrappedLabel(title, wrapWidth_, QStringLiteral("title label"),
                   QStringLiteral("font-size: 16px; font-weight: bold; "
                                  "background-color: lightgray; padding-left: 5px;"));
  titleLabel->setFixedHeight(35);
  box->addWidget(titleLabel);
  // Heading-only categories skip the merge, as it would drop their criteria that have no entries
  // and join those with equal conditions, although each one is to be shown.
  if (!headingsOnly(title)) list = mergeByCondition(list);
  addCategoryRows(list, box, title);
  container->setLayout(box);
  // The container has no parent until now; adding it to the layout hands it over to the list
  // widget, which clears it on the next refresh.
  mainLayout->addWidget(container);
}

// Writes one line per filled field and skips empty ones: vendor V and version 1.2 give "Vendor :
// V" and "Version : 1.2".
QString Notification::attributeText(const QVector<ViolationAttribute>& attributes,
                                    const QString& category) {
  const bool os = category == QLatin1String("Operating System Information");
  QString text;
  for (const ViolationAttribute& a : attributes) {
    if (!a.vendor.isEmpty()) text += QStringLiteral("Vendor : ") + a.vendor + QLatin1Char('\n');
    if (!a.version.isEmpty()) {
      // For an operating system the version stands alone, without the "Version : " prefix.
      text += (os ? QString() : QStringLiteral("Version : ")) + a.version + QLatin1Char('\n');
    }
    if (!a.command.isEmpty()) text += QStringLiteral("Command : ") + a.command + QLatin1Char('\n');
    if (!a.condition.isEmpty()) {
      text += QStringLiteral("Condition : ") + a.condition + QLatin1Char('\n');
    }
    if (!a.protocol.isEmpty()) {
      text += QStringLiteral("Protocol : ") + a.protocol + QLatin1Char('\n');
    }
    // Key and value share a line when both are present, as in "k : v"; a single one is labelled
    // "Key : " or "Value : " instead.
    if (!a.key.isEmpty() && !a.value.isEmpty()) {
      text += a.key + QStringLiteral(" : ") + a.value;
    } else if (!a.key.isEmpty()) {
      text += QStringLiteral("Key : ") + a.key;
    } else if (!a.value.isEmpty()) {
      text += QStringLiteral("Value : ") + a.value;
    }
  }
  return text;
}

// Adds a heading for each criterion, then a name row and an optional attribute row for each entry.
// The title selects both the message and the form of the name.
void Notification::addCategoryRows(const QVector<ViolationCriterion>& list, QVBoxLayout* box,
                                   const QString& title) {
  for (const ViolationCriterion& c : list) {
    const auto byCategory = kMessages.constFind(c.condition);
    // Both levels are checked because a condition may be known but not for this category. An
    // operating system entry with MATCH finds no row and gets the heading "Condition : MATCH".
    const QString heading = byCategory != kMessages.constEnd() && byCategory->contains(title)
                                ? byCategory->value(title)
                                : QStringLiteral("Condition : ") + c.condition;
    box->addWidget(wrappedLabel(heading, wrapWidth_, QStringLiteral("condition"),
                                QStringLiteral("padding-left: 10px; padding-top: 7px; border: "
                                               "0px; font-weight: bold")));
    if (headingsOnly(title)) continue;
    for (const ViolationEntry& e : c.entries) {
      // The label starts with the entry name, which remains for conditions that the branches below
      // do not handle, such as a registry entry with neither EXISTS nor NOT_EXISTS.
      QLabel* name = wrappedLabel(kBullet + e.name, wrapWidth_, QStringLiteral("name"),
                                  QStringLiteral("padding-left: 15px; border: 0px"));
      if (title == QLatin1String("Files")) {
        // Files are identified by their path, so the path replaces the name.
        name->setText(kBullet + e.path);
      } else if (title == QLatin1String("Operating System Information")) {
        // MATCH and INSTALLED share a wording because in both cases the system found is the one
        // that should not be there; the negated pair below names the system that was expected
        // instead.
        if (c.condition == QLatin1String("MATCH") || c.condition == QLatin1String("INSTALLED")) {
          name->setText(kBullet + QStringLiteral("Unexpected Operating System found : ") + e.name);
        } else if (c.condition == QLatin1String("NOT_MATCH") ||
                   c.condition == QLatin1String("NOT_INSTALLED")) {
          name->setText(kBullet + QStringLiteral("Expected Operating System : ") + e.name);
        }
      } else if (title == QLatin1String("Registry")) {
        if (c.condition == QLatin1String("NOT_EXISTS")) {
          name->setText(kBullet + QStringLiteral("Expected Registry : ") + e.path);
        } else if (c.condition == QLatin1String("EXISTS")) {
          name->setText(kBullet + QStringLiteral("Unexpected Registry found : ") + e.path);
        }
      } else {
        name->setText(kBullet + e.name);
      }
      box->addWidget(name);
      // Entries without attributes get no second label, which would otherwise leave an empty row.
      if (!e.attributes.isEmpty()) {
        box->addWidget(wrappedLabel(attributeText(e.attributes, title), wrapWidth_,
                                    QStringLiteral("attributes"),
                                    QStringLiteral("padding-left: 40px; border: 0px;")));
      }
    }
  }
}

}  // namespace kaltoui
