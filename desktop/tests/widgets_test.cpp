// The busy spinner's geometry, step and fading, and the widget helpers.
#include <QFontMetrics>
#include <QHBoxLayout>
#include <QLabel>
#include <QLineEdit>
#include <QPlainTextEdit>
#include <QPointer>
#include <QTest>

#include "desktop/tests/qtest_main.h"
#include "desktop/widgets/waitingspinnerwidget.h"
#include "desktop/widgets/widgetutils.h"

using namespace kaltoui;

// Pins the spinner's behaviour by driving it by hand: the tests call start(), rotate() and stop()
// directly and read back position, lead bar and parent state, with no event loop turning in
// between. Bar colours are checked first as plain arithmetic on barColor() and then as pixels of a
// grabbed image. The helper tests build small widget trees, run one helper on them and look at
// what survived, what was drawn or what text came back. Each test makes its own widgets, so the
// tests share no state and may run in any order.
class WidgetsTest : public QObject {
  Q_OBJECT

 private slots:
  void spinnerGeometryAndStep() {
    QWidget page;
    page.resize(376, 600);
    WaitingSpinnerWidget spinner(&page, true, true);
    QCOMPARE(spinner.size(), QSize(40, 40));
    QCOMPARE(spinner.stepInterval(), 31);
    // The page is never shown, so isVisible() would be false even for a started spinner;
    // isHidden() tells the spinner's own state apart from the page's.
    QVERIFY(spinner.isHidden());
    QVERIFY(!spinner.isSpinning());

    spinner.start();
    // The spinner is centred when it starts: (376 / 2 - 20, 600 / 2 - 20) is (168, 280), the top
    // left corner of a 40 pixel square in the middle of the page.
    QCOMPARE(spinner.pos(), QPoint(376 / 2 - 20, 600 / 2 - 20));
    QVERIFY(spinner.isSpinning());
    QVERIFY(!page.isEnabled());
    spinner.rotate();
    spinner.rotate();
    spinner.start();  // a second start does not restart the counter
    QCOMPARE(spinner.currentLead(), 2);
    for (int i = 0; i < 18; ++i) spinner.rotate();
    QCOMPARE(spinner.currentLead(), 0);  // 20 bars: back to the first
    // Moves the lead to 1 first; otherwise the zero after stop() would not prove that stop()
    // resets it.
    spinner.rotate();
    spinner.stop();
    QCOMPARE(spinner.currentLead(), 0);
    QVERIFY(spinner.isHidden());
    QVERIFY(page.isEnabled());
  }

  void spinnerLeavesParentAloneWithoutTheFlag() {
    QWidget page;
    WaitingSpinnerWidget spinner(&page, false, false);
    spinner.move(3, 4);
    spinner.start();
    QVERIFY(page.isEnabled());
    QCOMPARE(spinner.pos(), QPoint(3, 4));
    spinner.stop();
  }

  void barFading_data() {
    QTest::addColumn<int>("distance");
    QTest::addColumn<double>("alpha");
    // The minimum opacity is given to barColor() as a percentage, so pi becomes an alpha of about
    // 0.0314.
    const double minAlpha = 3.141592653589793 / 100;
    // The trail covers ceil(15.2) = 16 bars, and dividing by one more keeps the last of them above
    // the minimum: step is about 0.057, so bar 16 has 0.088 and bar 17 drops to 0.031.
    const double step = (1.0 - minAlpha) / 17;  // trail of 16 bars: ceil(19 * 0.8)
    QTest::newRow("lead") << 0 << 1.0;
    QTest::newRow("1") << 1 << 1.0 - step;
    QTest::newRow("8") << 8 << 1.0 - 8 * step;
    QTest::newRow("16, last of the trail") << 16 << 1.0 - 16 * step;
    QTest::newRow("17") << 17 << minAlpha;
    QTest::newRow("19") << 19 << minAlpha;
  }
  void barFading() {
    QFETCH(int, distance);
    QFETCH(double, alpha);
    const QColor c = WaitingSpinnerWidget::barColor(distance, 20, 80.0, 3.141592653589793,
                                                    QColor(0x46, 0x98, 0xCB));
    // QColor keeps 16 bits per channel.
    QVERIFY2(qAbs(c.alphaF() - alpha) < 1.0 / 65535 + 1e-9,
             qPrintable(QString("alpha %1, want %2").arg(c.alphaF()).arg(alpha)));
    // Fading may change the alpha only; red, green and blue must come back as they went in.
    QCOMPARE(c.rgb() & 0xFFFFFF, QColor(0x46, 0x98, 0xCB).rgb() & 0xFFFFFF);
  }

  // The fade runs from the colour's own alpha, not from 1.0: at distance 1 it is 0.5 - 0.4686 /
  // 17, about 0.472. The lead bar keeps the colour unchanged.
  void barFadingStartsFromTheLineOpacity() {
    QColor half(10, 20, 30);
    half.setAlphaF(0.5);
    const double minAlpha = 0.0314159;
    const QColor c = WaitingSpinnerWidget::barColor(1, 20, 80.0, 3.14159, half);
    QVERIFY(qAbs(c.alphaF() - (0.5 - (0.5 - minAlpha) / 17)) < 1e-4);
    QCOMPARE(WaitingSpinnerWidget::barColor(0, 20, 80.0, 3.14159, half), half);
  }

  void spinnerPaints() {
    QWidget page;
    page.resize(100, 100);
    WaitingSpinnerWidget spinner(&page, true, false);
    spinner.setColor(QColor("#FF4698CB"));
    spinner.setBackgroundColor(QColor("#BBFFFFFF"));
    spinner.start();
    const QImage image = spinner.grab().toImage();
    // The lead bar lies right of the centre (angle 0), 10 to 20 pixels out.
    const QColor lead = image.pixelColor(35, 20);
    // The line colour has 203 blue against 70 red, a lead of 133, so a margin of 60 leaves room
    // for blending while plain grey fails.
    QVERIFY2(lead.blue() > lead.red() + 60, qPrintable(lead.name(QColor::HexArgb)));
    // The hole in the middle shows only the white veil over the page, untinted.
    const QColor hole = image.pixelColor(20, 20);
    QVERIFY2(hole.red() == hole.green() && hole.green() == hole.blue() && hole.red() > 0xF0,
             qPrintable(hole.name()));
  }

  void deleteTreeKeepsTheNamedContainer() {
    QWidget container;
    container.setObjectName("list");
    auto* layout = new QVBoxLayout(&container);
    // These guards are reassigned for each row and end up watching the last one; the empty child
    // list covers the other two.
    QPointer<QWidget> row;
    QPointer<QLabel> label;
    for (int i = 0; i < 3; ++i) {
      row = new QWidget(&container);
      new QHBoxLayout(row);
      label = new QLabel("x", row);
      row->layout()->addWidget(label);
      layout->addWidget(row);
    }
    QPointer<QLayout> layoutGuard = layout;
    deleteWidgetTreeExcept(&container, "list");
    // Checked without returning to the event loop, so the helper has to delete at once;
    // deleteLater() would fail here.
    QVERIFY(container.children().isEmpty());
    QVERIFY(row.isNull());
    QVERIFY(label.isNull());
    QVERIFY(layoutGuard.isNull());
  }

  // A widget outside the exception still has to stay if a descendant carries the excepted name,
  // since deleting the row would take its child with it. The unnamed sibling goes.
  void deleteTreeKeepsParentsOfANamedChild() {
    QWidget container;
    container.setObjectName("list");
    auto* row = new QWidget(&container);
    auto* keep = new QLabel(row);
    keep->setObjectName("list");
    QPointer<QLabel> gone = new QLabel(row);
    QPointer<QWidget> rowGuard = row;
    deleteWidgetTreeExcept(&container, "list");
    QVERIFY(gone.isNull());
    QVERIFY(!rowGuard.isNull());
    QCOMPARE(row->children().size(), 1);
  }

  // Under a page whose style sheet sets the text colour, a placeholder is drawn grey, typed text
  // still black.
  void placeholderIsDimmedUnderAPageStyleSheet() {
    QWidget page;
    page.setStyleSheet("background-color: #FFF; color: #000; font: 14px;");
    auto* layout = new QHBoxLayout(&page);
    auto* line = new QLineEdit(&page);
    line->setPlaceholderText("CODE");
    auto* text = new QPlainTextEdit(&page);
    text->setPlaceholderText("Type your message here");
    layout->addWidget(line);
    layout->addWidget(text);
    // Neither takes the focus: a text cursor is drawn black.
    line->setFocusPolicy(Qt::NoFocus);
    text->setFocusPolicy(Qt::NoFocus);
    // The darkest grey level drawn in `w`.
    const auto darkest = [](QWidget* w) {
      const QImage img = w->grab().toImage();
      int min = 255;
      // Four pixels are skipped on every side so that a dark frame does not count as text.
      for (int y = 4; y < img.height() - 4; ++y) {
        for (int x = 4; x < img.width() - 4; ++x) min = std::min(min, qGray(img.pixel(x, y)));
      }
      return min;
    };
    dimPlaceholder(line);
    dimPlaceholder(text);
    page.resize(400, 120);
    page.show();
    QVERIFY(QTest::qWaitForWindowExposed(&page));
    QVERIFY2(darkest(line) >= 0x60, qPrintable(QString::number(darkest(line))));
    QVERIFY2(darkest(text) >= 0x60, qPrintable(QString::number(darkest(text))));
    // A style sheet set afterwards does not undo it.
    page.setStyleSheet("background-color: #FFF; color: #000; font: 15px;");
    QVERIFY2(darkest(line) >= 0x60, qPrintable(QString::number(darkest(line))));
    line->setText("CODE");
    // Shows that dimming leaves typed text alone, and also that darkest() really finds glyphs: a
    // blank grab would pass the checks above.
    QVERIFY(darkest(line) < 0x40);
  }

  void wrapping() {
    // The expected break below is measured with a label's default font, so it holds only while the
    // helper measures the same way.
    const QFontMetrics m(QLabel().font());
    const QString noSpaces(60, QLatin1Char('W'));
    const QString wrapped = wrapTextToWidth(noSpaces, 100);
    QVERIFY(wrapped.contains(' '));
    QCOMPARE(QString(wrapped).remove(' '), noSpaces);
    // No piece between inserted spaces runs past the width by more than one character.
    for (const QString& piece : wrapped.split(' ', Qt::SkipEmptyParts)) {
      QVERIFY(m.horizontalAdvance(piece) <= 100 + m.horizontalAdvance('W'));
    }
    // A space is put in exactly where the running width first passes 100 pixels.
    int first = 0;
    // Counts the letter that crosses the limit too. With a W 12 pixels wide, eight make 96 and the
    // ninth 108, so first is 9 and the space stands behind the ninth letter.
    int width = 0;
    while (width <= 100) width += m.horizontalAdvance(noSpaces[first++]);
    QCOMPARE(wrapped.indexOf(' '), first);

    // Text that already offers breaks at its spaces comes back unchanged, even where the whole
    // line is wider than the limit.
    const QString words = QStringLiteral("ab cd ef gh ij kl mn op qr st uv wx yz");
    QCOMPARE(wrapTextToWidth(words, 60), words);
    QCOMPARE(wrapTextToWidth(QStringLiteral("short"), 200), QStringLiteral("short"));
  }
};

ZELT_QTEST_MAIN(WidgetsTest)
#include "widgets_test.moc"
