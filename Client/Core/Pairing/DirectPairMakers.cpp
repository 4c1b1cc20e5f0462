/*
 * The two direct pair makers: the connector names an address and port to reach, the receiver only
 * a port to accept on. Both just hold settings and do no network work, so Update is empty and
 * IsReadyToConnect is true from the start. By default both use kPairingPort, which lets an
 * unconfigured connector, aimed at localhost, match an unconfigured receiver on the same machine.
 */
#include "Public/DirectPairConnector.h"
#include "Public/DirectPairReceiver.h"

namespace Korvix
{

// --- DirectPairConnector ---------------------------------------------------------------

DirectPairConnector::DirectPairConnector() : m_remoteAddress(new XString("localhost")), m_remotePort(kPairingPort)
{
}

DirectPairConnector::DirectPairConnector(const ref_ptr<XString>& remoteAddress)
    : m_remoteAddress(remoteAddress), m_remotePort(kPairingPort)
{
}

DirectPairConnector::DirectPairConnector(const ref_ptr<XString>& remoteAddress, unsigned short remotePort)
    : m_remoteAddress(remoteAddress), m_remotePort(remotePort)
{
}

DirectPairConnector::~DirectPairConnector() {}

void DirectPairConnector::SetRemoteAddress(const ref_ptr<XString>& remoteAddress)
{
    m_remoteAddress = remoteAddress;
}

void DirectPairConnector::SetRemotePort(unsigned short remotePort)
{
    m_remotePort = remotePort;
}

bool DirectPairConnector::IsReceiver()
{
    return false;
}

int DirectPairConnector::GetAddressCount()
{
    return 1;
}

// There is a single address, so the index is ignored and any value returns it.
ref_ptr<XString> DirectPairConnector::GetAddress(int index)
{
    return m_remoteAddress;
}

unsigned short DirectPairConnector::GetPort()
{
    return m_remotePort;
}

void DirectPairConnector::Update() {}

bool DirectPairConnector::IsReadyToConnect()
{
    return true;
}

// --- DirectPairReceiver ----------------------------------------------------------------

DirectPairReceiver::DirectPairReceiver() : m_incomingPort(kPairingPort) {}

DirectPairReceiver::DirectPairReceiver(unsigned short incomingPort) : m_incomingPort(incomingPort) {}

DirectPairReceiver::~DirectPairReceiver() {}

void DirectPairReceiver::SetIncomingPort(unsigned short incomingPort)
{
    m_incomingPort = incomingPort;
}

bool DirectPairReceiver::IsReceiver()
{
    return true;
}

// This side waits to be contacted and has no address to offer; GetAddress accordingly returns null
// for every index.
int DirectPairReceiver::GetAddressCount()
{
    return 0;
}

ref_ptr<XString> DirectPairReceiver::GetAddress(int index)
{
    return nullptr;
}

// The local port to accept on, whereas the connector's GetPort gives the port on the remote side.
unsigned short DirectPairReceiver::GetPort()
{
    return m_incomingPort;
}

void DirectPairReceiver::Update() {}

bool DirectPairReceiver::IsReadyToConnect()
{
    return true;
}

} // namespace Korvix
