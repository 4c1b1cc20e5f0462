// The managed binding of the client library: the flat exported functions that a managed
// application (the engine's scripting runtime) calls by name, the director classes that
// carry the library's callbacks into managed code, and the C# proxies over both.
//
// Generated at build time (Client/Binding/CMakeLists.txt):
//   swig -c++ -csharp -namespace Lumenfold.Sharing -module GatherwellClient ...
// The namespace gives every export the prefix "CSharp_LumenfoldfSharing_" and the module
// name the three registration entry points "SWIGRegister..._GatherwellClient".
//
// The declarations in these files are the exported surface, not copies of the headers:
// they list exactly the operations that managed code reaches, in the order that numbers
// their overloads, with the widths that cross the boundary. The wrapper code is compiled
// against the real headers, so a declaration that no longer matches fails the build.
%module(directors="1") GatherwellClient

%include "BindingFrame.i"
%include "Foundation.i"
%include "ObjectModel.i"
%include "Sessions.i"
%include "Rooms.i"
%include "Services.i"
// Pairing comes before the client section: the sharing manager hands out the pairing
// manager.
%include "Pairing.i"
%include "Client.i"
