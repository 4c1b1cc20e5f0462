/*
 * Declares, with C linkage, the flat functions through which a test creates, drives and releases
 * pairing objects. An object comes from a new_ or Create function, travels as an untyped pointer
 * and is given back through the delete_ function of its class. A derived maker goes through its
 * SWIGUpcast function before the PairMaker functions are used on it. PairMaker and PairingListener
 * also take plain function pointers, by which a call made on the native object comes back to the
 * test. C linkage leaves parameter types out of the symbol name, so the linker can't notice a
 * signature here that differs from its definition.
 */
#pragma once

// The pairing exports of the client library as a managed runtime sees them (objects as
// void*, bool as a 32-bit unsigned value, ports as 16 bits, PairingResult as a full
// 32-bit int), for the tests that call them from C++. Support/BindingExports.h declares
// the registration entry points and the rest of the binding.

#include "Support/BindingExports.h"

extern "C" {

// PairMaker: counted; its director's callbacks in the interface's order.
typedef unsigned int (*GwMakerBoolCallback)();
// Used for the address count and for both keys, so the compiler can't tell when two of these are
// passed in the wrong order.
typedef int (*GwMakerIntCallback)();
// Answers an XString as an untyped pointer; a null answer is reported to the managed side as an
// unexpected null return.
typedef void* (*GwMakerAddressCallback)(int index);
// Unsigned, because a port such as 65000 would turn negative in a signed 16-bit value.
typedef unsigned short (*GwMakerPortCallback)();
typedef void (*GwMakerUpdateCallback)();

// The new object carries one reference, which belongs to the caller until delete_PairMaker gives
// it up.
void* GW_EXPORT(new_PairMaker)();
void GW_EXPORT(delete_PairMaker)(void* maker);
// Replaces the whole set of callbacks at each call. A null slot falls back to the interface's
// default, except the address count, which has none and reports a pure virtual call.
void GW_EXPORT(PairMaker_director_connect)(void* maker, GwMakerBoolCallback isReceiver,
                                           GwMakerIntCallback getAddressCount, GwMakerAddressCallback getAddress,
                                           GwMakerPortCallback getPort, GwMakerUpdateCallback update,
                                           GwMakerBoolCallback isReadyToConnect, GwMakerIntCallback getLocalKey,
                                           GwMakerIntCallback getRemoteKey);
unsigned int GW_EXPORT(PairMaker_IsReceiver)(void* maker);
// The SwigExplicit forms run the interface's own default and leave the connected callbacks
// uncalled.
unsigned int GW_EXPORT(PairMaker_IsReceiverSwigExplicitPairMaker)(void* maker);
// Has no SwigExplicit twin, since there is no default behind it to run.
int GW_EXPORT(PairMaker_GetAddressCount)(void* maker);
// A non-null result holds a reference for the caller, who gives it back through delete_XString.
void* GW_EXPORT(PairMaker_GetAddress)(void* maker, int index);
void* GW_EXPORT(PairMaker_GetAddressSwigExplicitPairMaker)(void* maker, int index);
unsigned short GW_EXPORT(PairMaker_GetPort)(void* maker);
unsigned short GW_EXPORT(PairMaker_GetPortSwigExplicitPairMaker)(void* maker);
void GW_EXPORT(PairMaker_Update)(void* maker);
void GW_EXPORT(PairMaker_UpdateSwigExplicitPairMaker)(void* maker);
unsigned int GW_EXPORT(PairMaker_IsReadyToConnect)(void* maker);
unsigned int GW_EXPORT(PairMaker_IsReadyToConnectSwigExplicitPairMaker)(void* maker);
int GW_EXPORT(PairMaker_GetLocalKey)(void* maker);
int GW_EXPORT(PairMaker_GetLocalKeySwigExplicitPairMaker)(void* maker);
int GW_EXPORT(PairMaker_GetRemoteKey)(void* maker);
int GW_EXPORT(PairMaker_GetRemoteKeySwigExplicitPairMaker)(void* maker);

// PairingListener: a plain director.
void* GW_EXPORT(new_PairingListener)();
void GW_EXPORT(delete_PairingListener)(void* listener);
void GW_EXPORT(PairingListener_director_connect)(void* listener, void (*succeeded)(), void (*failed)(int result));
void GW_EXPORT(PairingListener_PairingConnectionSucceeded)(void* listener);
void GW_EXPORT(PairingListener_PairingConnectionSucceededSwigExplicitPairingListener)(void* listener);
void GW_EXPORT(PairingListener_PairingConnectionFailed)(void* listener, int result);
void GW_EXPORT(PairingListener_PairingConnectionFailedSwigExplicitPairingListener)(void* listener, int result);
void* GW_EXPORT(PairingListener_SWIGUpcast)(void* listener);

// PairingManager.
unsigned int GW_EXPORT(PairingManager_HasPairingInfo)(void* manager);
void GW_EXPORT(PairingManager_ClearPairingInfo)(void* manager);
unsigned int GW_EXPORT(PairingManager_BeginConnecting)(void* manager, void* listener);
void GW_EXPORT(PairingManager_CancelConnecting)(void* manager);
int GW_EXPORT(PairingManager_BeginPairing)(void* manager, void* maker, void* listener);
void GW_EXPORT(PairingManager_CancelPairing)(void* manager);
unsigned int GW_EXPORT(PairingManager_IsPairing)(void* manager);
unsigned int GW_EXPORT(PairingManager_IsConnected)(void* manager);

// DirectPairConnector.
void* GW_EXPORT(new_DirectPairConnector__SWIG_0)();
// The numbered suffixes tell the constructor overloads apart, as C linkage allows a name just one
// signature.
void* GW_EXPORT(new_DirectPairConnector__SWIG_1)(void* remoteAddress);
void* GW_EXPORT(new_DirectPairConnector__SWIG_2)(void* remoteAddress, unsigned short port);
unsigned int GW_EXPORT(DirectPairConnector_IsReceiver)(void* connector);
int GW_EXPORT(DirectPairConnector_GetAddressCount)(void* connector);
void* GW_EXPORT(DirectPairConnector_GetAddress)(void* connector, int index);
unsigned short GW_EXPORT(DirectPairConnector_GetPort)(void* connector);
void GW_EXPORT(DirectPairConnector_Update)(void* connector);
unsigned int GW_EXPORT(DirectPairConnector_IsReadyToConnect)(void* connector);
void GW_EXPORT(DirectPairConnector_SetRemoteAddress)(void* connector, void* remoteAddress);
void GW_EXPORT(DirectPairConnector_SetRemotePort)(void* connector, unsigned short port);
void* GW_EXPORT(DirectPairConnector_SWIGUpcast)(void* connector);
void GW_EXPORT(delete_DirectPairConnector)(void* connector);

// DirectPairReceiver.
void* GW_EXPORT(new_DirectPairReceiver__SWIG_0)();
void* GW_EXPORT(new_DirectPairReceiver__SWIG_1)(unsigned short incomingPort);
unsigned int GW_EXPORT(DirectPairReceiver_IsReceiver)(void* receiver);
int GW_EXPORT(DirectPairReceiver_GetAddressCount)(void* receiver);
void* GW_EXPORT(DirectPairReceiver_GetAddress)(void* receiver, int index);
unsigned short GW_EXPORT(DirectPairReceiver_GetPort)(void* receiver);
void GW_EXPORT(DirectPairReceiver_Update)(void* receiver);
unsigned int GW_EXPORT(DirectPairReceiver_IsReadyToConnect)(void* receiver);
void GW_EXPORT(DirectPairReceiver_SetIncomingPort)(void* receiver, unsigned short incomingPort);
void* GW_EXPORT(DirectPairReceiver_SWIGUpcast)(void* receiver);
void GW_EXPORT(delete_DirectPairReceiver)(void* receiver);

// TagImage, VisualPairReceiver, VisualPairConnector.
int GW_EXPORT(TagImage_GetWidth)(void* image);
int GW_EXPORT(TagImage_GetHeight)(void* image);
// The buffer size is in bytes and must cover width * height * bytesPerPixel; otherwise nothing is
// written.
void GW_EXPORT(TagImage_CopyImageData)(void* image, unsigned char* buffer, int bufferSize, int bytesPerPixel);
void GW_EXPORT(delete_TagImage)(void* image);
void* GW_EXPORT(VisualPairReceiver_Create)();
void* GW_EXPORT(VisualPairReceiver_CreateTagImage)(void* receiver);
void* GW_EXPORT(VisualPairReceiver_SWIGUpcast)(void* receiver);
void GW_EXPORT(delete_VisualPairReceiver)(void* receiver);
void* GW_EXPORT(VisualPairConnector_Create)();
// Answers 1 once the image is taken. Decoding may still be running then, so poll
// VisualPairConnector_IsProcessingImage before reading the offer.
unsigned int GW_EXPORT(VisualPairConnector_ProcessImage)(void* connector, unsigned char* image, int width, int height,
                                                         int bytesPerPixel);
unsigned int GW_EXPORT(VisualPairConnector_IsProcessingImage)(void* connector);
void* GW_EXPORT(VisualPairConnector_SWIGUpcast)(void* connector);
void GW_EXPORT(delete_VisualPairConnector)(void* connector);

} // extern "C"
