// Receipts, logging, listeners, strings, messages, users and connections.

%{
#include "Public/Listener.h"
#include "Public/Log.h"
#include "Public/Logger.h"
#include "Public/MessageTypes.h"
#include "Public/NetworkConnection.h"
#include "Public/NetworkConnectionListener.h"
#include "Public/NetworkInMessage.h"
#include "Public/NetworkOutMessage.h"
#include "Public/Receipt.h"
#include "Public/User.h"
#include "Public/XString.h"

namespace Korvix
{
namespace Binding
{
// The host's logging operations as a class of their own, which managed code knows as
// `Log`. A null text is dropped by the logger.
struct LogOperations
{
    static void Info(const char* text) { Korvix::Log::Info(text); }
    static void Warning(const char* text) { Korvix::Log::Warning(text); }
    static void Error(const char* text) { Korvix::Log::Error(text); }
};
} // namespace Binding
} // namespace Korvix
%}

%gw_enum8(Korvix::LogSeverity)
%gw_enum8(Korvix::MessagePriority)
%gw_enum8(Korvix::MessageReliability)
%gw_enum8(Korvix::MessageChannel)
%gw_enum8(Korvix::ClientRole)

%gw_counted(Korvix::Receipt, Receipt)
%gw_counted(Korvix::LogManager, LogManager)
%gw_counted(Korvix::XString, XString)
%gw_counted(Korvix::NetworkOutMessage, NetworkOutMessage)
%gw_counted(Korvix::User, User)
%gw_counted(Korvix::NetworkConnection, NetworkConnection)

%feature("director") Korvix::LogWriter;
%feature("director") Korvix::NetworkConnectionListener;

%gw_registered_listener(Korvix::NetworkConnectionListener, NetworkConnectionListener)

%rename(Log) Korvix::Binding::LogOperations;

// A text in C#: printed, compared and hashed by its UTF-8 content, and made from a string
// where an XString is expected.
%typemap(cscode) Korvix::XString %{
  public override string ToString() {
    return swigCPtr.Handle == global::System.IntPtr.Zero ? "" : GetString();
  }

  public override bool Equals(object other) {
    XString text = other as XString;
    return text != null && ToString() == text.ToString();
  }

  public override int GetHashCode() {
    return ToString().GetHashCode();
  }

  public static bool operator ==(XString a, XString b) {
    if (object.ReferenceEquals(a, b)) {
      return true;
    }
    if (object.ReferenceEquals(a, null) || object.ReferenceEquals(b, null)) {
      return false;
    }
    return a.Equals(b);
  }

  public static bool operator !=(XString a, XString b) {
    return !(a == b);
  }

  public static implicit operator XString(string text) {
    return text == null ? null : new XString(text);
  }
%}

// The sends' message and the returned message are required by the connection: a null
// one is refused here with an error line instead of failing its assertion.
%typemap(check) const Korvix::ref_ptr<Korvix::NetworkOutMessage> &message %{
  if (!*$1) {
    KVX_LOG_ERROR("$symname: a null message is refused");
    return $null;
  }
%}

// A byte count with no buffer behind it would be copied through a null pointer.
%typemap(check) (const unsigned char *data, unsigned int length), (unsigned char *buffer, unsigned int length) %{
  if ($1 == nullptr && $2 != 0) {
    KVX_LOG_ERROR("$symname: %u bytes without a buffer are refused", (unsigned int)$2);
    return $null;
  }
%}

%constant unsigned long long kInvalidSocketID = 0xFFFFFFFFFFFFFFFFULL;
%constant unsigned long long kInvalidConnectionGUID = 0xFFFFFFFFFFFFFFFFULL;

namespace Korvix
{

const long long kInvalidXGuid = -1;

enum class LogSeverity { Info = 0, Warning = 1, Error = 2 };
enum MessagePriority { Immediate = 0, Medium = 2, Low = 3 };
enum MessageReliability { ReliableOrdered = 3 };
enum MessageChannel { Default = 0, Audio = 3, Profiler = 4, Rooms = 5 };
enum ClientRole { Unspecified = -1, Primary = 0, Secondary = 1 };

class NetworkConnection;
class User;

class Receipt
{
public:
    Receipt();
    virtual void Clear();
};

class LogManager
{
public:
    virtual void Log(LogSeverity severity, const char* text) = 0;
};

class LogWriter
{
public:
    virtual ~LogWriter();
    virtual void WriteLogEntry(LogSeverity severity, const std::string& text);
};

namespace Binding
{
class LogOperations
{
public:
    static void Info(const char* text);
    static void Warning(const char* text);
    static void Error(const char* text);
};
} // namespace Binding

class Listener
{
public:
    Listener();
    virtual ~Listener();
    void UnregisterAll();
    bool IsRegistered() const;
};

class XString
{
public:
    XString();
    XString(const std::string& text);
    unsigned int GetLength() const;
    bool IsEqual(const ref_ptr<XString>& other) const;
    std::string GetString() const;
};

class NetworkOutMessage
{
public:
    virtual void Write(unsigned char value) = 0;
    virtual void Write(short value) = 0;
    virtual void Write(int value) = 0;
    virtual void Write(long long value) = 0;
    virtual void Write(float value) = 0;
    virtual void Write(double value) = 0;
    virtual void Write(const ref_ptr<XString>& value) = 0;
    virtual void WriteArray(const unsigned char* data, unsigned int length) = 0;
    virtual void Reset() = 0;
};

class NetworkInMessage
{
public:
    virtual ~NetworkInMessage();
    virtual unsigned char ReadByte() = 0;
    virtual short ReadInt16() = 0;
    virtual int ReadInt32() = 0;
    virtual long long ReadInt64() = 0;
    virtual float ReadFloat() = 0;
    virtual double ReadDouble() = 0;
    virtual ref_ptr<XString> ReadString() = 0;
    virtual void ReadArray(unsigned char* buffer, unsigned int length) = 0;
    virtual int GetUnreadBitsCount() const = 0;
    virtual int GetSize() const = 0;
};

class NetworkConnectionListener : public Listener
{
public:
    virtual ~NetworkConnectionListener();
    virtual void OnConnected(const ref_ptr<NetworkConnection>& connection);
    virtual void OnConnectFailed(const ref_ptr<NetworkConnection>& connection);
    virtual void OnDisconnected(const ref_ptr<NetworkConnection>& connection);
    virtual void OnMessageReceived(const ref_ptr<NetworkConnection>& connection, NetworkInMessage& message);
};

class User
{
public:
    virtual const ref_ptr<XString>& GetName() const = 0;
    virtual int GetID() const = 0;
    virtual bool IsValid() const = 0;
    virtual bool GetMuteState() const = 0;
};

class NetworkConnection
{
public:
    virtual bool IsConnected() const = 0;
    virtual unsigned long long GetConnectionGUID() const = 0;
    virtual void Send(const ref_ptr<NetworkOutMessage>& message, MessagePriority priority = Medium,
                      MessageReliability reliability = ReliableOrdered, MessageChannel channel = Default,
                      bool releaseMessage = true) = 0;
    virtual void SendTo(const ref_ptr<User>& user, ClientRole role, const ref_ptr<NetworkOutMessage>& message,
                        MessagePriority priority = Medium, MessageReliability reliability = ReliableOrdered,
                        MessageChannel channel = Default, bool releaseMessage = true) = 0;
    virtual void Broadcast(const ref_ptr<NetworkOutMessage>& message, MessagePriority priority = Medium,
                           MessageReliability reliability = ReliableOrdered, MessageChannel channel = Default,
                           bool releaseMessage = true) = 0;
    virtual void AddListener(unsigned char messageType, NetworkConnectionListener* listener) = 0;
    virtual void RemoveListener(unsigned char messageType, NetworkConnectionListener* listener) = 0;
    virtual void AddListenerAsync(unsigned char messageType, NetworkConnectionListener* listener) = 0;
    virtual void RemoveListenerAsync(unsigned char messageType, NetworkConnectionListener* listener) = 0;
    virtual ref_ptr<NetworkOutMessage> CreateMessage(unsigned char messageType) = 0;
    virtual void ReturnMessage(const ref_ptr<NetworkOutMessage>& message) = 0;
    virtual void Disconnect() = 0;
    virtual ref_ptr<XString> GetRemoteAddress() const = 0;
};

} // namespace Korvix
