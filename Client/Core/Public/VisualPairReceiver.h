#pragma once

#include "Public/PairMaker.h"
#include "Public/TagImage.h"

namespace Korvix
{

// The pair maker of the device that shows a QR tag: it listens on the pairing port like
// a direct receiver, and draws its offer (this machine's addresses, the port and two
// keys) as a tag for the other device's camera. Always ready.
class VisualPairReceiver : public PairMaker
{
public:
    static ref_ptr<VisualPairReceiver> Create();

    // A new image of the offer's tag on every call; null when it cannot be drawn.
    virtual ref_ptr<TagImage> CreateTagImage() const = 0;
};

} // namespace Korvix
