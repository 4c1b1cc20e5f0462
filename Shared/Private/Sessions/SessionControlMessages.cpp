/*
 * Turns session-control messages into JSON text and back, and sends such text on a connection.
 * Classes derived from JSONSessionMessage write their values straight into a JSONMessage and look
 * them up again when an accessor is called, so a missing or mistyped member shows only once it is
 * read. ListSessionsReply and SessionAddedMsg hold descriptors instead: their receiving
 * constructors parse at once, and ToJSONString builds a new JSONMessage from what they hold. A
 * sender fills a message, calls ToJSONString and passes the text to SendSessionMessage. The key
 * strings are the wire format, so both ends must agree on them.
 */
#include "Private/Sessions/SessionControlMessages.h"

#include <cpprest/json.h>

#include "Private/Sessions/SessionJSONNumbers.h"
#include "Public/Assert.h"
#include "Public/Log.h"
#include "Public/MessageTypes.h"
#include "Public/NetworkConnection.h"
#include "Public/XString.h"

namespace Korvix
{

// Returns true once the text has been handed to Send, which says nothing about its arrival. The
// connection must not be null.
bool SendSessionMessage(const ref_ptr<NetworkConnection>& connection, const std::string& jsonText,
                        bool releaseMessage)
{
    // The size counts bytes, not characters, and is tested before CreateMessage so that a refused
    // text takes no message from the connection: 65535 bytes pass, 65536 are refused.
    if (jsonText.size() > kMaxSessionMessageText)
    {
        KVX_LOG_ERROR("Session message of %zu bytes not sent: a session message holds at most %zu bytes",
                      jsonText.size(), kMaxSessionMessageText);
        return false;
    }
    ref_ptr<NetworkOutMessage> message = connection->CreateMessage(MessageID::SessionControl);
    message->Write(jsonText);
    connection->Send(message, MessagePriority::Medium, MessageReliability::ReliableOrdered, MessageChannel::Default,
                     releaseMessage);
    return true;
}

// ---------------------------------------------------------------------------------------
// JSONSessionMessage

JSONSessionMessage::JSONSessionMessage(const std::string& messageType) : m_message(JSONMessage::Create(messageType))
{
}

// Keeps the given message without looking into it. Neither its type nor its members are checked
// here, so the caller must already have matched the type to the class.
JSONSessionMessage::JSONSessionMessage(const ref_ptr<JSONMessage>& message) : m_message(message)
{
}

std::string JSONSessionMessage::ToJSONString() const
{
    return m_message->ToString();
}

// ---------------------------------------------------------------------------------------
// ListSessionsRequest

const std::string ListSessionsRequest::gMessageType("ListSessionsRequest");

ListSessionsRequest::ListSessionsRequest() : JSONSessionMessage(gMessageType)
{
}

ListSessionsRequest::ListSessionsRequest(const ref_ptr<JSONMessage>& message) : JSONSessionMessage(message)
{
}

// ---------------------------------------------------------------------------------------
// ListSessionsReply

const std::string ListSessionsReply::gMessageType("ListSessionsReply");
const std::string ListSessionsReply::gSessionListKey("sessionList");

ListSessionsReply::ListSessionsReply() : m_sessionCount(0)
{
}

// m_sessionCount stays 0 however many entries are read, because it only bounds
// SetSessionDescriptor. Readers of a received reply go through GetSessionCount.
ListSessionsReply::ListSessionsReply(const ref_ptr<JSONMessage>& message) : m_sessionCount(0)
{
    // The local keeps the JSON value alive for the whole loop, since as_array returns a reference
    // into it.
    const web::json::value list = message->GetObjectValue(gSessionListKey);
    // as_array throws when the member is not an array. That happens outside the try below, so a
    // malformed list refuses the whole reply, while a malformed entry costs only itself.
    for (const web::json::value& entry : list.as_array())
    {
        if (entry.is_null())
        {
            continue;
        }
        // One session that cannot be read (a port of 0, a missing key) must not cost the
        // client the others: refusing the whole reply would drop the connection, and the
        // next list would be refused the same way.
        try
        {
            // A failure throws before push_back runs, so a skipped session leaves no empty slot:
            // of three entries with a bad second one, the third lands at index 1 and
            // GetSessionCount gives 2.
            m_sessionList.push_back(SessionDescriptorImpl::FromJSON(entry.as_object()));
        }
        catch (const web::json::json_exception& error)
        {
            KVX_LOG_WARNING("Skipping a session in the session list that cannot be read: %s", error.what());
        }
    }
}

// Serialises the descriptors as they are at the time of the call, in slot order, so a change made
// to a descriptor after SetSessionDescriptor still shows in the text.
std::string ListSessionsReply::ToJSONString() const
{
    web::json::value list = web::json::value::array(m_sessionList.size());
    for (size_t i = 0; i < m_sessionList.size(); ++i)
    {
        // A slot made by SetSessionCount and never filled is null, and the next line dereferences
        // it.
        KVX_ASSERT(m_sessionList[i]);
        list[i] = m_sessionList[i]->AsJSON();
    }
    ref_ptr<JSONMessage> message = JSONMessage::Create(gMessageType);
    message->SetValue(gSessionListKey, list);
    return message->ToString();
}

// Serialises a real empty reply, so the figure follows any change to the type text, the key or the
// JSON layout.
size_t ListSessionsReply::MeasureEmpty()
{
    return ListSessionsReply().ToJSONString().size();
}

// The text is converted to UTF-8 before it is counted, because serialize yields the platform's
// string type, which is UTF-16 on Windows. The 1 stands for the comma. A list of n entries has n -
// 1 commas, so adding up the entries counts one too many: three sessions are charged three commas
// and use two.
size_t ListSessionsReply::MeasureEntry(const SessionDescriptorImpl& descriptor)
{
    return utility::conversions::to_utf8string(descriptor.AsJSON().serialize()).size() + 1;
}

// Asks the vector, which is right for built and received replies alike; m_sessionCount is set only
// for built ones.
int ListSessionsReply::GetSessionCount() const
{
    return static_cast<int>(m_sessionList.size());
}

// Gives null for a slot that is not filled yet. The raw pointer takes no reference, so it must not
// outlive the descriptor held in the slot.
SessionDescriptorImpl* ListSessionsReply::GetSessionDescriptor(int index) const
{
    KVX_ASSERT(index >= 0 && index < GetSessionCount());
    return m_sessionList[index].get();
}

// Sets the bound and the vector's size together, because SetSessionDescriptor checks against the
// first and writes into the second. Going from 3 to 2 drops slot 2 and keeps slots 0 and 1 as they
// were filled.
void ListSessionsReply::SetSessionCount(int count)
{
    KVX_ASSERT(count >= 0);
    m_sessionCount = count;
    m_sessionList.resize(static_cast<size_t>(count));
}

// Needs SetSessionCount first: the count starts at 0, so no index is valid before that call.
void ListSessionsReply::SetSessionDescriptor(int i, const ref_ptr<SessionDescriptorImpl>& descriptor)
{
    KVX_ASSERT(i >= 0 && i < m_sessionCount);
    m_sessionList[i] = descriptor;
}

// ---------------------------------------------------------------------------------------
// NewSessionRequest

const std::string NewSessionRequest::gMessageType("NewSessionRequest");
const std::string NewSessionRequest::gSessionNameKey("Name");
const std::string NewSessionRequest::gSessionTypeKey("Type");

NewSessionRequest::NewSessionRequest() : JSONSessionMessage(gMessageType)
{
    // The base constructor has already created m_message, so the setter can write to it. A virtual
    // call made in a constructor runs this class's own version, so an override in a derived class
    // has no say in this default.
    SetSessionType(SessionType::TRANSIENT);
}

NewSessionRequest::NewSessionRequest(const ref_ptr<JSONMessage>& message) : JSONSessionMessage(message)
{
}

std::string NewSessionRequest::GetSessionName() const
{
    return m_message->GetStringValue(gSessionNameKey);
}

void NewSessionRequest::SetSessionName(const std::string& name)
{
    m_message->SetValue(gSessionNameKey, name);
}

// Narrowing to uint8_t drops the higher bits, so 257 reads as 1. The result is not compared with
// the named session types, so a caller must be ready for a value outside them.
SessionType NewSessionRequest::GetSessionType() const
{
    return static_cast<SessionType>(static_cast<uint8_t>(m_message->GetUIntValue(gSessionTypeKey)));
}

void NewSessionRequest::SetSessionType(SessionType type)
{
    m_message->SetValue(gSessionTypeKey, static_cast<int>(type));
}

// ---------------------------------------------------------------------------------------
// NewSessionReply

const std::string NewSessionReply::gMessageType("NewSessionReply");
const std::string NewSessionReply::gSessionResult("result");
const std::string NewSessionReply::gSessionID("sessionID");
const std::string NewSessionReply::gSessionType("sessionType");
const std::string NewSessionReply::gSessionName("name");
const std::string NewSessionReply::gNewSessionAddress("address");
const std::string NewSessionReply::gNewSessionPort("port");
const std::string NewSessionReply::gFailureReason("failureReason");

// Leaves out the failure reason. A receiver must ask GetResult first and then read only the
// members that belong to that outcome, because an accessor throws when its member is absent.
NewSessionReply::NewSessionReply(unsigned int sessionID, SessionType type, const std::string& name,
                                 const std::string& address, unsigned short port)
    : JSONSessionMessage(gMessageType)
{
    m_message->SetValue(gSessionResult, true);
    m_message->SetValue(gSessionID, sessionID);
    m_message->SetValue(gSessionType, static_cast<int>(type));
    m_message->SetValue(gSessionName, name);
    m_message->SetValue(gNewSessionAddress, address);
    // The port is not checked on this side: a 0 would be written here and refused by the
    // receiver's GetPort.
    m_message->SetValue(gNewSessionPort, static_cast<int>(port));
}

// Leaves out the session's ID, type, name, address and port, so only GetResult and
// GetFailureReason can be read from a refusal.
NewSessionReply::NewSessionReply(const std::string& failureReason) : JSONSessionMessage(gMessageType)
{
    m_message->SetValue(gSessionResult, false);
    m_message->SetValue(gFailureReason, failureReason);
}

NewSessionReply::NewSessionReply(const ref_ptr<JSONMessage>& message) : JSONSessionMessage(message)
{
}

bool NewSessionReply::GetResult() const
{
    return m_message->GetBoolValue(gSessionResult);
}

unsigned int NewSessionReply::GetSessionID() const
{
    return m_message->GetUIntValue(gSessionID);
}

SessionType NewSessionReply::GetSessionType() const
{
    return static_cast<SessionType>(static_cast<uint8_t>(m_message->GetUIntValue(gSessionType)));
}

std::string NewSessionReply::GetSessionName() const
{
    return m_message->GetStringValue(gSessionName);
}

std::string NewSessionReply::GetAddress() const
{
    return m_message->GetStringValue(gNewSessionAddress);
}

// Hands the raw JSON value to ToPort so that the range is tested before the number is narrowed. A
// plain cast to unsigned short would turn 65537 into 1, which looks like a valid port.
unsigned short NewSessionReply::GetPort() const
{
    return SessionJSON::ToPort(m_message->GetObjectValue(gNewSessionPort));
}

std::string NewSessionReply::GetFailureReason() const
{
    return m_message->GetStringValue(gFailureReason);
}

// ---------------------------------------------------------------------------------------
// SessionAddedMsg

const std::string SessionAddedMsg::gMessageType("SessionAddedMsg");
const std::string SessionAddedMsg::gSessionKey("session");

SessionAddedMsg::SessionAddedMsg()
{
}

// Lets the JSON error out instead of catching it as the list reply does: there is only one session
// here, so nothing else could be saved.
SessionAddedMsg::SessionAddedMsg(const ref_ptr<JSONMessage>& message)
{
    // Held in a local because as_object returns a reference into the value.
    const web::json::value session = message->GetObjectValue(gSessionKey);
    m_sessionDescriptor = SessionDescriptorImpl::FromJSON(session.as_object());
}

std::string SessionAddedMsg::ToJSONString() const
{
    KVX_ASSERT(m_sessionDescriptor);
    ref_ptr<JSONMessage> message = JSONMessage::Create(gMessageType);
    message->SetValue(gSessionKey, m_sessionDescriptor->AsJSON());
    return message->ToString();
}

SessionDescriptorImpl* SessionAddedMsg::GetSessionDescriptor() const
{
    return m_sessionDescriptor.get();
}

// Null is accepted and clears the descriptor, but ToJSONString then has nothing to write. The
// descriptor's state is read when ToJSONString runs, not here.
void SessionAddedMsg::SetSessionDescriptor(const ref_ptr<SessionDescriptorImpl>& descriptor)
{
    m_sessionDescriptor = descriptor;
}

// ---------------------------------------------------------------------------------------
// SessionClosedMsg

const std::string SessionClosedMsg::gMessageType("SessionClosedMsg");
const std::string SessionClosedMsg::gSessionIDKey("sessionID");

// Carries the ID alone, so a receiver has to match it with a session it already knows from the
// list or from a SessionAddedMsg.
SessionClosedMsg::SessionClosedMsg(unsigned int sessionID) : JSONSessionMessage(gMessageType)
{
    m_message->SetValue(gSessionIDKey, sessionID);
}

SessionClosedMsg::SessionClosedMsg(const ref_ptr<JSONMessage>& message) : JSONSessionMessage(message)
{
}

unsigned int SessionClosedMsg::GetSessionID() const
{
    return m_message->GetUIntValue(gSessionIDKey);
}

// ---------------------------------------------------------------------------------------
// SessionUserMsg

const std::string SessionUserMsg::gSessionIDKey("sessionID");
const std::string SessionUserMsg::gUserNameKey("userName");
const std::string SessionUserMsg::gUserIDKey("userID");
const std::string SessionUserMsg::gUserMuteStateKey("muteState");

// Serves both the joined and the changed message. They hold the same members and differ in
// messageType alone, so that text is what tells a receiver which event took place.
SessionUserMsg::SessionUserMsg(const std::string& messageType, unsigned int sessionID, const std::string& userName,
                               int userID, bool muteState)
    : JSONSessionMessage(messageType)
{
    m_message->SetValue(gSessionIDKey, sessionID);
    m_message->SetValue(gUserNameKey, userName);
    m_message->SetValue(gUserIDKey, userID);
    m_message->SetValue(gUserMuteStateKey, muteState);
}

SessionUserMsg::SessionUserMsg(const ref_ptr<JSONMessage>& message) : JSONSessionMessage(message)
{
}

unsigned int SessionUserMsg::GetSessionID() const
{
    return m_message->GetUIntValue(gSessionIDKey);
}

std::string SessionUserMsg::GetSessionUserName() const
{
    return m_message->GetStringValue(gUserNameKey);
}

// User IDs are signed while session IDs are unsigned, so the reading call must stay paired with
// the type the constructor writes.
int SessionUserMsg::GetSessionUserID() const
{
    return m_message->GetIntValue(gUserIDKey);
}

bool SessionUserMsg::GetSessionUserMuteState() const
{
    return m_message->GetBoolValue(gUserMuteStateKey);
}

// ---------------------------------------------------------------------------------------
// UserJoinedSessionMsg

const std::string UserJoinedSessionMsg::gMessageType("UserJoinedSessionMsg");

// gMessageType is a static member, so it can be passed to the base constructor before this
// object's own part exists.
UserJoinedSessionMsg::UserJoinedSessionMsg(unsigned int sessionID, const std::string& userName, int userID,
                                           bool muteState)
    : SessionUserMsg(gMessageType, sessionID, userName, userID, muteState)
{
}

UserJoinedSessionMsg::UserJoinedSessionMsg(const ref_ptr<JSONMessage>& message) : SessionUserMsg(message)
{
}

// ---------------------------------------------------------------------------------------
// UserLeftSessionMsg

const std::string UserLeftSessionMsg::gMessageType("UserLeftSessionMsg");
const std::string UserLeftSessionMsg::gSessionIDKey("sessionID");
const std::string UserLeftSessionMsg::gUserIDKey("userID");

// Does not build on SessionUserMsg, as it carries no name or mute state: the session ID and the
// user ID together say who left.
UserLeftSessionMsg::UserLeftSessionMsg(unsigned int sessionID, int userID) : JSONSessionMessage(gMessageType)
{
    m_message->SetValue(gSessionIDKey, sessionID);
    m_message->SetValue(gUserIDKey, userID);
}

UserLeftSessionMsg::UserLeftSessionMsg(const ref_ptr<JSONMessage>& message) : JSONSessionMessage(message)
{
}

unsigned int UserLeftSessionMsg::GetSessionID() const
{
    return m_message->GetUIntValue(gSessionIDKey);
}

int UserLeftSessionMsg::GetUserID() const
{
    return m_message->GetIntValue(gUserIDKey);
}

// ---------------------------------------------------------------------------------------
// UserChangedSessionMsg

const std::string UserChangedSessionMsg::gMessageType("UserChangedSessionMsg");

// Carries the name and the mute state even if only one of them changed, so a receiver can
// overwrite both without working out which is new.
UserChangedSessionMsg::UserChangedSessionMsg(unsigned int sessionID, const std::string& userName, int userID,
                                             bool muteState)
    : SessionUserMsg(gMessageType, sessionID, userName, userID, muteState)
{
}

UserChangedSessionMsg::UserChangedSessionMsg(const ref_ptr<JSONMessage>& message) : SessionUserMsg(message)
{
}

// ---------------------------------------------------------------------------------------
// JoinSessionRequest

const std::string JoinSessionRequest::gMessageType("JoinSessionRequest");
const std::string JoinSessionRequest::gUserNameKey("userName");
const std::string JoinSessionRequest::gUserIDKey("userID");
const std::string JoinSessionRequest::gMuteStateKey("muteState");

// Holds no session ID: the session is given by the connection the request travels on.
JoinSessionRequest::JoinSessionRequest(const std::string& userName, int userID, bool muteState)
    : JSONSessionMessage(gMessageType)
{
    m_message->SetValue(gUserNameKey, userName);
    m_message->SetValue(gUserIDKey, userID);
    m_message->SetValue(gMuteStateKey, muteState);
}

JoinSessionRequest::JoinSessionRequest(const ref_ptr<JSONMessage>& message) : JSONSessionMessage(message)
{
}

std::string JoinSessionRequest::GetUserName() const
{
    return m_message->GetStringValue(gUserNameKey);
}

int JoinSessionRequest::GetUserID() const
{
    return m_message->GetIntValue(gUserIDKey);
}

bool JoinSessionRequest::GetMuteState() const
{
    return m_message->GetBoolValue(gMuteStateKey);
}

// ---------------------------------------------------------------------------------------
// JoinSessionReply

// The join reply shares the create reply's type text; the two are routed on different
// connections.
const std::string JoinSessionReply::gMessageType("NewSessionReply");
const std::string JoinSessionReply::gSessionResult("result");

// A false result comes without a reason, unlike a failed NewSessionReply.
JoinSessionReply::JoinSessionReply(bool result) : JSONSessionMessage(gMessageType)
{
    m_message->SetValue(gSessionResult, result);
}

// A create reply wrapped here would also yield a result, since both classes use the "result" key
// under the same type text. The connection, not the content, must decide which class is used.
JoinSessionReply::JoinSessionReply(const ref_ptr<JSONMessage>& message) : JSONSessionMessage(message)
{
}

bool JoinSessionReply::GetResult() const
{
    return m_message->GetBoolValue(gSessionResult);
}

} // namespace Korvix
