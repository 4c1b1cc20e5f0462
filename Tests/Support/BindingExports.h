/*
 * Lets a C++ test drive the library through the C entry points a managed runtime would call. A
 * test first registers the exception and string callbacks, then works with opaque handles: what
 * one function returns becomes the argument of the next, and a delete function ends it. Events
 * travel the other way, through function pointers handed to the director_connect functions. C
 * linkage records no parameter types, so the linker cannot compare these declarations with the
 * definitions: a signature that changes in the library has to be changed here by hand.
 */
#pragma once

// The client library's exported functions as a managed runtime sees them: C functions of
// plain types (objects as void*, bool as a 32-bit unsigned value, 8-bit enumerations as
// int), declared here for the tests that call them from C++. Nothing here includes the
// system's headers, so a test that links only libGatherwellClient can use it too.

#include <cstdint>

// Pastes the name between the prefix and three underscores, so GW_EXPORT(User_GetID) becomes
// CSharp_LumenfoldfSharing_User_GetID___. The result has to match the library's symbol letter for
// letter, or the test does not link. Since ## pastes the argument as written, a macro passed as
// the name is not expanded first.
#define GW_EXPORT(name) CSharp_LumenfoldfSharing_##name##___

extern "C" {

// A raiser returns to the native code that called it; it must not throw across the C boundary. A
// test's raiser therefore stores the message in a static or global for the test to look at after
// the call, because a plain function pointer cannot carry captured state.
typedef void (*GwRaiser)(const char* message);
typedef void (*GwArgumentRaiser)(const char* message, const char* parameterName);
// In SWIG's C# scheme a string result passes through this callback, and the pointer the callback
// returns is what the export returns. The text it receives is native memory, so a callback that
// wants to keep it has to copy it.
typedef char* (*GwStringCallback)(const char* text);

// SWIG wrappers report a failure by calling one of these pointers, so they have to be set before
// the first call that can fail. All eleven share one type: swapping two still compiles, and an
// overflow would then be reported as, say, an out-of-memory error.
void SWIGRegisterExceptionCallbacks_GatherwellClient(GwRaiser application, GwRaiser arithmetic,
                                                      GwRaiser divideByZero, GwRaiser indexOutOfRange,
                                                      GwRaiser invalidCast, GwRaiser invalidOperation, GwRaiser io,
                                                      GwRaiser nullReference, GwRaiser outOfMemory,
                                                      GwRaiser overflow, GwRaiser system);
// Registered apart from the others because argument errors also carry the parameter's name. A test
// needs both registrations, since a null argument is reported through this set and not through the
// first.
void SWIGRegisterExceptionArgumentCallbacks_GatherwellClient(GwArgumentRaiser argument,
                                                             GwArgumentRaiser argumentNull,
                                                             GwArgumentRaiser argumentOutOfRange);
// Has to be set before the first call that hands a C string back to the managed side.
void SWIGRegisterStringCallback_GatherwellClient(GwStringCallback callback);

// Constants.
long long GW_EXPORT(kInvalidXGuid_get)();
// Unsigned, while kInvalidXGuid is signed like the result of Element_GetGUID. Comparing a signed
// value with one of these converts it first, so -1 would compare equal to the largest 64-bit
// unsigned value.
unsigned long long GW_EXPORT(kInvalidSocketID_get)();
unsigned long long GW_EXPORT(kInvalidConnectionGUID_get)();

// Receipts, logging, listeners.
void* GW_EXPORT(new_Receipt)();
void GW_EXPORT(delete_Receipt)(void* receipt);
void GW_EXPORT(Receipt_Clear)(void* receipt);
// The three text functions take no handle, so they can be called without a Log object from
// new_Log.
void GW_EXPORT(Log_Info)(const char* text);
void GW_EXPORT(Log_Warning)(const char* text);
void GW_EXPORT(Log_Error)(const char* text);
void* GW_EXPORT(new_Log)();
void GW_EXPORT(delete_Log)(void* log);
void* GW_EXPORT(new_LogWriter)();
void GW_EXPORT(delete_LogWriter)(void* writer);
// Connects a function pointer that the writer's virtual method calls. The callback is not told
// which writer it belongs to, so two writers connected to the same function cannot be told apart
// by it.
void GW_EXPORT(LogWriter_director_connect)(void* writer, void (*writeLogEntry)(int severity, char* text));
void GW_EXPORT(LogWriter_WriteLogEntry)(void* writer, int severity, const char* text);
// Calls LogWriter's own implementation without virtual dispatch, where the plain form above can
// reach the connected callback. A managed override that calls its base method needs this form;
// through the plain one it would call itself without end.
void GW_EXPORT(LogWriter_WriteLogEntrySwigExplicitLogWriter)(void* writer, int severity, const char* text);
void GW_EXPORT(LogManager_Log)(void* manager, int severity, const char* text);
void* GW_EXPORT(new_Listener)();
void GW_EXPORT(delete_Listener)(void* listener);
unsigned int GW_EXPORT(Listener_IsRegistered)(void* listener);
void GW_EXPORT(Listener_UnregisterAll)(void* listener);

// Strings.
void* GW_EXPORT(new_XString__SWIG_0)();
// C linkage allows one function per name, so each C++ overload gets a numbered suffix: 0 takes
// nothing here and 1 takes text. The numbers are assigned by SWIG, so adding or reordering
// overloads in the library can shift them.
void* GW_EXPORT(new_XString__SWIG_1)(const char* text);
void GW_EXPORT(delete_XString)(void* text);
unsigned int GW_EXPORT(XString_GetLength)(void* text);
unsigned int GW_EXPORT(XString_IsEqual)(void* text, void* other);
// The result is untyped, so a caller has to cast it before use.
void* GW_EXPORT(XString_GetString)(void* text);

// Messages and connections.
void GW_EXPORT(NetworkOutMessage_Write__SWIG_0)(void* message, unsigned char value);
// The suffix, not the argument, selects the overload: 0 takes a byte, 2 an int and 6 a string
// object. Passing 5 to suffix 0 also compiles, but it writes a byte, and a reader calling
// ReadInt32 would then be out of step.
void GW_EXPORT(NetworkOutMessage_Write__SWIG_2)(void* message, int value);
void GW_EXPORT(NetworkOutMessage_Write__SWIG_6)(void* message, void* text);
void GW_EXPORT(NetworkOutMessage_WriteArray)(void* message, const unsigned char* data, unsigned int length);
void GW_EXPORT(NetworkOutMessage_Reset)(void* message);
void GW_EXPORT(delete_NetworkOutMessage)(void* message);
unsigned char GW_EXPORT(NetworkInMessage_ReadByte)(void* message);
int GW_EXPORT(NetworkInMessage_ReadInt32)(void* message);
void* GW_EXPORT(NetworkInMessage_ReadString)(void* message);
// The caller owns the buffer and has to provide room for at least length bytes; the function
// cannot check its size.
void GW_EXPORT(NetworkInMessage_ReadArray)(void* message, unsigned char* buffer, unsigned int length);
int GW_EXPORT(NetworkInMessage_GetSize)(void* message);
void* GW_EXPORT(new_NetworkConnectionListener)();
void GW_EXPORT(delete_NetworkConnectionListener)(void* listener);
// The first three pointers share a type, so their order is not checked by the compiler. Swapping
// onConnected and onDisconnected builds and reports each event as the other.
void GW_EXPORT(NetworkConnectionListener_director_connect)(void* listener, void (*onConnected)(void*),
                                                           void (*onConnectFailed)(void*),
                                                           void (*onDisconnected)(void*),
                                                           void (*onMessageReceived)(void*, void*));
// Lets a test fire the event by hand and see it arrive at the connected callback, with no network
// involved.
void GW_EXPORT(NetworkConnectionListener_OnMessageReceived)(void* listener, void* connection, void* message);
void GW_EXPORT(NetworkConnectionListener_OnMessageReceivedSwigExplicitNetworkConnectionListener)(void* listener,
                                                                                                void* connection,
                                                                                                void* message);
// Turns a handle to the derived type into one for its base. A void* hides the types, so the
// compiler cannot adjust the address as it would for real pointers; use the converted handle
// wherever a base handle is expected.
void* GW_EXPORT(NetworkConnectionListener_SWIGUpcast)(void* listener);
unsigned int GW_EXPORT(NetworkConnection_IsConnected)(void* connection);
// SWIG makes one export for each number of omitted default arguments. Send has four (priority,
// reliability, channel, releaseMessage), so suffix 0 takes them all and suffix 4 takes none and
// uses the C++ defaults.
void GW_EXPORT(NetworkConnection_Send__SWIG_0)(void* connection, void* message, int priority, int reliability,
                                               int channel, unsigned int releaseMessage);
void GW_EXPORT(NetworkConnection_Send__SWIG_4)(void* connection, void* message);
// The same numbering applies: suffix 4 leaves out the four trailing defaults, while user, role and
// message stay required.
void GW_EXPORT(NetworkConnection_SendTo__SWIG_4)(void* connection, void* user, int role, void* message);
void GW_EXPORT(NetworkConnection_Broadcast__SWIG_4)(void* connection, void* message);
void GW_EXPORT(NetworkConnection_AddListener)(void* connection, unsigned char messageType, void* listener);
void* GW_EXPORT(NetworkConnection_CreateMessage)(void* connection, unsigned char messageType);
void GW_EXPORT(NetworkConnection_ReturnMessage)(void* connection, void* message);
void* GW_EXPORT(NetworkConnection_GetRemoteAddress)(void* connection);
void GW_EXPORT(delete_NetworkConnection)(void* connection);

// Users.
int GW_EXPORT(User_GetID)(void* user);
void* GW_EXPORT(User_GetName)(void* user);
void GW_EXPORT(delete_User)(void* user);

// The shared tree.
int GW_EXPORT(Element_GetElementType)(void* element);
long long GW_EXPORT(Element_GetGUID)(void* element);
void* GW_EXPORT(Element_GetName)(void* element);
void* GW_EXPORT(Element_GetParent)(void* element);
void GW_EXPORT(delete_Element)(void* element);
// Goes down from an Element handle to a BoolElement handle, the reverse of BoolElement_SWIGUpcast.
// The BoolElement functions expect the handle returned here, and nothing at compile time stops a
// caller passing the Element one.
void* GW_EXPORT(BoolElement_Cast)(void* element);
unsigned int GW_EXPORT(BoolElement_GetValue)(void* element);
void GW_EXPORT(BoolElement_SetValue)(void* element, unsigned int value);
// A handle has to be ended by the delete function of its own type: this one for a BoolElement
// handle, delete_Element for an Element handle.
void GW_EXPORT(delete_BoolElement)(void* element);
void* GW_EXPORT(BoolElement_SWIGUpcast)(void* element);
void* GW_EXPORT(IntElement_Cast)(void* element);
int GW_EXPORT(IntElement_GetValue)(void* element);
void GW_EXPORT(IntElement_SetValue)(void* element, int value);
void GW_EXPORT(delete_IntElement)(void* element);
void* GW_EXPORT(StringElement_Cast)(void* element);
void* GW_EXPORT(StringElement_GetValue)(void* element);
void GW_EXPORT(StringElement_SetValue)(void* element, void* value);
void GW_EXPORT(delete_StringElement)(void* element);
void* GW_EXPORT(StringElement_SWIGUpcast)(void* element);
void* GW_EXPORT(ObjectElement_Cast)(void* element);
void* GW_EXPORT(ObjectElement_CreateBoolElement)(void* parent, void* name, unsigned int value);
void* GW_EXPORT(ObjectElement_CreateIntElement)(void* parent, void* name, int value);
// Both name and value are string objects, such as new_XString__SWIG_1 returns, and not C text. A
// char* converts to void* silently, so that mistake compiles.
void* GW_EXPORT(ObjectElement_CreateStringElement)(void* parent, void* name, void* value);
void* GW_EXPORT(ObjectElement_CreateObjectElement__SWIG_0)(void* parent, void* name, void* objectType, void* owner);
void* GW_EXPORT(ObjectElement_CreateObjectElement__SWIG_1)(void* parent, void* name, void* objectType);
void* GW_EXPORT(ObjectElement_CreateStringArrayElement)(void* parent, void* name);
void* GW_EXPORT(ObjectElement_GetElement__SWIG_1)(void* parent, void* name);
// This overload identifies the child by its handle, while GetElement__SWIG_1 above uses a name.
// Both parameters are void*, so passing a name here would compile.
void GW_EXPORT(ObjectElement_RemoveElement__SWIG_0)(void* parent, void* element);
int GW_EXPORT(ObjectElement_GetOwnerID)(void* element);
void* GW_EXPORT(ObjectElement_SWIGUpcast)(void* element);
void GW_EXPORT(delete_ObjectElement)(void* element);
void GW_EXPORT(StringArrayElement_InsertValue)(void* element, int index, void* value);
void GW_EXPORT(StringArrayElement_SetValue)(void* element, int index, void* value);
void GW_EXPORT(delete_StringArrayElement)(void* element);
void* GW_EXPORT(new_StringArrayListener)();
void GW_EXPORT(delete_StringArrayListener)(void* listener);
// All three callbacks have the type void(int, void*), so only their order tells a change from an
// insertion or a removal.
void GW_EXPORT(StringArrayListener_director_connect)(void* listener, void (*onChanged)(int, void*),
                                                     void (*onInserted)(int, void*), void (*onRemoved)(int, void*));
void GW_EXPORT(StringArrayListener_OnValueInserted)(void* listener, int index, void* value);
void* GW_EXPORT(new_ObjectElementListener)();
void GW_EXPORT(delete_ObjectElementListener)(void* listener);
void GW_EXPORT(ObjectElementListener_OnElementAdded)(void* listener, void* element);
void GW_EXPORT(ObjectElementListener_OnElementAddedSwigExplicitObjectElementListener)(void* listener, void* element);
void* GW_EXPORT(ObjectElementListener_SWIGUpcast)(void* listener);
void* GW_EXPORT(new_SyncListener)();
void GW_EXPORT(delete_SyncListener)(void* listener);
void* GW_EXPORT(SyncListener_SWIGUpcast)(void* listener);

// Sessions and presence.
void* GW_EXPORT(new_SessionListener)();
void GW_EXPORT(delete_SessionListener)(void* listener);
// None of the four callbacks takes an argument, so each needs a function of its own if the test is
// to know which event came.
void GW_EXPORT(SessionListener_director_connect)(void* listener, void (*onJoining)(), void (*onJoinSucceeded)(),
                                                 void (*onJoinFailed)(), void (*onDisconnected)());
void GW_EXPORT(SessionListener_OnJoinFailed)(void* listener);
void* GW_EXPORT(SessionListener_SWIGUpcast)(void* listener);
void GW_EXPORT(SessionListener_OnJoinFailedSwigExplicitSessionListener)(void* listener);
void* GW_EXPORT(new_SessionManagerListener)();
void GW_EXPORT(delete_SessionManagerListener)(void* listener);
// Nine callbacks in three groups of one type each: four take a session event's single argument,
// three take two arguments and two take none. The compiler catches a mix-up between groups but not
// within one.
void GW_EXPORT(SessionManagerListener_director_connect)(void* listener, void (*onCreateSucceeded)(void*),
                                                        void (*onCreateFailed)(void*), void (*onSessionAdded)(void*),
                                                        void (*onSessionClosed)(void*),
                                                        void (*onUserJoined)(void*, void*),
                                                        void (*onUserLeft)(void*, void*),
                                                        void (*onUserChanged)(void*, void*),
                                                        void (*onServerConnected)(),
                                                        void (*onServerDisconnected)());
void GW_EXPORT(SessionManagerListener_OnUserJoinedSession)(void* listener, void* session, void* user);
unsigned int GW_EXPORT(SessionManager_CreateSession__SWIG_1)(void* manager, void* name, int type);
unsigned int GW_EXPORT(SessionManager_IsServerConnected)(void* manager);
void GW_EXPORT(SessionManager_AddListener)(void* manager, void* listener);
void GW_EXPORT(delete_SessionManager)(void* manager);
void GW_EXPORT(UserPresenceManager_SetUser)(void* presence, void* user);
void* GW_EXPORT(UserPresenceManager_GetName)(void* presence);
void GW_EXPORT(delete_UserPresenceManager)(void* presence);

// Configuration, settings, sharing manager.
void* GW_EXPORT(new_ClientConfig)(int role);
void GW_EXPORT(delete_ClientConfig)(void* config);
int GW_EXPORT(ClientConfig_GetRole)(void* config);
void* GW_EXPORT(ClientConfig_GetServerAddress)(void* config);
// Takes C text, while the getter returns a void*, so the getter's result cannot be passed straight
// back. Both server setters return a bool as 0 or nonzero, which a test has to check to notice a
// refusal.
unsigned int GW_EXPORT(ClientConfig_SetServerAddress)(void* config, const char* address);
unsigned int GW_EXPORT(ClientConfig_SetServerPort)(void* config, int port);
void* GW_EXPORT(ClientConfig_GetLogWriter)(void* config);
void GW_EXPORT(ClientConfig_SetLogWriter)(void* config, void* writer);
void GW_EXPORT(ClientConfig_SetProfilerEnabled)(void* config, unsigned int enabled);
unsigned int GW_EXPORT(ClientConfig_GetProfilerEnabled)(void* config);
void* GW_EXPORT(new_Settings)();
void* GW_EXPORT(Settings_GetServerAddress)(void* settings);
int GW_EXPORT(Settings_GetServerPort)(void* settings);
void GW_EXPORT(delete_Settings)(void* settings);
// The starting point for the managers below: each getter takes the handle returned here, so the
// configuration has to be filled in before this call.
void* GW_EXPORT(SharingManager_Create)(void* config);
void GW_EXPORT(SharingManager_Update)(void* manager);
void* GW_EXPORT(SharingManager_GetSessionManager)(void* manager);
void* GW_EXPORT(SharingManager_GetUserPresenceManager)(void* manager);
void* GW_EXPORT(SharingManager_GetAudioManager)(void* manager);
void* GW_EXPORT(SharingManager_GetPairingManager)(void* manager);
void GW_EXPORT(delete_PairingManager)(void* pairingManager);
void* GW_EXPORT(SharingManager_GetRoomManager)(void* manager);
void* GW_EXPORT(SharingManager_GetRootSyncObject)(void* manager);
unsigned int GW_EXPORT(SharingManager_RegisterSyncListener)(void* manager, void* listener);
void* GW_EXPORT(SharingManager_GetServerConnection)(void* manager);
void* GW_EXPORT(SharingManager_GetSettings)(void* manager);
void* GW_EXPORT(SharingManager_GetLocalUser)(void* manager);
void GW_EXPORT(SharingManager_SetUserName)(void* manager, void* name);
void GW_EXPORT(delete_SharingManager)(void* manager);

// Rooms, profiler, discovery.
int GW_EXPORT(RoomManager_GetRoomCount)(void* manager);
void* GW_EXPORT(RoomManager_GetRoom)(void* manager, int index);
void GW_EXPORT(delete_RoomManager)(void* manager);
void GW_EXPORT(Profile_BeginRange)(const char* name);
// Takes no name, so a range is matched to its beginning by the order of the calls alone.
void GW_EXPORT(Profile_EndRange)();
void* GW_EXPORT(new_DiscoveredSystem)(const char* name, const char* address, int role);
void* GW_EXPORT(DiscoveredSystem_GetName)(void* system);
void* GW_EXPORT(DiscoveredSystem_GetAddress)(void* system);
int GW_EXPORT(DiscoveredSystem_GetRole)(void* system);
void GW_EXPORT(delete_DiscoveredSystem)(void* system);

} // extern "C"
