// Pairing: the pairing manager that the sharing manager hands out, the pair makers (the
// direct connector and receiver, the visual receiver with its tag image, the visual
// connector, and makers written in managed code through the PairMaker director), and the
// pairing listener's director.
//
// The library's makers reach the PairMaker operations through their upcasts: the pair
// maker is the first base of each, so the pointers are the same.

%{
#include "Public/DirectPairConnector.h"
#include "Public/DirectPairReceiver.h"
#include "Public/PairMaker.h"
#include "Public/PairingListener.h"
#include "Public/PairingManager.h"
#include "Public/PairingResult.h"
#include "Public/TagImage.h"
#include "Public/VisualPairConnector.h"
#include "Public/VisualPairReceiver.h"

// A managed pair maker that leaves GetAddressCount out (the one operation without a body)
// must not throw through the pairing manager, which asks for the count inside BeginPairing
// and inside the sharing manager's update and would be left half set up. swig's director
// raises Swig::DirectorPureVirtualException there and then returns its zero result; the
// raise is routed here instead, where it becomes a report through the general raiser that
// managed code throws once the export has returned. The director then answers 0.
namespace Swig
{
struct GwPureVirtualCallReport
{
    static void raise(const char* method)
    {
        const std::string message = std::string("Attempt to invoke pure virtual method ") + method;
        SWIG_CSharpSetPendingException(SWIG_CSharpApplicationException, message.c_str());
    }
};
} // namespace Swig
#define DirectorPureVirtualException GwPureVirtualCallReport
%}

%gw_counted(Korvix::PairingManager, PairingManager)
%gw_counted(Korvix::PairMaker, PairMaker)
%gw_counted(Korvix::DirectPairConnector, DirectPairConnector)
%gw_counted(Korvix::DirectPairReceiver, DirectPairReceiver)
%gw_counted(Korvix::TagImage, TagImage)
%gw_counted(Korvix::VisualPairReceiver, VisualPairReceiver)
%gw_counted(Korvix::VisualPairConnector, VisualPairConnector)
%nodefaultctor Korvix::PairingManager;

%feature("director") Korvix::PairMaker;
%feature("director") Korvix::PairingListener;

// Each call that takes a pairing listener registers one for its attempt, the given one or
// one made for it, so that the attempt's end shows as that listener's let go; the maker of
// a BeginPairing attempt is held until then (DirectorHolds).
%typemap(csin, pre="    PairingListener attempt$csinput = DirectorHolds.AttemptListener($csinput);",
         post="      DirectorHolds.Registered(attempt$csinput);") Korvix::PairingListener *listener
  "PairingListener.getCPtr(attempt$csinput)"
%typemap(csout, excode=SWIGEXCODE) Korvix::PairingResult Korvix::PairingManager::BeginPairing {
    int ret;
    NativeCalls.Enter();
    try {
      ret = $imcall;
    } finally {
      NativeCalls.Leave();
    }
    DirectorHolds.PairingBegun(swigCPtr.Handle, maker, attemptlistener, (PairingResult)ret);$excode
    return (PairingResult)ret;
  }

// A managed GetAddress answers with a string proxy, which keeps its own reference; the
// library takes one of its own. A null answer is reported, and the pairing manager sees
// an empty address (which it refuses to connect to).
%typemap(directorout) Korvix::ref_ptr<Korvix::XString> %{
  if (!$input) {
    SWIG_CSharpSetPendingExceptionArgument(SWIG_CSharpArgumentNullException,
                                           "Unexpected null return for type Korvix::XStringPtr", 0);
    return Korvix::ref_ptr<Korvix::XString>();
  }
  $result = Korvix::ref_ptr<Korvix::XString>(static_cast<Korvix::XString *>($input));
%}
%typemap(csdirectorout) Korvix::ref_ptr<Korvix::XString> "XString.getCPtr($cscall).Handle"

// PairingResult is 32 bits wide and crosses whole, both ways (the enum defaults), inside
// a counted call so that a report raised by a managed maker or listener waits for it.
%typemap(csout, excode=SWIGEXCODE) Korvix::PairingResult {
    int ret;
    NativeCalls.Enter();
    try {
      ret = $imcall;
    } finally {
      NativeCalls.Leave();
    }$excode
    return (PairingResult)ret;
  }

// Camera images: width x height x bytesPerPixel bytes of the array are copied before the
// call returns. The proxy refuses sizes beyond the array; the connector refuses sizes
// that are not positive or too large, and a null image.
%typemap(ctype) unsigned char *image "unsigned char *"
%typemap(imtype, inattributes="[global::System.Runtime.InteropServices.In]") unsigned char *image "byte[]"
%typemap(cstype) unsigned char *image "byte[]"
%typemap(csin, pre="    NativeBytes.CheckImage($csinput, width, height, bytesPerPixel);")
  unsigned char *image "$csinput"
%typemap(in) unsigned char *image %{ $1 = ($1_ltype)$input; %}

// The tag image is written into bufferSize bytes of the array: the proxy checks that
// count (the lent buffers elsewhere are checked against `length`), and the image refuses
// a bufferSize smaller than it needs.
%typemap(csin) unsigned char *gwLengthCheckedBuffer = unsigned char *buffer;
%typemap(csin, pre="    NativeBytes.CheckLength($csinput, bufferSize);") unsigned char *buffer "$csinput"

namespace Korvix
{

enum PairingResult
{
    Success = 0,
    Cancelled = 1,
    CannotListen = 2,
    CannotConnect = 3,
    AlreadyPairing = 4,
    AllHandshakesFailed = 5,
    NoAddresses = 6
};

class PairMaker
{
public:
    PairMaker();
    virtual ~PairMaker();
    virtual bool IsReceiver();
    virtual int GetAddressCount() = 0;
    virtual ref_ptr<XString> GetAddress(int index);
    virtual unsigned short GetPort();
    virtual void Update();
    virtual bool IsReadyToConnect();
    virtual int GetLocalKey();
    virtual int GetRemoteKey();
};

class PairingListener : public Listener
{
public:
    virtual ~PairingListener();
    virtual void PairingConnectionSucceeded();
    virtual void PairingConnectionFailed(PairingResult result);
};

class PairingManager
{
public:
    virtual bool HasPairingInfo() const = 0;
    virtual void ClearPairingInfo() = 0;
    virtual bool BeginConnecting(PairingListener* listener) = 0;
    virtual void CancelConnecting() = 0;
    virtual PairingResult BeginPairing(const ref_ptr<PairMaker>& maker, PairingListener* listener) = 0;
    virtual void CancelPairing() = 0;
    virtual bool IsPairing() const = 0;
    virtual bool IsConnected() const = 0;
};

class DirectPairConnector : public PairMaker
{
public:
    DirectPairConnector();
    DirectPairConnector(const ref_ptr<XString>& remoteAddress);
    DirectPairConnector(const ref_ptr<XString>& remoteAddress, unsigned short remotePort);
    virtual bool IsReceiver();
    virtual int GetAddressCount();
    virtual ref_ptr<XString> GetAddress(int index);
    virtual unsigned short GetPort();
    virtual void Update();
    virtual bool IsReadyToConnect();
    void SetRemoteAddress(const ref_ptr<XString>& remoteAddress);
    void SetRemotePort(unsigned short remotePort);
};

class DirectPairReceiver : public PairMaker
{
public:
    DirectPairReceiver();
    DirectPairReceiver(unsigned short incomingPort);
    virtual bool IsReceiver();
    virtual int GetAddressCount();
    virtual ref_ptr<XString> GetAddress(int index);
    virtual unsigned short GetPort();
    virtual void Update();
    virtual bool IsReadyToConnect();
    void SetIncomingPort(unsigned short incomingPort);
};

class TagImage
{
public:
    virtual int GetWidth() const = 0;
    virtual int GetHeight() const = 0;
    virtual void CopyImageData(unsigned char* buffer, int bufferSize, int bytesPerPixel) const = 0;
};

class VisualPairReceiver : public PairMaker
{
public:
    static ref_ptr<VisualPairReceiver> Create();
    virtual ref_ptr<TagImage> CreateTagImage() const = 0;
};

class VisualPairConnector : public PairMaker
{
public:
    static ref_ptr<VisualPairConnector> Create();
    virtual bool ProcessImage(unsigned char* image, int width, int height, int bytesPerPixel) = 0;
    virtual bool IsProcessingImage() const = 0;
};

} // namespace Korvix

%typemap(csin) unsigned char *buffer = unsigned char *gwLengthCheckedBuffer;
