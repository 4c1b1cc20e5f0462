#pragma once

#include "Public/PairMaker.h"

namespace Korvix
{

// The pair maker of the device that reads the other device's QR tag through its camera.
// The application hands it camera images one at a time; a worker thread looks for a tag
// in each, and once one held a pairing offer the connector is ready, with the offer's
// addresses, port and keys.
class VisualPairConnector : public PairMaker
{
public:
    static ref_ptr<VisualPairConnector> Create();

    // Copies the image (width x height pixels of bytesPerPixel bytes, rows one after the
    // other) and hands it to the worker; the caller's buffer is free again when the call
    // returns. False, with nothing changed, for a null buffer, a size that is not
    // positive or beyond 64 MiB (with an error line), or while an earlier image is still
    // being decoded. An accepted image makes the connector not ready until an image with
    // an offer has been decoded.
    virtual bool ProcessImage(unsigned char* data, int width, int height, int bytesPerPixel) = 0;
    virtual bool IsProcessingImage() const = 0;
};

} // namespace Korvix
