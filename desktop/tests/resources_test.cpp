// The branding record and the resource bundle: every path the branding and the screens name is in
// the bundle and loads, the bundled font stands in for the style sheets' family, and each locale
// finds its catalogue.
#include <QDirIterator>
#include <QFontDatabase>
#include <QFontInfo>
#include <QIcon>
#include <QImageReader>
#include <QPixmap>
#include <QTest>
#include <QTranslator>

#include "desktop/branding.h"
#include "desktop/resources.h"
#include "desktop/tests/qtest_main.h"

using namespace kaltoui;

// The tests share no fixture beyond the bundle registered in initTestCase. Two of them check
// against each other: the icon list in everyBundledImageLoads names what must exist, and the walk
// over the bundle counts what does exist, so an image that is added, dropped or renamed shows up.
// The catalogue tests load a fresh QTranslator for each locale and ask it directly, without
// installing it, so no test changes the language of another.
class ResourcesTest : public QObject {
  Q_OBJECT

 private slots:
  // Qt Test calls this once before the first test, so the ":/" paths below are looked up only
  // after the bundle is registered.
  void initTestCase() { initResources(); }

  void colours() {
    const Branding b = builtInBranding();
    QCOMPARE(b.primaryColor, QString("#FF4698CB"));
    // The secondary colour is the primary one at alpha 0x77.
    QCOMPARE(b.secondaryColor, "#77" + b.primaryColor.mid(3));
    // QColor reads nine characters as #AARRGGBB: "#774698CB" has alpha 0x77 and keeps the primary
    // colour's red, green and blue.
    QCOMPARE(QColor(b.secondaryColor).alpha(), 0x77);
    // Repeated placeholders are all filled, and the match is case-sensitive: __PrimaryColor__
    // stays as it is.
    QCOMPARE(
        fillColors("a __primaryColor__ b __secondaryColor__ c __primaryColor__ __PrimaryColor__",
                   "P", "S"),
        QString("a P b S c P __PrimaryColor__"));
  }

  void brandingImagesLoad() {
    const Branding b = builtInBranding();
    for (const QString& path : {b.connectImagePath, b.splashImagePath}) {
      QVERIFY2(!QPixmap(path).isNull(), qPrintable(path));
    }
    QVERIFY(!QIcon(b.logoPath).isNull());
    // A QIcon made from a path can be non-null although its file cannot be read; asking for a
    // pixmap forces the load.
    QVERIFY(!QIcon(b.logoPath).pixmap(32, 32).isNull());
    // The home picture is drawn for its label's size (and twice that).
    QCOMPARE(QImageReader(b.connectImagePath).size(), b.homeImageSize * 2);
  }

  void everyBundledImageLoads() {
    const QStringList icons{"settings",
                            "goForward",
                            "goForwardNotification",
                            "settingsNotification",
                            "goBack",
                            "goBackWhite",
                            "clock",
                            "congrats",
                            "support",
                            "logOut",
                            "copyIcon",
                            "linkIcon"};
    for (const QString& name : icons) {
      const QString path = ":/images/" + name + ".png";
      QVERIFY2(!QPixmap(path).isNull(), qPrintable(path));
    }
    int images = 0;
    // The iterator descends into subfolders and reports the folders themselves too, so they are
    // skipped before the image check and the count.
    for (QDirIterator it(":/images", QDirIterator::Subdirectories); it.hasNext();) {
      const QString path = it.next();
      if (it.fileInfo().isDir()) continue;
      QVERIFY2(QImageReader(path).canRead(), qPrintable(path));
      ++images;
    }
    // The bundle must hold the listed icons and exactly three images more: 12 + 3 = 15. A new
    // image needs a new list entry or a new count here.
    QCOMPARE(images, icons.size() + 3);
  }

  void bundledFontStandsInForTheStyleSheetFamily() {
    QVERIFY(registerFonts());
    QVERIFY(QFontDatabase().families().contains(kBundledFontFamily));
    QFont styled(QString::fromLatin1(kStyleSheetFontFamily));
    // QFontInfo tells which font was really chosen, where QFont::family() would only repeat the
    // name asked for. Bold is checked apart because it is matched anew.
    QCOMPARE(QFontInfo(styled).family(), QString(kBundledFontFamily));
    styled.setBold(true);
    QCOMPARE(QFontInfo(styled).family(), QString(kBundledFontFamily));
  }

  void catalogues_data() {
    QTest::addColumn<QString>("locale");
    QTest::addColumn<bool>("found");
    QTest::addColumn<QString>("settings");
    QTest::newRow("en_US") << "en_US" << true << "Settings";
    QTest::newRow("es_ES") << "es_ES" << true << "Configuración";
    QTest::newRow("es_MX, shortened") << "es_MX" << true << "Configuración";
    QTest::newRow("pt_BR") << "pt_BR" << true << "Configurações";
    QTest::newRow("tr_TR") << "tr_TR" << true << "Ayarlar";
    QTest::newRow("ko_KR") << "ko_KR" << true << "설정";
    // A locale without a catalogue: loading reports false and the screens keep the English source
    // text.
    QTest::newRow("de_DE") << "de_DE" << false << "Settings";
  }
  void catalogues() {
    QFETCH(QString, locale);
    QFETCH(bool, found);
    QFETCH(QString, settings);
    QTranslator t;
    QCOMPARE(loadCatalogue(t, QLocale(locale)), found);
    const QString text = t.translate("MainWindow", "Settings");
    // translate() returns an empty string when it has no entry, which stands for the source text
    // here.
    QCOMPARE(text.isEmpty() ? QStringLiteral("Settings") : text, settings);
  }

  // Texts that every catalogue but the English one translates, so that none of these comes out
  // half in English: the pieces of the network-access notices and the questions' Yes and No.
  void translatedEverywhere_data() {
    QTest::addColumn<QString>("context");
    QTest::addColumn<QString>("source");
    // The pieces are joined around an address, so their leading and trailing blanks belong to the
    // lookup key; a piece without them would not be found.
    for (const char* source : {"Access to the network address ", " has been blocked.",
                               "Internet Access will be blocked at ", ".",
                               "Access to network address ", " will be blocked at "}) {
      QTest::addRow("MainWindow: %s", source) << "MainWindow" << source;
    }
    for (const char* source : {"Yes", "No"}) {
      QTest::addRow("Settings: %s", source) << "Settings" << source;
    }
    QTest::addRow("AuthEmail: the form's text")
        << "AuthEmail"
        << "Sign in using your COMPANY NAME email address to access the enterprise network from "
           "this endpoint";
  }
  void translatedEverywhere() {
    QFETCH(QString, context);
    QFETCH(QString, source);
    for (const char* locale : {"es_ES", "pt_BR", "tr_TR", "ko_KR"}) {
      QTranslator t;
      QVERIFY(loadCatalogue(t, QLocale(locale)));
      // The locale is the failure message; the row's name already tells the text.
      QVERIFY2(!t.translate(qPrintable(context), qPrintable(source)).isEmpty(), locale);
    }
  }
};

ZELT_QTEST_MAIN(ResourcesTest)
#include "resources_test.moc"
