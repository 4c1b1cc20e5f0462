#pragma once

#include "Client/Core/Pairing/PairingInfo.h"
#include "Public/VisualPairReceiver.h"

namespace Korvix
{

class VisualPairReceiverImpl : public VisualPairReceiver
{
public:
    // This machine's IPv4 addresses in the socket manager's order, the pairing port, and
    // two keys from the system's random source, each 1 to 2147483647. Addresses gained or
    // lost later are not seen.
    static PairingInfo CreateLocalOffer();

    explicit VisualPairReceiverImpl(const PairingInfo& offer);
    ~VisualPairReceiverImpl() override;

    bool IsReceiver() override;
    int GetAddressCount() override;
    // Dotted decimal text; null for an index outside the offer.
    ref_ptr<XString> GetAddress(int index) override;
    unsigned short GetPort() override;
    bool IsReadyToConnect() override;
    int GetLocalKey() override;
    int GetRemoteKey() override;

    ref_ptr<TagImage> CreateTagImage() const override;

    const PairingInfo& GetPairingInfo() const { return m_pairingInfo; }

private:
    PairingInfo m_pairingInfo;
};

} // namespace Korvix
