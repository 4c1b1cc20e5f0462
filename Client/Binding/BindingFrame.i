// What every export shares: the three registration entry points, how reports reach
// managed code, how texts, byte buffers, 8-bit enumerations and counted objects cross
// the boundary, and the C# side of calls, reports and releases.
//
// swig runs with -DSWIG_CSHARP_NO_EXCEPTION_HELPER -DSWIG_CSHARP_NO_STRING_HELPER
// -DSWIG_CSHARP_NO_IMCLASS_STATIC_CONSTRUCTOR: the registration tables below replace
// swig's own, so that an empty slot is never called and a text result crosses as a
// handle of a managed string (UTF-8 on every platform), and the C# half lives in
// Managed/NativeCalls.cs.

%insert(runtime) %{
#include <exception>
#include <new>
#include <string>

#include "Public/Log.h"

// The registration tables. They are written by the three entry points, which the
// managed application calls before any other export, and read by the exports on the
// calling thread.
typedef enum {
  SWIG_CSharpApplicationException,
  SWIG_CSharpArithmeticException,
  SWIG_CSharpDivideByZeroException,
  SWIG_CSharpIndexOutOfRangeException,
  SWIG_CSharpInvalidCastException,
  SWIG_CSharpInvalidOperationException,
  SWIG_CSharpIOException,
  SWIG_CSharpNullReferenceException,
  SWIG_CSharpOutOfMemoryException,
  SWIG_CSharpOverflowException,
  SWIG_CSharpSystemException
} SWIG_CSharpExceptionCodes;

typedef enum {
  SWIG_CSharpArgumentException,
  SWIG_CSharpArgumentNullException,
  SWIG_CSharpArgumentOutOfRangeException
} SWIG_CSharpExceptionArgumentCodes;

typedef void (SWIGSTDCALL* SWIG_CSharpExceptionCallback_t)(const char *);
typedef void (SWIGSTDCALL* SWIG_CSharpExceptionArgumentCallback_t)(const char *, const char *);
typedef char * (SWIGSTDCALL* SWIG_CSharpStringHelperCallback)(const char *);

static SWIG_CSharpExceptionCallback_t gw_generalRaisers[11] = {};
static SWIG_CSharpExceptionArgumentCallback_t gw_argumentRaisers[3] = {};
static SWIG_CSharpStringHelperCallback SWIG_csharp_string_callback = nullptr;

// A report for managed code, raised there once the export has returned. An empty slot
// is never called: the report is then only logged.
static void SWIGUNUSED SWIG_CSharpSetPendingException(SWIG_CSharpExceptionCodes code, const char *msg) {
  const size_t slot = (size_t)code < 11 ? (size_t)code : 0;
  if (gw_generalRaisers[slot] != nullptr) {
    gw_generalRaisers[slot](msg);
  } else {
    KVX_LOG_ERROR("No managed error callback is registered: %s", msg != nullptr ? msg : "");
  }
}

static void SWIGUNUSED SWIG_CSharpSetPendingExceptionArgument(SWIG_CSharpExceptionArgumentCodes code, const char *msg,
                                                              const char *param_name) {
  const size_t slot = (size_t)code < 3 ? (size_t)code : 0;
  if (gw_argumentRaisers[slot] != nullptr) {
    gw_argumentRaisers[slot](msg, param_name);
  } else {
    KVX_LOG_ERROR("No managed argument error callback is registered: %s", msg != nullptr ? msg : "");
  }
}

// A text result: the handle of the managed string that the string callback makes of
// the bytes, which are valid only during that call. Null without a callback.
static void * SWIGUNUSED GwBinding_HandOutText(const std::string &text) {
  if (SWIG_csharp_string_callback == nullptr) {
    KVX_LOG_ERROR("No managed string callback is registered; a text result is handed out as null");
    return nullptr;
  }
  return (void *)SWIG_csharp_string_callback(text.c_str());
}

// A C++ exception never crosses an export: it is caught at the export and reported
// through the general raiser, and the export returns its empty result.
static void SWIGUNUSED GwBinding_ReportException(const char *symbol, const char *what) {
  const std::string message = std::string(symbol) + ": " + (what != nullptr ? what : "unknown C++ exception");
  SWIG_CSharpSetPendingException(SWIG_CSharpApplicationException, message.c_str());
}

// An instance export called with a null object: a proxy that was already disposed.
// Reported as a null reference, except for the release exports, which ignore null.
static void SWIGUNUSED GwBinding_ReportNullSelf(const char *symbol) {
  if (std::string(symbol).compare(0, 7, "delete_") == 0) {
    return;
  }
  const std::string message = std::string(symbol) + ": the object has been released";
  SWIG_CSharpSetPendingException(SWIG_CSharpNullReferenceException, message.c_str());
}

#ifdef __cplusplus
extern "C"
#endif
SWIGEXPORT void SWIGSTDCALL SWIGRegisterExceptionCallbacks_$module(
    SWIG_CSharpExceptionCallback_t applicationCallback, SWIG_CSharpExceptionCallback_t arithmeticCallback,
    SWIG_CSharpExceptionCallback_t divideByZeroCallback, SWIG_CSharpExceptionCallback_t indexOutOfRangeCallback,
    SWIG_CSharpExceptionCallback_t invalidCastCallback, SWIG_CSharpExceptionCallback_t invalidOperationCallback,
    SWIG_CSharpExceptionCallback_t ioCallback, SWIG_CSharpExceptionCallback_t nullReferenceCallback,
    SWIG_CSharpExceptionCallback_t outOfMemoryCallback, SWIG_CSharpExceptionCallback_t overflowCallback,
    SWIG_CSharpExceptionCallback_t systemCallback) {
  gw_generalRaisers[SWIG_CSharpApplicationException] = applicationCallback;
  gw_generalRaisers[SWIG_CSharpArithmeticException] = arithmeticCallback;
  gw_generalRaisers[SWIG_CSharpDivideByZeroException] = divideByZeroCallback;
  gw_generalRaisers[SWIG_CSharpIndexOutOfRangeException] = indexOutOfRangeCallback;
  gw_generalRaisers[SWIG_CSharpInvalidCastException] = invalidCastCallback;
  gw_generalRaisers[SWIG_CSharpInvalidOperationException] = invalidOperationCallback;
  gw_generalRaisers[SWIG_CSharpIOException] = ioCallback;
  gw_generalRaisers[SWIG_CSharpNullReferenceException] = nullReferenceCallback;
  gw_generalRaisers[SWIG_CSharpOutOfMemoryException] = outOfMemoryCallback;
  gw_generalRaisers[SWIG_CSharpOverflowException] = overflowCallback;
  gw_generalRaisers[SWIG_CSharpSystemException] = systemCallback;
}

#ifdef __cplusplus
extern "C"
#endif
SWIGEXPORT void SWIGSTDCALL SWIGRegisterExceptionArgumentCallbacks_$module(
    SWIG_CSharpExceptionArgumentCallback_t argumentCallback, SWIG_CSharpExceptionArgumentCallback_t argumentNullCallback,
    SWIG_CSharpExceptionArgumentCallback_t argumentOutOfRangeCallback) {
  gw_argumentRaisers[SWIG_CSharpArgumentException] = argumentCallback;
  gw_argumentRaisers[SWIG_CSharpArgumentNullException] = argumentNullCallback;
  gw_argumentRaisers[SWIG_CSharpArgumentOutOfRangeException] = argumentOutOfRangeCallback;
}

#ifdef __cplusplus
extern "C"
#endif
SWIGEXPORT void SWIGSTDCALL SWIGRegisterStringCallback_$module(SWIG_CSharpStringHelperCallback callback) {
  SWIG_csharp_string_callback = callback;
}
%}

// ---------------------------------------------------------------------------------------
// Every export: no C++ exception leaves it, and a released proxy cannot reach a null
// object.

%exception {
  try {
    $action
  } catch (const std::exception &swigCaught) {
    GwBinding_ReportException("$symname", swigCaught.what());
    return $null;
  } catch (...) {
    GwBinding_ReportException("$symname", nullptr);
    return $null;
  }
}

%typemap(check) SWIGTYPE *self %{
  if (!$1) {
    GwBinding_ReportNullSelf("$symname");
    return $null;
  }
%}

// ---------------------------------------------------------------------------------------
// The C# side of every call: the calls in progress on a thread are counted, so that a
// report raised inside a callback waits until the outermost export has returned.

%define %gw_csout_value(CTYPE, CSTYPE)
%typemap(csout, excode=SWIGEXCODE) CTYPE, const CTYPE & {
    CSTYPE ret;
    NativeCalls.Enter();
    try {
      ret = $imcall;
    } finally {
      NativeCalls.Leave();
    }$excode
    return ret;
  }
%enddef

%gw_csout_value(bool, bool)
%gw_csout_value(unsigned char, byte)
%gw_csout_value(short, short)
%gw_csout_value(unsigned short, ushort)
%gw_csout_value(int, int)
%gw_csout_value(unsigned int, uint)
%gw_csout_value(long long, long)
%gw_csout_value(unsigned long long, ulong)
%gw_csout_value(float, float)
%gw_csout_value(double, double)

%typemap(csout, excode=SWIGEXCODE) void {
    NativeCalls.Enter();
    try {
      $imcall;
    } finally {
      NativeCalls.Leave();
    }$excode
  }

%typemap(csout, excode=SWIGEXCODE) SWIGTYPE *, SWIGTYPE & {
    global::System.IntPtr cPtr;
    NativeCalls.Enter();
    try {
      cPtr = $imcall;
    } finally {
      NativeCalls.Leave();
    }
    $csclassname ret = (cPtr == global::System.IntPtr.Zero) ? null : new $csclassname(cPtr, $owner);$excode
    return ret;
  }

// The per-frame calls also release, on the host thread, what finalizers handed over,
// and raise the reports of callbacks that ran on the library's own threads.
%typemap(csout, excode=SWIGEXCODE) void Korvix::SharingManager::Update, void Korvix::DiscoveryClient::Update {
    NativeCalls.Enter();
    try {
      ReleaseQueue.Drain();
      $imcall;
    } finally {
      NativeCalls.Leave();
    }$excode
    NativeCalls.ThrowDetachedReport();
  }

// A proxy that is disposed releases its object at once. One that is only finalized
// never touches native code on the finalizer thread: its release waits in ReleaseQueue
// for the next frame (the queue's entry keeps the proxy, and so any director callbacks,
// alive until then).
%typemap(csdisposing, methodname="Dispose", methodmodifiers="protected", parameters="bool disposing") SWIGTYPE {
    global::System.Runtime.InteropServices.HandleRef swigCPtr;
    bool release;
    lock(this) {
      swigCPtr = this.swigCPtr;
      release = swigCMemOwn && swigCPtr.Handle != global::System.IntPtr.Zero;
      swigCMemOwn = false;
      this.swigCPtr = new global::System.Runtime.InteropServices.HandleRef(null, global::System.IntPtr.Zero);
    }
    if (release) {
      if (disposing) {
        NativeCalls.Enter();
        try {
          $imcall;
        } finally {
          NativeCalls.Leave();
        }
        NativeCalls.ThrowPendingReport();
      } else {
        ReleaseQueue.Add(delegate { $imcall; });
      }
    }
  }

%typemap(csdisposing_derived, methodname="Dispose", methodmodifiers="protected", parameters="bool disposing") SWIGTYPE {
    global::System.Runtime.InteropServices.HandleRef swigCPtr;
    bool release;
    lock(this) {
      swigCPtr = this.swigCPtr;
      release = swigCMemOwn && swigCPtr.Handle != global::System.IntPtr.Zero;
      swigCMemOwn = false;
      this.swigCPtr = new global::System.Runtime.InteropServices.HandleRef(null, global::System.IntPtr.Zero);
    }
    if (release) {
      if (disposing) {
        NativeCalls.Enter();
        try {
          $imcall;
        } finally {
          NativeCalls.Leave();
        }
      } else {
        ReleaseQueue.Add(delegate { $imcall; });
      }
    }
    base.Dispose(disposing);
    if (release && disposing) {
      NativeCalls.ThrowPendingReport();
    }
  }

// The hook that swig's own $excode names, over NativeCalls; and the registrations, made
// before the first export is called.
%pragma(csharp) imclasscode=%{
  public class SWIGPendingException {
    public static bool Pending {
      get { return NativeCalls.HasPendingReport; }
    }

    public static global::System.Exception Retrieve() {
      return NativeCalls.TakePendingReport();
    }
  }

  static $imclassname() {
    NativeCalls.Register();
  }
%}

// ---------------------------------------------------------------------------------------
// Directors that the library keeps (DirectorHolds in Managed/NativeCalls.cs): a listener
// given to any call is held after the call while the library has it registered anywhere.
%define %gw_registered_listener(TYPE, CSTYPE)
%typemap(csin, post="      DirectorHolds.Registered($csinput);") TYPE *listener "CSTYPE.getCPtr($csinput)"
%enddef

// ---------------------------------------------------------------------------------------
// Texts. Into the library as UTF-8 copies made for the call; out of it as handles of
// managed strings made by the string callback.

// A `std::string const&` argument: a null text is the "null string" report.
%typemap(ctype) const std::string & "char *"
%typemap(imtype) const std::string & "global::System.IntPtr"
%typemap(cstype) const std::string & "string"
%typemap(csin, pre="    global::System.IntPtr utf8$csinput = NativeText.ToNative($csinput);",
         post="      NativeText.FreeNative(utf8$csinput);") const std::string & "utf8$csinput"
%typemap(in, canthrow=1) const std::string & %{
  if (!$input) {
    SWIG_CSharpSetPendingExceptionArgument(SWIG_CSharpArgumentNullException, "null string", 0);
    return $null;
  }
  $*1_ltype $1_str($input);
  $1 = &$1_str;
%}
%typemap(directorin) const std::string & "$input = (char *)$1.c_str();"
%typemap(csdirectorin) const std::string & "NativeText.FromNative($iminput)"
%typemap(typecheck) const std::string & = char *;

// A `char const*` argument: passed on unchanged, null included.
%typemap(ctype) const char * "char *"
%typemap(imtype) const char * "global::System.IntPtr"
%typemap(cstype) const char * "string"
%typemap(csin, pre="    global::System.IntPtr utf8$csinput = NativeText.ToNative($csinput);",
         post="      NativeText.FreeNative(utf8$csinput);") const char * "utf8$csinput"

// A `std::string` result: through the string callback.
%typemap(ctype) std::string "void *"
%typemap(imtype) std::string "global::System.IntPtr"
%typemap(cstype) std::string "string"
%typemap(out) std::string %{ $result = GwBinding_HandOutText($1); %}
%typemap(csout, excode=SWIGEXCODE) std::string {
    global::System.IntPtr handle;
    NativeCalls.Enter();
    try {
      handle = $imcall;
    } finally {
      NativeCalls.Leave();
    }
    string ret = NativeText.TakeHandle(handle);$excode
    return ret;
  }

// ---------------------------------------------------------------------------------------
// Byte buffers of the managed side, lent for the call with their length beside them.
// The proxy refuses a length beyond the array before it calls; the export refuses a null
// buffer with a length for the operations that would copy through it.
%typemap(ctype) unsigned char *buffer, const unsigned char *data "unsigned char *"
%typemap(imtype, inattributes="[global::System.Runtime.InteropServices.In, global::System.Runtime.InteropServices.Out]")
  unsigned char *buffer, const unsigned char *data "byte[]"
%typemap(cstype) unsigned char *buffer, const unsigned char *data "byte[]"
%typemap(csin, pre="    NativeBytes.CheckLength($csinput, length);") unsigned char *buffer, const unsigned char *data "$csinput"
%typemap(in) unsigned char *buffer, const unsigned char *data %{ $1 = ($1_ltype)$input; %}

// ---------------------------------------------------------------------------------------
// The system's 8-bit enumerations cross as 32-bit integers: an argument keeps its low 8
// bits, a result is widened from 8 bits without sign.
%define %gw_enum8(TYPE)
%typemap(in) TYPE %{ $1 = ($1_ltype)(unsigned char)$input; %}
%typemap(out) TYPE %{ $result = (int)(unsigned char)$1; %}
%typemap(directorin) TYPE "$input = (int)(unsigned char)$1;"
%typemap(csout, excode=SWIGEXCODE) TYPE {
    int ret;
    NativeCalls.Enter();
    try {
      ret = $imcall;
    } finally {
      NativeCalls.Leave();
    }$excode
    return ($csclassname)ret;
  }
%enddef

// ---------------------------------------------------------------------------------------
// Counted objects. A result (ref_ptr<X> by value or by reference) crosses as a pointer
// that carries one reference for the managed proxy; an argument (ref_ptr<X> const&) is
// held by a reference for the call, null as an empty reference; `new_` takes the proxy's
// reference and `delete_` releases it.
namespace Korvix
{
// Known to swig as default-constructible (each %gw_counted instantiates it, unwrapped):
// a result is then held in a plain local, where swig's value wrapper for an unknown
// template would make a heap copy of it on every call.
template <typename T> class ref_ptr
{
public:
    ref_ptr();
};
}

%define %gw_counted(TYPE, CSTYPE)
%feature("ref") TYPE "if ($this) $this->AddRef();"
%feature("unref") TYPE "if ($this) $this->RemoveRef();"
%template() Korvix::ref_ptr<TYPE>;

// The object an export is called on is held until the export returns: a callback that
// it raises may release the managed side's reference (dispose the object inside its own
// listener), and the object may not go while its call is still running.
%typemap(in) TYPE *self (Korvix::ref_ptr<TYPE> heldSelf), const TYPE *self (Korvix::ref_ptr<TYPE> heldSelf) %{
  $1 = ($1_ltype)$input;
  heldSelf = const_cast<TYPE *>($1);
%}

%typemap(ctype) Korvix::ref_ptr<TYPE>, const Korvix::ref_ptr<TYPE> & "void *"
%typemap(imtype, out="global::System.IntPtr") Korvix::ref_ptr<TYPE>, const Korvix::ref_ptr<TYPE> &
  "global::System.Runtime.InteropServices.HandleRef"
%typemap(cstype) Korvix::ref_ptr<TYPE>, const Korvix::ref_ptr<TYPE> & "CSTYPE"
%typemap(csin) const Korvix::ref_ptr<TYPE> & "CSTYPE.getCPtr($csinput)"
%typemap(in) const Korvix::ref_ptr<TYPE> & (Korvix::ref_ptr<TYPE> held) %{
  held = static_cast<TYPE *>($input);
  $1 = &held;
%}
%typemap(out) Korvix::ref_ptr<TYPE> %{
  {
    TYPE *handedOut = $1.get();
    if (handedOut != nullptr) {
      handedOut->AddRef();
    }
    $result = (void *)handedOut;
  }
%}
%typemap(out) const Korvix::ref_ptr<TYPE> & %{
  if ($1->get() != nullptr) {
    (*$1)->AddRef();
  }
  $result = (void *)$1->get();
%}
%typemap(csout, excode=SWIGEXCODE) Korvix::ref_ptr<TYPE>, const Korvix::ref_ptr<TYPE> & {
    global::System.IntPtr cPtr;
    NativeCalls.Enter();
    try {
      cPtr = $imcall;
    } finally {
      NativeCalls.Leave();
    }
    CSTYPE ret = (cPtr == global::System.IntPtr.Zero) ? null : new CSTYPE(cPtr, true);$excode
    return ret;
  }
// Into a managed callback: one reference taken for the proxy that the callback makes.
%typemap(directorin) const Korvix::ref_ptr<TYPE> & %{
  if ($1.get() != nullptr) {
    $1->AddRef();
  }
  $input = (void *)$1.get();
%}
%typemap(csdirectorin) const Korvix::ref_ptr<TYPE> &
  "(($iminput == global::System.IntPtr.Zero) ? null : new CSTYPE($iminput, true))"
%enddef
