// Turns a text into a QR-code image: the text's UTF-8 bytes are encoded with the qrcodegen
// library, written as an SVG 1.1 document and rendered onto a 1-bit image.
#pragma once

#include <QImage>
#include <QObject>
#include <QString>

#include <qrcodegen.hpp>

namespace kaltoui {

class QrCodeGenerator : public QObject {
 public:
  // A size x size monochrome image of the code of `text` with a quiet zone of `border` modules.
  // A text too long for any QR code gives a white image (the encoder's error would otherwise end
  // the program from inside a slot).
  QImage generateQr(const QString& text, quint16 size, quint16 border, qrcodegen::QrCode::Ecc ecc);

  // The SVG document of `code`: a white background and one unit square per dark module, the
  // view box n + 2 x border modules wide. An empty text when the border is too large.
  static QString toSvgString(const qrcodegen::QrCode& code, quint16 border);
};

}  // namespace kaltoui
