/*
 * Encodes a QImage into a memory buffer, then passes the bytes to the replacing writer, in that
 * order, so an image that cannot be encoded throws before the writer is even constructed.
 */
#include "files/png_file.h"

#include <QBuffer>
#include <QImage>

#include <stdexcept>

#include "files/wavefile_io.h"

namespace files {

void writePng(const QImage& image, const std::string& fileName) {
    QByteArray bytes;
    QBuffer buffer(&bytes);
    buffer.open(QIODevice::WriteOnly);
    if (image.isNull() || !image.save(&buffer, "PNG", kPngQuality))
        throw std::runtime_error("Failed to save " + fileName + ": the image cannot be encoded as PNG");
    wavefile::ReplacingFile file(fileName);
    file.write(bytes.constData(), static_cast<std::size_t>(bytes.size()));
    file.commit();
}

}  // namespace files
