#pragma once

#include "Public/PairMaker.h"

namespace Korvix
{

// Connects to one address and port that the application names; always ready, pairs
// without keys. Changing the address or port after BeginPairing has started the attempt
// does not change that attempt.
class DirectPairConnector : public PairMaker
{
public:
    // "localhost", the pairing port.
    DirectPairConnector();
    explicit DirectPairConnector(const ref_ptr<XString>& remoteAddress);
    DirectPairConnector(const ref_ptr<XString>& remoteAddress, unsigned short remotePort);
    ~DirectPairConnector() override;

    // A null address or a port of 0 is kept, and the pairing manager refuses to connect
    // with it.
    void SetRemoteAddress(const ref_ptr<XString>& remoteAddress);
    void SetRemotePort(unsigned short remotePort);

    bool IsReceiver() override;
    int GetAddressCount() override;
    // The one address, whatever the index.
    ref_ptr<XString> GetAddress(int index) override;
    unsigned short GetPort() override;
    void Update() override;
    bool IsReadyToConnect() override;

private:
    ref_ptr<XString> m_remoteAddress;
    unsigned short m_remotePort;
};

} // namespace Korvix
