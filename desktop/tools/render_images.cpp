// Renders one SVG source into a PNG or ICO file of a given size (the format follows the output's
// extension). The images of the tray application are drawn by hand as SVG and rendered with this
// tool once; the results are committed, so that building needs no image tools.
//
//   kaltoui_render_images SOURCE.svg OUTPUT.(png|ico) WIDTH HEIGHT [FONT.ttf ...]
#include <QFontDatabase>
#include <QGuiApplication>
#include <QImage>
#include <QImageWriter>
#include <QPainter>
#include <QSvgRenderer>
#include <cstdio>

int main(int argc, char** argv) {
  QGuiApplication app(argc, argv);
  const QStringList args = app.arguments();
  if (args.size() < 5) {
    std::fprintf(stderr, "usage: %s SOURCE.svg OUTPUT WIDTH HEIGHT [FONT.ttf ...]\n", argv[0]);
    return 2;
  }
  for (int i = 5; i < args.size(); ++i) {
    if (QFontDatabase::addApplicationFont(args[i]) < 0) {
      std::fprintf(stderr, "cannot load font %s\n", qPrintable(args[i]));
      return 1;
    }
  }
  QSvgRenderer svg(args[1]);
  if (!svg.isValid()) {
    std::fprintf(stderr, "cannot read %s\n", qPrintable(args[1]));
    return 1;
  }
  QImage image(args[3].toInt(), args[4].toInt(), QImage::Format_ARGB32_Premultiplied);
  image.fill(Qt::transparent);
  {
    QPainter p(&image);
    p.setRenderHint(QPainter::Antialiasing);
    p.setRenderHint(QPainter::SmoothPixmapTransform);
    svg.render(&p);
  }
  QImageWriter writer(args[2]);
  if (!writer.write(image.convertToFormat(QImage::Format_ARGB32))) {
    std::fprintf(stderr, "cannot write %s: %s\n", qPrintable(args[2]),
                 qPrintable(writer.errorString()));
    return 1;
  }
  return 0;
}
