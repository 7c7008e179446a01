/*
 * Lists the gateways of a result as radio buttons and sends the chosen one as the preferred
 * gateway. `listPags` rebuilds the list, giving each button an id that counts up from 0; `idMap`
 * leads from that id to the gateway's id, and `shownEntries` from there to its type.
 * `pagChangeEvent` enables Apply only while the choice differs from the one the list opened with.
 * Apply and back both empty the list, so a new `listPags` call is needed before the page is useful
 * again.
 */
#include "desktop/screens/pagselection.h"

#include <QButtonGroup>
#include <QCoreApplication>
#include <QHBoxLayout>
#include <QLabel>
#include <QPushButton>
#include <QRadioButton>
#include <QScrollArea>
#include <QVBoxLayout>

#include "desktop/branding.h"
#include "desktop/link/kaltointf.h"
#include "desktop/screens/pageparts.h"
#include "desktop/styles.h"
#include "desktop/widgets/widgetutils.h"

namespace kaltoui {

namespace {

// The translation context is the plain class name, as in the catalogues; the tr() of a class
// in namespace kaltoui would use "kaltoui::PagSelection".
struct Texts {
  Q_DECLARE_TR_FUNCTIONS(PagSelection)
};

const QString kListName = QStringLiteral("pag list");

// `primary` fills the main colour placeholder, which lets Apply and Cancel share one sheet with
// different colours; the disabled state has the secondary colour in both.
QString fillButtonColors(const QString& primary) {
  return fillColors(QStringLiteral("QPushButton {background-color: __primaryColor__; color: #FFF;; "
                                   "border:0px;font: 75 14pt \"Ubuntu\"; font-weight:bold; "
                                   "border-radius: 5px;}QPushButton:disabled "
                                   "{background-color:__secondaryColor__;}"),
                    primary, branding().secondaryColor);
}

}  // namespace

PagSelection::PagSelection(QWidget* parent) : QWidget(parent) {
  setObjectName(QStringLiteral("PagSelection"));
  setWindowTitle(Texts::tr("Form"));
  resize(376, 699);
  setMaximumSize(376, 699);
  setStyleSheet(styles::kPage);
  auto* layout = new QVBoxLayout(this);
  layout->setSpacing(0);
  layout->setContentsMargins(0, 0, 0, 0);
  const auto title = pageparts::titleBar(this, Texts::tr("Preference"),
                                         QStringLiteral("settingsLabel"), styles::kTitleBar);
  backBtn = title.back;
  layout->addWidget(title.bar);
  layout->addWidget(pageparts::listArea(this, kListName, &pagList), 1);

  auto* bottom = new QWidget(this);
  bottom->setObjectName(QStringLiteral("bottomBar"));
  bottom->setMinimumHeight(70);
  bottom->setMaximumWidth(376);
  bottom->setAttribute(Qt::WA_StyledBackground);
  bottom->setStyleSheet(QStringLiteral("#bottomBar{border-top: 2px solid #A7A9AC;}"));
  auto* bottomLayout = new QHBoxLayout(bottom);
  bottomLayout->setSpacing(10);
  bottomLayout->setContentsMargins(40, 6, 40, 6);
  applyBtn = new QPushButton(Texts::tr("Apply"), bottom);
  applyBtn->setObjectName(QStringLiteral("applyButton"));
  cancelBtn = new QPushButton(Texts::tr("Cancel"), bottom);
  cancelBtn->setObjectName(QStringLiteral("cancelButton"));
  for (QPushButton* b : {applyBtn, cancelBtn}) {
    b->setMinimumSize(101, 36);
    b->setMaximumHeight(40);
    bottomLayout->addWidget(b);
  }
  applyBtn->setStyleSheet(fillButtonColors(branding().primaryColor));
  cancelBtn->setStyleSheet(fillButtonColors(branding().alternateButtonColor));
  layout->addWidget(bottom);

  // Computed once from the page's own width: the settings screen builds it without a parent.
  wrapWidth_ = static_cast<int>(window()->width() * 0.65);
  // Each radio button sits in a container of its own, so Qt's exclusion among siblings would not
  // reach the others. The group makes them exclusive across containers.
  group = new QButtonGroup(this);

  connect(backBtn, &QPushButton::clicked, this, &PagSelection::goBack);
  connect(cancelBtn, &QPushButton::clicked, this, &PagSelection::goBack);
  connect(applyBtn, &QPushButton::clicked, this, &PagSelection::applyPag);
  // `idClicked` comes from clicks and not from `setChecked`, so preselecting a button while the
  // list is built does not run the slot.
  connect(group, &QButtonGroup::idClicked, this, &PagSelection::pagChangeEvent);
  connect(this, &PagSelection::setPrefPag, kaltointf::getInstance(), &kaltointf::setPrefPag);
}

PagSelection::~PagSelection() = default;

// Leaves without sending anything; a choice that was not applied is dropped with the list.
void PagSelection::goBack() {
  clearList();
  emit goSettings();
  emit stopSpinner();
}

// Ids restart at 0 for the next list, so the buttons, `idMap`, `shownEntries` and the initial id
// have to be reset together; a leftover entry would tie a new button to an old gateway. The list
// stays hidden and disabled until `listPags` shows it again.
void PagSelection::clearList() {
  pagList->hide();
  pagList->setEnabled(false);
  deleteWidgetTreeExcept(pagList, kListName);
  mainLayout = nullptr;
  idMap.clear();
  nextButtonId = 0;
  initialCheckedId = -1;
  shownEntries.clear();
}

// `pag` is the current preference, whose button is checked in advance. A non-empty `message` takes
// precedence, even if the result also carries gateways.
void PagSelection::listPags(Response response, PAG pag, QString message) {
  clearList();
  applyBtn->setEnabled(false);
  mainLayout = pageparts::mainLayout(pagList);
  pagList->setStyleSheet(QStringLiteral("padding: 15px;"));
  if (response.pags.isEmpty() || !message.isEmpty()) {
    pageparts::addInfoLabel(mainLayout,
                            message.isEmpty() ? Texts::tr("No Gateways available") : message,
                            QStringLiteral("info container"));
  } else {
    const QString flavour = branding().buildFlavour;
    for (const PAGEntry& entry : response.pags) {
      const bool preferred = entry.id == pag.id;
      // An entry needs a name unless the flavour is `kZeltFlavour`, and a city or country unless
      // it is "trvl". So an entry with a name but neither city nor country is listed under "trvl"
      // only.
      if (flavour != QLatin1String(kZeltFlavour) && entry.name.isEmpty()) continue;
      if (flavour != QLatin1String("trvl") && entry.city.isEmpty() && entry.country.isEmpty()) {
        continue;
      }
      addGatewayButton(entry, preferred);
      shownEntries.append(entry);
    }
    // Read after the loop, once the preferred button is checked. If no listed entry matches,
    // `checkedId` gives -1, which no button has, so any first choice enables Apply.
    initialCheckedId = pag.id.isEmpty() ? -1 : group->checkedId();
  }
  pagList->show();
  pagList->setEnabled(true);
}

// The label is either the place or the name. City "Paris", replica 2 and country "France" give
// "Paris 2, France"; with replica 0 the number is left out. The name form adds the location on a
// second line if there is one. Both are wrapped to `wrapWidth_`, which is 376 * 0.65 = 244 for a
// page built without a parent.
void PagSelection::addGatewayButton(const PAGEntry& entry, bool checked) {
  QString text;
  bool locationLine = false;
  if (isZeltFlavour() && !entry.city.isEmpty() && !entry.country.isEmpty()) {
    text = entry.city;
    if (entry.replicaNumber != 0) text += QLatin1Char(' ') + QString::number(entry.replicaNumber);
    text += QStringLiteral(", ") + entry.country;
  } else {
    text = entry.name;
    locationLine = !entry.location.isEmpty();
  }
  auto* container = new QWidget();
  container->setObjectName(QStringLiteral("button container widget"));
  container->setStyleSheet(QString());
  auto* inner = new QVBoxLayout();
  inner->setObjectName(QStringLiteral("button container"));
  inner->setSpacing(0);
  // The status changes only the colours; a gateway with another status can still be selected.
  const bool active = entry.status == 1;
  const QString colour = active ? branding().primaryColor : branding().secondaryColor;
  // A radio button shows its text as plain text: the agent's names are never markup.
  auto* button = new QRadioButton(literalButtonText(wrapTextToWidth(text, wrapWidth_)));
  button->setObjectName(QStringLiteral("button"));
  button->setStyleSheet(QStringLiteral("font-weight: bold; color: ") + colour + QLatin1Char(';'));
  inner->addWidget(button);
  if (locationLine) {
    auto* location = new QLabel();
    location->setTextFormat(Qt::PlainText);
    location->setText(wrapTextToWidth(entry.location, wrapWidth_));
    location->setWordWrap(true);
    location->setObjectName(QStringLiteral("location label"));
    location->setStyleSheet(active ? QStringLiteral("padding-left: 50px; color: #000;")
                                   : QStringLiteral("padding-left: 50px; color: ") + colour +
                                         QLatin1Char(';'));
    inner->addWidget(location);
  }
  inner->setAlignment(Qt::AlignTop);
  // The button joins the group before it is checked, so exclusivity applies: if two entries carry
  // the preferred id, the later one ends up checked.
  group->addButton(button, nextButtonId);
  idMap.insert(nextButtonId, entry.id);
  ++nextButtonId;
  if (checked) button->setChecked(true);
  // Installing the layout makes the container the parent of the button and the location label, so
  // they are deleted with it.
  container->setLayout(inner);
  mainLayout->addWidget(container);
}

void PagSelection::applyPag() {
  // With no button checked nothing is sent, even if some entry's id happens to be empty.
  const auto found = idMap.constFind(group->checkedId());
  const QString id = found == idMap.constEnd() ? QString() : *found;
  // Looks the entry up again because the preference needs its type too, which `idMap` does not
  // hold. The first entry with the id is sent.
  for (const PAGEntry& entry : shownEntries) {
    if (found == idMap.constEnd()) break;
    if (entry.id == id) {
      emit setPrefPag(PAG{entry.id, entry.type});
      break;
    }
  }
  // Must follow the lookup, since it empties both `idMap` and `shownEntries`. The page is left
  // even if nothing was sent.
  clearList();
  emit goMainWin();
}

// Compares with the opening choice, so going back to it disables Apply again: if the list opened
// with button 2, clicking 0 enables it and clicking 2 disables it.
void PagSelection::pagChangeEvent(int) {
  applyBtn->setEnabled(group->checkedId() != initialCheckedId);
}

}  // namespace kaltoui
