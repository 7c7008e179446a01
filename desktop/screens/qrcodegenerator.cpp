/*
 * Encodes a text as a QR code and draws it by way of an SVG document. generateQr prepares a white
 * image, has toSvgString write the dark modules as unit squares, and lets the SVG renderer scale
 * them to the requested pixel size. No state is kept between calls.
 */
#include "desktop/screens/qrcodegenerator.h"

#include <QPainter>
#include <QSvgRenderer>
#include <limits>
#include <stdexcept>

namespace kaltoui {

QImage QrCodeGenerator::generateQr(const QString& text, quint16 size, quint16 border,
                                   qrcodegen::QrCode::Ecc ecc) {
  QImage image(size, size, QImage::Format_Mono);
  // In the 1-bit format a pixel is an index into this table, so fill(0) means white. That is also
  // what remains when the encoder throws.
  image.setColorTable({qRgb(255, 255, 255), qRgb(0, 0, 0)});
  image.fill(0);
  const QByteArray utf8 = text.toUtf8();
  try {
    const qrcodegen::QrCode code = qrcodegen::QrCode::encodeText(utf8.constData(), ecc);
    QSvgRenderer renderer(toSvgString(code, border).toUtf8());
    QPainter painter(&image);
    renderer.render(&painter);
  } catch (const qrcodegen::data_too_long& e) {
    qWarning("QR code: the text does not fit a QR code (%d bytes): %s", utf8.size(), e.what());
  }
  return image;
}

QString QrCodeGenerator::toSvgString(const qrcodegen::QrCode& code, quint16 border) {
  const int n = code.getSize();
  // The subtraction stands on the right so that the check itself cannot overflow.
  if (border * 2 > std::numeric_limits<int>::max() - n) return QString();
  const int w = n + border * 2;
  QString s;
  s += QStringLiteral("<?xml version=\"1.0\" encoding=\"UTF-8\"?>\n");
  s += QStringLiteral(
      "<!DOCTYPE svg PUBLIC \"-//W3C//DTD SVG 1.1//EN\" "
      "\"http://www.w3.org/Graphics/SVG/1.1/DTD/svg11.dtd\">\n");
  s += QStringLiteral(
           "<svg xmlns=\"http://www.w3.org/2000/svg\" version=\"1.1\" viewBox=\"0 0 %1 %1\" "
           "stroke=\"none\">\n")
           .arg(w);
  s += QStringLiteral("\t<rect width=\"100%\" height=\"100%\" fill=\"#FFFFFF\"/>\n");
  s += QStringLiteral("\t<path d=\"");
  for (int y = 0; y < n; ++y) {
    for (int x = 0; x < n; ++x) {
      if (!code.getModule(x, y)) continue;
      if (x != 0 || y != 0) s += QLatin1Char(' ');
      // The border shifts the coordinates: with border 2, module (0,0) becomes "M2,2h1v1h-1z".
      s += QStringLiteral("M%1,%2h1v1h-1z").arg(x + border).arg(y + border);
    }
  }
  s += QStringLiteral("\" fill=\"#000000\"/>\n");
  s += QStringLiteral("</svg>\n");
  return s;
}

}  // namespace kaltoui
