#pragma once

// The session-control messages: one class per kind of JSON text that travels in message
// 137 on the session-list connection and on a session's connection.
//
// Each class knows its "MsgType" (GetMessageType, the routing key of its handler), its
// keys, how a sender builds it from values and how a receiver reads it from a received
// JSONMessage. Accessors of a received message throw web::json::json_exception when their
// member is missing or of another kind; the router that delivered the message catches it
// and refuses the message. Senders serialise with ToJSONString.

#include <cstddef>
#include <string>
#include <vector>

#include "Private/Sessions/SessionDescriptorImpl.h"
#include "Public/JSONMessage.h"
#include "Public/RefCounted.h"
#include "Public/SessionType.h"

namespace Korvix
{

class NetworkConnection;

// The longest text a message 137 can carry: its length travels in 16 bits.
constexpr size_t kMaxSessionMessageText = 65535;

// Sends one session-control text on the connection as message 137 (priority medium,
// reliable ordered, default channel). A text that does not fit the message's 16-bit length
// is not sent: it is logged as an error and false is returned (cutting it would deliver
// broken JSON that makes the receiver drop the connection). With releaseMessage the
// message goes back to the connection's pool after sending.
bool SendSessionMessage(const ref_ptr<NetworkConnection>& connection, const std::string& jsonText,
                        bool releaseMessage = true);

// The part of a session-control message that keeps its members in a JSONMessage: a sender
// builds it under the class's "MsgType", a receiver wraps the message it was given.
class JSONSessionMessage
{
public:
    std::string ToJSONString() const;

protected:
    explicit JSONSessionMessage(const std::string& messageType);
    explicit JSONSessionMessage(const ref_ptr<JSONMessage>& message);

    ref_ptr<JSONMessage> m_message;
};

// Client to server on the session-list connection: asks for the full list of sessions.
class ListSessionsRequest : public JSONSessionMessage
{
public:
    static const std::string gMessageType;
    static const std::string& GetMessageType() { return gMessageType; }

    ListSessionsRequest();
    explicit ListSessionsRequest(const ref_ptr<JSONMessage>& message);
};

// Server to the requesting client: every session the server offers.
class ListSessionsReply
{
public:
    static const std::string gMessageType;
    static const std::string gSessionListKey;
    static const std::string& GetMessageType() { return gMessageType; }

    // An empty list.
    ListSessionsReply();
    // Reads every descriptor of "sessionList" (null entries are skipped); throws the JSON
    // error when the list or one descriptor is malformed.
    explicit ListSessionsReply(const ref_ptr<JSONMessage>& message);

    std::string ToJSONString() const;

    // The bytes a reply without sessions takes, and the bytes one descriptor adds to a
    // reply (its separator counted), so that the server can keep the reply within
    // kMaxSessionMessageText without building it.
    static size_t MeasureEmpty();
    static size_t MeasureEntry(const SessionDescriptorImpl& descriptor);

    int GetSessionCount() const;
    // Owned by the reply; 0 <= index < GetSessionCount().
    SessionDescriptorImpl* GetSessionDescriptor(int index) const;

    // Makes `count` slots (new ones empty, extra ones dropped); every slot must be filled
    // with SetSessionDescriptor before ToJSONString.
    void SetSessionCount(int count);
    void SetSessionDescriptor(int i, const ref_ptr<SessionDescriptorImpl>& descriptor);

private:
    int m_sessionCount;
    std::vector<ref_ptr<SessionDescriptorImpl>> m_sessionList;
};

// Client to server on the session-list connection: create a session. "Name" and "Type"
// are the two keys of the protocol that begin with a capital letter.
class NewSessionRequest : public JSONSessionMessage
{
public:
    static const std::string gMessageType;
    static const std::string gSessionNameKey;
    static const std::string gSessionTypeKey;
    static const std::string& GetMessageType() { return gMessageType; }

    // "Type" is TRANSIENT; "Name" is absent until SetSessionName.
    NewSessionRequest();
    explicit NewSessionRequest(const ref_ptr<JSONMessage>& message);

    virtual std::string GetSessionName() const;
    virtual void SetSessionName(const std::string& name);
    // The low 8 bits of "Type".
    virtual SessionType GetSessionType() const;
    virtual void SetSessionType(SessionType type);
};

// Server to the requesting client: the session was created (with where to join it) or
// was not (with the reason).
class NewSessionReply : public JSONSessionMessage
{
public:
    static const std::string gMessageType;
    static const std::string gSessionResult;
    static const std::string gSessionID;
    static const std::string gSessionType;
    static const std::string gSessionName;
    static const std::string gNewSessionAddress;
    static const std::string gNewSessionPort;
    static const std::string gFailureReason;
    static const std::string& GetMessageType() { return gMessageType; }

    // Success.
    NewSessionReply(unsigned int sessionID, SessionType type, const std::string& name, const std::string& address,
                    unsigned short port);
    // Failure.
    explicit NewSessionReply(const std::string& failureReason);
    explicit NewSessionReply(const ref_ptr<JSONMessage>& message);

    bool GetResult() const;
    unsigned int GetSessionID() const;
    // The low 8 bits of "sessionType".
    SessionType GetSessionType() const;
    std::string GetSessionName() const;
    std::string GetAddress() const;
    // A port is 1 to 65535: any other number throws the JSON error, so that a bad reply
    // is refused before anyone dials it.
    unsigned short GetPort() const;
    std::string GetFailureReason() const;
};

// Server to every client of the session list: a session was created.
class SessionAddedMsg
{
public:
    static const std::string gMessageType;
    static const std::string gSessionKey;
    static const std::string& GetMessageType() { return gMessageType; }

    // Without a descriptor; set one before ToJSONString.
    SessionAddedMsg();
    // Reads the descriptor of "session"; throws the JSON error when it is malformed.
    explicit SessionAddedMsg(const ref_ptr<JSONMessage>& message);

    std::string ToJSONString() const;

    // Null when none is set.
    SessionDescriptorImpl* GetSessionDescriptor() const;
    void SetSessionDescriptor(const ref_ptr<SessionDescriptorImpl>& descriptor);

private:
    ref_ptr<SessionDescriptorImpl> m_sessionDescriptor;
};

// Server to every client of the session list: a session was closed.
class SessionClosedMsg : public JSONSessionMessage
{
public:
    static const std::string gMessageType;
    static const std::string gSessionIDKey;
    static const std::string& GetMessageType() { return gMessageType; }

    explicit SessionClosedMsg(unsigned int sessionID);
    explicit SessionClosedMsg(const ref_ptr<JSONMessage>& message);

    unsigned int GetSessionID() const;
};

// The user messages of the session list that tell a user's whole state: the session, the
// user's name, ID and mute state.
class SessionUserMsg : public JSONSessionMessage
{
public:
    static const std::string gSessionIDKey;
    static const std::string gUserNameKey;
    static const std::string gUserIDKey;
    static const std::string gUserMuteStateKey;

    unsigned int GetSessionID() const;
    std::string GetSessionUserName() const;
    int GetSessionUserID() const;
    bool GetSessionUserMuteState() const;

protected:
    SessionUserMsg(const std::string& messageType, unsigned int sessionID, const std::string& userName, int userID,
                   bool muteState);
    explicit SessionUserMsg(const ref_ptr<JSONMessage>& message);
};

// Server to every client of the session list: a user joined a session.
class UserJoinedSessionMsg : public SessionUserMsg
{
public:
    static const std::string gMessageType;
    static const std::string& GetMessageType() { return gMessageType; }

    UserJoinedSessionMsg(unsigned int sessionID, const std::string& userName, int userID, bool muteState);
    explicit UserJoinedSessionMsg(const ref_ptr<JSONMessage>& message);
};

// Server to every client of the session list: a user left a session.
class UserLeftSessionMsg : public JSONSessionMessage
{
public:
    static const std::string gMessageType;
    static const std::string gSessionIDKey;
    static const std::string gUserIDKey;
    static const std::string& GetMessageType() { return gMessageType; }

    UserLeftSessionMsg(unsigned int sessionID, int userID);
    explicit UserLeftSessionMsg(const ref_ptr<JSONMessage>& message);

    unsigned int GetSessionID() const;
    int GetUserID() const;
};

// A user's name or mute state changed: client to server on the session's connection, and
// server to every client of the session list.
class UserChangedSessionMsg : public SessionUserMsg
{
public:
    static const std::string gMessageType;
    static const std::string& GetMessageType() { return gMessageType; }

    UserChangedSessionMsg(unsigned int sessionID, const std::string& userName, int userID, bool muteState);
    explicit UserChangedSessionMsg(const ref_ptr<JSONMessage>& message);
};

// Client to server on the session's connection: join with this user.
class JoinSessionRequest : public JSONSessionMessage
{
public:
    static const std::string gMessageType;
    static const std::string gUserNameKey;
    static const std::string gUserIDKey;
    static const std::string gMuteStateKey;
    static const std::string& GetMessageType() { return gMessageType; }

    JoinSessionRequest(const std::string& userName, int userID, bool muteState);
    explicit JoinSessionRequest(const ref_ptr<JSONMessage>& message);

    std::string GetUserName() const;
    int GetUserID() const;
    bool GetMuteState() const;
};

// Server to the joining client on the session's connection. Its "MsgType" is
// "NewSessionReply", the same text as the create reply's; the two are never routed on the
// same connection.
class JoinSessionReply : public JSONSessionMessage
{
public:
    static const std::string gMessageType;
    static const std::string gSessionResult;
    static const std::string& GetMessageType() { return gMessageType; }

    explicit JoinSessionReply(bool result);
    explicit JoinSessionReply(const ref_ptr<JSONMessage>& message);

    bool GetResult() const;
};

} // namespace Korvix
