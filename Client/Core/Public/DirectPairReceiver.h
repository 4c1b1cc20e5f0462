#pragma once

#include "Public/PairMaker.h"

namespace Korvix
{

// Listens on one port; always ready, pairs without keys.
class DirectPairReceiver : public PairMaker
{
public:
    // The pairing port.
    DirectPairReceiver();
    explicit DirectPairReceiver(unsigned short incomingPort);
    ~DirectPairReceiver() override;

    void SetIncomingPort(unsigned short incomingPort);

    bool IsReceiver() override;
    int GetAddressCount() override;
    ref_ptr<XString> GetAddress(int index) override;
    unsigned short GetPort() override;
    void Update() override;
    bool IsReadyToConnect() override;

private:
    unsigned short m_incomingPort;
};

} // namespace Korvix
