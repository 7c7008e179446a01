/*
 * Fills the peer page from the agent's answers. An answer empties the list and then builds either
 * a single info label or a row per peer. The row buttons share a signal mapper that turns a click
 * into the row's index, and copyButtonClicked looks that index up in peerEntries to find the
 * address. Going back removes the widgets but keeps the map, so the indexes have meaning only
 * together with the rows of the latest list.
 */
#include "desktop/screens/peerdevices.h"

#include <QApplication>
#include <QClipboard>
#include <QCoreApplication>
#include <QHBoxLayout>
#include <QIcon>
#include <QLabel>
#include <QPainter>
#include <QPushButton>
#include <QScrollArea>
#include <QSignalMapper>
#include <QVBoxLayout>

#include "desktop/branding.h"
#include "desktop/screens/pageparts.h"
#include "desktop/widgets/widgetutils.h"

namespace kaltoui {

namespace {

// The translation context is the plain class name, as in the catalogues; the tr() of a class
// in namespace kaltoui would use "kaltoui::PeerDevices".
struct Texts {
  Q_DECLARE_TR_FUNCTIONS(PeerDevices)
};

// Passed both to listArea, which creates the list, and to deleteWidgetTreeExcept, which empties
// it. The two calls must use the same name.
const QString kListName = QStringLiteral("peer list");

// Names and addresses come from outside, and a QLabel guesses the format by default. With plain
// text set, a device named "<b>x</b>" shows exactly those characters. The label has no parent
// until a layout takes it.
QLabel* plainLabel(const QString& text, const QString& name, const QString& sheet) {
  auto* label = new QLabel();
  label->setTextFormat(Qt::PlainText);
  label->setText(text);
  label->setObjectName(name);
  label->setStyleSheet(sheet);
  return label;
}

}  // namespace

PeerDevices::PeerDevices(QWidget* parent) : QWidget(parent) {
  setObjectName(QStringLiteral("PeerDevices"));
  setWindowTitle(Texts::tr("Form"));
  resize(376, 699);
  setMinimumWidth(1);
  setMaximumSize(376, 699);
  setStyleSheet(QStringLiteral("color: #000; background-color: #FFF;"));
  auto* layout = new QVBoxLayout(this);
  layout->setSpacing(0);
  layout->setContentsMargins(0, 0, 0, 0);
  const auto title =
      pageparts::titleBar(this, Texts::tr("Peer Devices"), QStringLiteral("titleLabel"),
                          QStringLiteral("background-color: __primaryColor__; color: #FFF;"));
  backBtn = title.back;
  layout->addWidget(title.bar);
  layout->addWidget(pageparts::listArea(this, kListName, &peerList), 1);
  peerList->setStyleSheet(QStringLiteral("padding-left: 5px;"));

  // The icon keeps its shape and takes the primary colour.
  copyIcon = QPixmap(QStringLiteral(":/images/copyIcon.png"));
  {
    // SourceIn multiplies the colour by the alpha already in the icon: a transparent pixel stays
    // transparent, an opaque one becomes the full primary colour. The inner block ends the painter
    // before the pixmap is used elsewhere, since a pixmap should not be copied while it is being
    // painted on.
    QPainter painter(&copyIcon);
    painter.setCompositionMode(QPainter::CompositionMode_SourceIn);
    painter.fillRect(copyIcon.rect(), QColor(branding().primaryColor));
  }
  connect(backBtn, &QPushButton::clicked, this, &PeerDevices::backButtonClicked);
}

PeerDevices::~PeerDevices() = default;

// The user may leave before the answer has come, so the spinner that was started when the page
// opened is stopped here too. listLayout is reset along with the rows; listPeers assigns a new one
// before using it.
void PeerDevices::backButtonClicked() {
  deleteWidgetTreeExcept(peerList, kListName);
  listLayout = nullptr;
  emit goSettings();
  emit stopSpinner();
}

// An error takes precedence over the list: three peers together with the message "timeout" give
// one label reading "timeout" and no rows. Without a message, an empty list gets the default text.
void PeerDevices::listPeers(Response response, QString errorMessage) {
  deleteWidgetTreeExcept(peerList, kListName);
  listLayout = pageparts::mainLayout(peerList);
  const QString message =
      errorMessage.isEmpty() ? QStringLiteral("Peer list is empty") : errorMessage;
  if (response.peers.isEmpty() || !errorMessage.isEmpty()) {
    pageparts::addInfoLabel(listLayout, message, QStringLiteral("info container layout"));
    return;
  }
  // A new mapper per list drops the old buttons' mappings and has one connection to
  // copyButtonClicked. Connecting a kept mapper again for each list would run the slot several
  // times per click. Before the first list the pointer is null, and deleting null does nothing.
  delete copyMapper;
  copyMapper = new QSignalMapper(this);
  for (int i = 0; i < response.peers.size(); ++i) {
    const PeerEntry& p = response.peers[i];
    addPeerRow(p.caname, p.drname, p.addr, listLayout, i, copyMapper);
  }
  connect(copyMapper, &QSignalMapper::mappedInt, this, &PeerDevices::copyButtonClicked);
}

void PeerDevices::addPeerRow(const QString& caname, const QString& drname, const QString& addr,
                             QVBoxLayout* layout, int index, QSignalMapper* mapper) {
  auto* info = new QWidget();
  info->setObjectName(QStringLiteral("peer info container widget"));
  auto* infoLayout = new QVBoxLayout(info);
  infoLayout->setObjectName(QStringLiteral("peer info container"));
  QLabel* cloudName = plainLabel(
      caname.trimmed(), QStringLiteral("cloud Assigned Name"),
      QStringLiteral("color: ") + branding().primaryColor + QStringLiteral("; font-size: 18px;"));
  cloudName->setWordWrap(true);
  QLabel* reported = plainLabel(drname.trimmed(), QStringLiteral("device Reported Name"),
                                QStringLiteral("color: #000; font-size: 12px;"));
  reported->setWordWrap(true);
  infoLayout->addWidget(cloudName);
  infoLayout->addWidget(reported);

  auto* copy = new QWidget();
  copy->setObjectName(QStringLiteral("copy Button container widget"));
  auto* copyLayout = new QHBoxLayout(copy);
  copyLayout->setObjectName(QStringLiteral("copy button container"));
  QLabel* address = plainLabel(addr.trimmed(), QStringLiteral("address"),
                               QStringLiteral("color: #000; font-size: 12px;"));
  address->setAlignment(Qt::AlignBottom);
  // Maximum lets the label shrink but not grow past its size hint, so spare width does not open up
  // inside the address label.
  QSizePolicy policy(QSizePolicy::Maximum, QSizePolicy::Preferred);
  policy.setHorizontalStretch(2);
  address->setSizePolicy(policy);
  auto* button = new QPushButton();
  button->setObjectName(QStringLiteral("copy button"));
  button->setIcon(QIcon(copyIcon));
  button->setIconSize(QSize(18, 18));
  button->setFixedSize(24, 24);
  button->setStyleSheet(
      QStringLiteral("QPushButton{border: 0px;}QPushButton:pressed{background-color:lightgray;}"));
  copyLayout->addWidget(address);
  copyLayout->addWidget(button);

  // Entries left from a longer list do no harm: after five rows and then two, indexes 2 to 4 still
  // hold old peers, but no button of the new mapper leads to them.
  peerEntries.insert(index, PeerEntry{caname, drname, addr});
  // The overload without arguments finds the index from the signal's sender, so the button itself
  // must be both the connected object and the one given to setMapping.
  connect(button, &QPushButton::clicked, mapper, qOverload<>(&QSignalMapper::map));
  mapper->setMapping(button, index);

  auto* row = new QWidget();
  row->setObjectName(QStringLiteral("device ContainerWidget"));
  auto* rowLayout = new QHBoxLayout(row);
  rowLayout->setObjectName(QStringLiteral("device Container"));
  rowLayout->addWidget(info);
  rowLayout->addWidget(copy);
  layout->addWidget(row);
}

// An index that is not in the map yields a default-constructed entry instead of failing.
void PeerDevices::copyButtonClicked(int index) {
  QApplication::clipboard()->setText(peerEntries.value(index).addr, QClipboard::Clipboard);
}

}  // namespace kaltoui
