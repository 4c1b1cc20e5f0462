#pragma once

#include "Public/RefCounted.h"
#include "Public/XString.h"

namespace Korvix
{

// The system's pairing port: a receiver listens on it unless told otherwise.
static constexpr unsigned short kPairingPort = 20603;

// Tells the pairing manager how one pairing attempt is made: whether this device listens
// or connects, on which port, to which addresses, with which keys, and from when on the
// attempt may start. The library's makers are the direct and visual connectors and
// receivers; the application may implement its own.
//
// The pairing manager asks, on the host thread: IsReadyToConnect when the request is
// made and then once per frame while it holds the maker; IsReceiver, the port, the keys
// and (connecting) the address count and each address when the attempt starts. A maker
// must give the same answers for the whole start of an attempt. The manager never calls
// Update: that is for the application.
class PairMaker : public AtomicRefCounted
{
public:
    ~PairMaker() override {}

    // True for the listening side.
    virtual bool IsReceiver() { return false; }
    // The number of addresses to try; every maker must say.
    virtual int GetAddressCount() = 0;
    // A host name or dotted IPv4 address for index 0 to count - 1.
    virtual ref_ptr<XString> GetAddress(int index) { return nullptr; }
    virtual unsigned short GetPort() { return 0; }
    virtual void Update() {}
    virtual bool IsReadyToConnect() { return false; }
    // The keys of a visual offer, checked by both sides of the pairing handshake; 0 means
    // no key.
    virtual int GetLocalKey() { return 0; }
    virtual int GetRemoteKey() { return 0; }
};

} // namespace Korvix
